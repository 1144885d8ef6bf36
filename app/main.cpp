// Program start: the display, the application object, the main window and the event loop.
// SPDX-License-Identifier: MIT
#include "app/CommandLine.h"
#include "app/Signals.h"
#include "app/Startup.h"
#include "ui/WebcamForm.h"

#include <QApplication>
#include <QIcon>
#include <QLocale>

int main(int argc, char* argv[]) {
    if (const auto exitCode = startup::HandleCommandLine(argc, argv))
        return *exitCode;
    if (!startup::PrepareDisplay())
        return 1;
    // The X11 class (WM_CLASS) is the application's name: the desktop entry's StartupWMClass.
    QCoreApplication::setApplicationName(QStringLiteral("webcam-demo"));
    startup::DisplayGuard displayGuard;
    QApplication Application(argc, argv);
    displayGuard.Release();
    // The Wayland app id, and what lets the desktop match the window to the installed entry.
    QGuiApplication::setDesktopFileName(QStringLiteral(WEBCAM_APP_ID));
    QApplication::setWindowIcon(startup::ProgramIcon()); // _NET_WM_ICON on X11
    startup::InstallQtTranslations(Application, QLocale());
    startup::ProvideWindowFont();
    startup::EndOnTerminationSignals(Application);

    // A top-level widget is its own taskbar window; its closing ends exec().
    TFrmWebcam FrmWebcam;
    FrmWebcam.show();
    // No clean-up follows: the window, its timer and the capture window go away with the
    // process, and nothing is sent to the device.
    return Application.exec();
}
