// Program start on a desktop: display platform, missing display, icon, Qt's translations and the
// window's font.
// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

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

// Where a free font with Tahoma's metrics is installed, makes it the family "Tahoma" that the
// window asks for (the captions are fitted to its widths), in this process only. Debian's
// fonts-wine has one, in Wine's own folder (folder), which fontconfig does not search. A
// Tahoma that fontconfig knows is used as it is. Call after the application object stands and
// before the window is made. Returns whether "Tahoma" is available.
bool ProvideWindowFont(const QString& folder = QStringLiteral("/usr/share/wine/fonts"));

} // namespace startup
