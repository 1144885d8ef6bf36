// The program's own log category: its start and end.
// SPDX-License-Identifier: MIT
#pragma once

#include <QLoggingCategory>

// webcam.app: the program's start and end (a termination signal received).
Q_DECLARE_LOGGING_CATEGORY(lcApp)
