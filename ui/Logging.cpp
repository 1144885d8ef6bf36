// The main window's log category; warnings and above are shown unless the user's rules say not.
// SPDX-License-Identifier: MIT
#include "ui/Logging.h"

Q_LOGGING_CATEGORY(lcWatch, "webcam.watch", QtWarningMsg)
