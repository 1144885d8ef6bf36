// Program start: the application object, the main window and the event loop.
// SPDX-License-Identifier: MIT
#include "ui/WebcamForm.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    QApplication Application(argc, argv);
    // Lets the desktop match the window to the installed webcam-demo.desktop entry.
    QGuiApplication::setDesktopFileName(QStringLiteral("webcam-demo"));

    // A top-level widget is its own taskbar window; its closing ends exec().
    TFrmWebcam FrmWebcam;
    FrmWebcam.show();
    // No clean-up follows: the window, its timer and the capture window go away with the
    // process, and nothing is sent to the device.
    return Application.exec();
}
