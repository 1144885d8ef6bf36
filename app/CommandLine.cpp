// The program's command line, read before any display is needed: --help, --version, and the
// options Qt itself takes (-platform, -style, ...), which are passed on unchanged.
// SPDX-License-Identifier: MIT
#include "app/CommandLine.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QStringList>
#include <cstdio>

namespace startup {

namespace {

// QGuiApplication's and QApplication's own options, taken so that they are no "unknown
// option"; QApplication reads them again from argv.
void addQtOptions(QCommandLineParser& parser) {
    const char* withValue[] = {"platform",      "platformpluginpath",
                               "platformtheme", "plugin",
                               "qmljsdebugger", "qwindowgeometry",
                               "geometry",      "qwindowicon",
                               "icon",          "qwindowtitle",
                               "title",         "display",
                               "name",          "session",
                               "style",         "stylesheet",
                               "visual",        "ncols",
                               "cmap"};
    const char* flags[] = {"reverse", "widgetcount", "nograb", "dograb", "sync", "testability"};
    for (const char* name : withValue) {
        QCommandLineOption option(QString::fromLatin1(name), QString(), QStringLiteral("value"));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
    for (const char* name : flags) {
        QCommandLineOption option(QString::fromLatin1(name));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
}

} // namespace

std::optional<int> HandleCommandLine(int argc, char* argv[]) {
    // A core application needs no display; it goes before the real one is made.
    int count = argc;
    QCoreApplication core(count, argv);
    QCoreApplication::setApplicationName(QStringLiteral("webcam-demo"));
    QCoreApplication::setApplicationVersion(QStringLiteral(WEBCAM_VERSION));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Shows a webcam's live picture and watches it for motion, saving a JPEG snapshot named\n"
        "after the local date and time into the working directory when the picture changes.\n"
        "The camera, its format and its picture controls are chosen in the Configuration\n"
        "dialog and kept in $XDG_CONFIG_HOME/webcam-demo/webcam-demo.conf.\n"
        "WEBCAM_DEMO_CAPTURE=v4l2 or =pipewire forces a camera backend."));
    // -platform and the like are Qt's single-dash long options.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    addQtOptions(parser);
    if (!parser.parse(QCoreApplication::arguments())) {
        std::fprintf(stderr, "webcam-demo: %s\n\n%s", qUtf8Printable(parser.errorText()),
                     qUtf8Printable(parser.helpText()));
        return 2;
    }
    // --help-all would add Qt's own options, which only a display's application object knows.
    if (parser.isSet(help) || parser.isSet(QStringLiteral("help-all"))) {
        std::fputs(qUtf8Printable(parser.helpText()), stdout);
        return 0;
    }
    if (parser.isSet(version)) {
        std::printf("webcam-demo %s\n", WEBCAM_VERSION);
        return 0;
    }
    return std::nullopt;
}

} // namespace startup
