// The main window's log category: the motion watch and its snapshots.
// SPDX-License-Identifier: MIT
#pragma once

#include <QLoggingCategory>

// webcam.watch: the main window's motion watch and its snapshots (a snapshot that failed).
Q_DECLARE_LOGGING_CATEGORY(lcWatch)
