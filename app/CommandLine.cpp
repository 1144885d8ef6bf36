// The program's command line, read before any display is needed: --help, --version, and the
// options Qt itself takes (-platform, -style, ...), which are passed on unchanged.
// SPDX-License-Identifier: MIT
#include "app/CommandLine.h"

#include <QByteArray>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QStringList>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace startup {

namespace {

// Writes text to stdout and flushes it. A write that fails (a full disk, a closed pipe,
// /dev/full) is reported on stderr and gives 1, as command-line tools do; 0 otherwise.
int PrintToStdout(const QByteArray& text) {
    errno = 0;
    const bool written = std::fwrite(text.constData(), 1, static_cast<std::size_t>(text.size()),
                                     stdout) == static_cast<std::size_t>(text.size());
    const bool flushed = std::fflush(stdout) == 0;
    if (written && flushed && !std::ferror(stdout))
        return 0;
    const int error = errno;
    std::fprintf(stderr, "webcam-demo: cannot write to standard output: %s\n",
                 error != 0 ? std::strerror(error) : "write error");
    return 1;
}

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
        return PrintToStdout(parser.helpText().toUtf8());
    }
    if (parser.isSet(version))
        return PrintToStdout(QByteArrayLiteral("webcam-demo " WEBCAM_VERSION "\n"));
    return std::nullopt;
}

} // namespace startup
