// Program start on a desktop: display platform, missing display, icon and Qt's translations.
// SPDX-License-Identifier: MIT
#pragma once

class QCoreApplication;
class QIcon;
class QLocale;

namespace startup {

// Before the application object: picks X11 where both an X11 and a Wayland display are set and
// the user chose no platform (only X11 honours the window's place and stay-on-top). Returns
// false, after one line on stderr, where no display is set and no platform is chosen.
bool PrepareDisplay();

// While it lives, a fatal message from Qt (the platform plugin could not reach a display)
// prints one line naming the display and ends the process with status 1 instead of an abort
// with a core file. The plugin's own messages are held back; Release() hands them on.
class DisplayGuard {
public:
    DisplayGuard();
    ~DisplayGuard();
    DisplayGuard(const DisplayGuard&) = delete;
    DisplayGuard& operator=(const DisplayGuard&) = delete;

    // Call once the application object stands: restores the previous handler and passes the
    // held messages to it.
    void Release();

private:
    bool FActive = true;
};

// The program's icon in 48, 128 and 256 pixels, from the program's resources.
QIcon ProgramIcon();

// Installs Qt's own translations (dialog buttons, edit box menu) for locale, where they are
// installed. Returns whether a catalogue was found.
bool InstallQtTranslations(QCoreApplication& application, const QLocale& locale);

} // namespace startup
