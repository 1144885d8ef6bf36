// The capture layer's log categories (capture.*) and the errno text its messages use.
// SPDX-License-Identifier: MIT
// The main window's and the program's own categories (webcam.watch, webcam.app) are declared in
// ui/Logging.h and app/Logging.h. Warnings (a failed Connect and why, a lost device, a refused
// format, frames that keep failing) are shown by default; set-up facts are info and chatter is
// debug, shown with QT_LOGGING_RULES="capture.*=true".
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

// capture.settings: the remembered camera settings, read at Connect and written at the dialog's OK.
Q_DECLARE_LOGGING_CATEGORY(lcSettings)

namespace capture {

// "EBUSY (Device or resource busy)" for EBUSY, for the log: errno's name and its text.
QString ErrnoText(int error);

} // namespace capture
