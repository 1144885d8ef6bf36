// The program's own log category; warnings and above are shown unless the user's rules say not.
// SPDX-License-Identifier: MIT
#include "app/Logging.h"

Q_LOGGING_CATEGORY(lcApp, "webcam.app", QtWarningMsg)
