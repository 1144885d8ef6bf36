// Program start on a desktop: display platform, missing display, icon, Qt's translations and the
// window's font.
// SPDX-License-Identifier: MIT
#include "app/Startup.h"

#include "app/Logging.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QString>
#include <QTranslator>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace startup {
namespace {

bool IsSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// NAME="value" or NAME unset, for the one line that explains a missing display.
std::string Describe(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        return std::string(name) + " unset";
    return std::string(name) + "=\"" + value + "\"";
}

// A message Qt gave while the platform plugin was starting, kept until the start is decided.
struct HeldMessage {
    QtMsgType type;
    std::string file;
    int line;
    std::string function;
    std::string category;
    QString text;
};

QtMessageHandler gPrevious = nullptr;
std::vector<HeldMessage> gHeld;

void HoldOrExit(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtFatalMsg) {
        std::fprintf(stderr,
                     "webcam-demo: cannot open a display (%s, %s, %s): none answered, or "
                     "Qt's platform plugin for it is missing (QT_DEBUG_PLUGINS=1 tells which)\n",
                     Describe("DISPLAY").c_str(), Describe("WAYLAND_DISPLAY").c_str(),
                     Describe("QT_QPA_PLATFORM").c_str());
        std::fflush(stderr);
        // Not abort(): a missing display is the user's situation, not a crash to dump.
        std::_Exit(1);
    }
    gHeld.push_back({type, context.file ? context.file : "", context.line,
                     context.function ? context.function : "",
                     context.category ? context.category : "", text});
}

} // namespace

bool PrepareDisplay() {
    if (IsSet("QT_QPA_PLATFORM"))
        return true; // the user's choice, wayland included
    const bool x11 = IsSet("DISPLAY");
    const bool wayland = IsSet("WAYLAND_DISPLAY");
    if (!x11 && !wayland) {
        std::fputs("webcam-demo: no display: neither DISPLAY nor WAYLAND_DISPLAY is set "
                   "(start it from a desktop session, or choose a platform with "
                   "QT_QPA_PLATFORM)\n",
                   stderr);
        return false;
    }
    // On Wayland a program cannot place its window or keep it on top; XWayland can.
    if (x11 && wayland)
        qputenv("QT_QPA_PLATFORM", "xcb");
    return true;
}

DisplayGuard::DisplayGuard() {
    // With Qt's plugin diagnostics asked for, the user wants to see every message as it comes.
    if (IsSet("QT_DEBUG_PLUGINS")) {
        FActive = false;
        return;
    }
    gHeld.clear();
    gPrevious = qInstallMessageHandler(HoldOrExit);
}

DisplayGuard::~DisplayGuard() {
    Release();
}

void DisplayGuard::Release() {
    if (!FActive)
        return;
    FActive = false;
    qInstallMessageHandler(gPrevious);
    std::vector<HeldMessage> held;
    held.swap(gHeld);
    for (const HeldMessage& m : held) {
        const QMessageLogContext context(m.file.c_str(), m.line, m.function.c_str(),
                                         m.category.c_str());
        if (gPrevious != nullptr)
            gPrevious(m.type, context, m.text);
        else
            qt_message_output(m.type, context, m.text);
    }
}

QIcon ProgramIcon() {
    QIcon icon;
    for (const int size : {48, 128, 256})
        icon.addFile(QStringLiteral(":/icons/%1.png").arg(size), QSize(size, size));
    return icon;
}

bool InstallQtTranslations(QCoreApplication& application, const QLocale& locale) {
    auto translator = std::make_unique<QTranslator>();
    // qt_XX.qm gathers the catalogues of Qt's modules (qtbase_XX.qm and the others).
    if (!translator->load(locale, QStringLiteral("qt"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        return false;
    application.installTranslator(translator.get());
    translator.release()->setParent(&application); // lives as long as the application
    return true;
}

bool ProvideWindowFont(const QString& folder) {
    const QString family = QStringLiteral("Tahoma");
    if (QFontDatabase::hasFamily(family))
        return true;
    const QDir dir(folder);
    for (const QString& file : {QStringLiteral("tahoma.ttf"), QStringLiteral("tahomabd.ttf")}) {
        const QString path = dir.filePath(file);
        if (!QFileInfo::exists(path))
            continue;
        if (QFontDatabase::addApplicationFont(path) < 0)
            qCWarning(lcApp,
                      "cannot load the font %s: the window's captions take the system's "
                      "sans-serif",
                      qPrintable(path));
    }
    return QFontDatabase::hasFamily(family);
}

} // namespace startup
