// Tests of the close-request watch: only the watched window's close request ends the dialog.
// SPDX-License-Identifier: MIT
// Needs an X server: ctest runs these as test_capture_dialog_x11, under Xvfb.
#include "platform/capture/dialog/CloseWatch.h"
#include "tests/common/XServer.h"

#include <QCoreApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QWidget>
#include <gtest/gtest.h>
#include <string>
#include <xcb/xcb.h>

namespace {

xcb_connection_t* Connection() {
    const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

xcb_atom_t Atom(const char* name) {
    return testing_support::InternAtom(Connection(), name);
}

// A client message as the window manager sends it; which parts differ from a close request
// of the main window is the case's business.
struct MessageCase {
    const char* name;
    bool toOtherWindow; // addressed to the dialog's window instead of the main window
    const char* type;
    const char* protocol;
    std::uint8_t format;
    bool endsDialog;
};

void PrintTo(const MessageCase& c, std::ostream* os) {
    *os << c.name;
}

class X11CloseWatchTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(X11CloseWatchTest, OnlyTheWindowsCloseRequestEndsTheDialog) {
    if (QGuiApplication::platformName() != QLatin1String("xcb") || !Connection())
        GTEST_SKIP() << "needs an X server: ctest runs it as test_capture_dialog_x11 under Xvfb";
    const MessageCase& c = GetParam();
    QWidget window;
    window.show();
    QDialog dialog(&window);
    dialog.show();
    int rejected = 0;
    QObject::connect(&dialog, &QDialog::rejected, [&] { ++rejected; });
    capture::CloseWatch watch(dialog, &window);

    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = c.format;
    event.window = static_cast<xcb_window_t>(c.toOtherWindow ? dialog.winId() : window.winId());
    event.type = Atom(c.type);
    event.data.data32[0] = Atom(c.protocol);
    event.data.data32[1] = XCB_CURRENT_TIME;
    // Qt drops the message as before, whatever the watch makes of it.
    EXPECT_FALSE(watch.nativeEventFilter("xcb_generic_event_t", &event, nullptr));
    // The dialog ends from the event loop, not from inside the filter.
    EXPECT_EQ(rejected, 0);
    QCoreApplication::processEvents();

    EXPECT_EQ(watch.requested(), c.endsDialog);
    EXPECT_EQ(rejected, c.endsDialog ? 1 : 0);
    // A second request does not end the dialog again.
    watch.nativeEventFilter("xcb_generic_event_t", &event, nullptr);
    QCoreApplication::processEvents();
    EXPECT_EQ(rejected, c.endsDialog ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, X11CloseWatchTest,
    ::testing::Values(
        // Catches the close request of the main window missed (the program stayed).
        MessageCase{"CloseRequest", false, "WM_PROTOCOLS", "WM_DELETE_WINDOW", 32, true},
        // Catches every protocol message taken for a close: window managers send
        // WM_TAKE_FOCUS at each click, which would cancel the dialog.
        MessageCase{"TakeFocus", false, "WM_PROTOCOLS", "WM_TAKE_FOCUS", 32, false},
        // Catches a close request of another window (the dialog's own) taken for the main
        // window's, which would close the program at a Cancel.
        MessageCase{"OtherWindow", true, "WM_PROTOCOLS", "WM_DELETE_WINDOW", 32, false},
        // Catches another client message whose first word happens to name WM_DELETE_WINDOW.
        MessageCase{"OtherType", false, "_NET_WM_STATE", "WM_DELETE_WINDOW", 32, false},
        // Catches a message read as 32-bit words that was not sent as them.
        MessageCase{"EightBitFormat", false, "WM_PROTOCOLS", "WM_DELETE_WINDOW", 8, false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
