// The program's log categories, all declared here. Warnings (a failed Connect and why, a lost
// device, a refused format, frames that keep failing, a snapshot error) are shown by default;
// set-up facts are info and chatter is debug, shown with QT_LOGGING_RULES="capture.*=true".
// SPDX-License-Identifier: MIT
#pragma once

#include <QLoggingCategory>
#include <QString>

// capture.v4l2: every failed device call with its name and errno, what each Connect set up.
Q_DECLARE_LOGGING_CATEGORY(lcV4l2)
// capture.pipewire: the connection, the registry, stream states, the negotiated format.
Q_DECLARE_LOGGING_CATEGORY(lcPipeWire)
// capture.drivers: which backend gave the drivers, and why a driver did not open.
Q_DECLARE_LOGGING_CATEGORY(lcDrivers)
// capture.window: the capture window's decisions (a device lost, frames that keep failing).
Q_DECLARE_LOGGING_CATEGORY(lcWindow)
// webcam.watch: the main window's motion watch and its snapshots.
Q_DECLARE_LOGGING_CATEGORY(lcWatch)
// webcam.app: the program's start and end (a termination signal received).
Q_DECLARE_LOGGING_CATEGORY(lcApp)

// capture.settings: the remembered camera settings, read at Connect and written at the dialog's OK.
Q_DECLARE_LOGGING_CATEGORY(lcSettings)

namespace capture {

// "EBUSY (Device or resource busy)" for EBUSY, for the log: errno's name and its text.
QString ErrnoText(int error);

} // namespace capture
