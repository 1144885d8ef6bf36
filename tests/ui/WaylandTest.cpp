// The main window on a Wayland compositor (weston, headless): wayland_test.sh provides it.
// SPDX-License-Identifier: MIT
#include "ui/WebcamForm.h"

#include "platform/capture/connect/DriverFactory.h"
#include "platform/capture/dialog/FormatDialog.h"
#include "tests/common/SyntheticDriver.h"
#include "ui/ErrorReport.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QPushButton>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>
#include <qpa/qwindowsysteminterface.h>

#include <memory>
#include <ostream>
#include <string>

namespace {

template <typename Condition> bool WaitFor(Condition condition) {
    const QDeadlineTimer deadline(5000);
    while (!condition() && !deadline.hasExpired())
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    return condition();
}

// A left click at point of window, as the platform delivers the pointer's events.
void Click(QWindow& window, QPoint point) {
    using System = QWindowSystemInterface;
    const QPointF global = window.mapToGlobal(point);
    System::handleMouseEvent<System::SynchronousDelivery>(&window, point, global, Qt::LeftButton,
                                                          Qt::LeftButton, QEvent::MouseButtonPress);
    System::handleMouseEvent<System::SynchronousDelivery>(
        &window, point, global, Qt::NoButton, Qt::LeftButton, QEvent::MouseButtonRelease);
}

// The window with a synthetic camera connected.
class WaylandFormTest : public testing::Test {
protected:
    void SetUp() override {
        if (!QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
            GTEST_SKIP() << "needs a Wayland compositor: wayland_test.sh runs it under weston";
        capture::SetDriverFactory([this](int, int, int, int*) {
            return std::unique_ptr<capture::CaptureDriver>(
                std::make_unique<capture::testing::SyntheticDriver>(Log));
        });
        SetErrorReporter([this](QWidget*, const QString&, const QString& m) { Errors << m; });
        Form = std::make_unique<TFrmWebcam>();
        Form->show();
        ASSERT_TRUE(WaitFor([&] { return Form->windowHandle()->isExposed(); }));
        Form->btnConnect->click();
        ASSERT_EQ(Log.opened, 1);
    }
    void TearDown() override {
        Form.reset();
        SetErrorReporter({});
        capture::SetDriverFactory({});
    }

    capture::testing::SyntheticLog Log;
    QStringList Errors;
    std::unique_ptr<TFrmWebcam> Form;
};

// Catches the window taking clicks while the format dialog is open (without the toolkit's
// modality the window must hold them back itself), and one that takes none after it.
TEST_F(WaylandFormTest, WhileTheFormatDialogIsOpenTheWindowTakesNoClicks) {
    const QPoint disconnect = Form->btnDisconnect->geometry().center();
    bool shown = false;
    capture::ScopedFormatDialogHook hook([&](capture::FormatDialog& dialog) {
        shown = true;
        WaitFor([&] { return dialog.windowHandle() && dialog.windowHandle()->isExposed(); });
        Click(*Form->windowHandle(), disconnect);
        QApplication::processEvents();
        dialog.reject();
    });
    Form->btnConfiguration->click();
    ASSERT_TRUE(shown);
    EXPECT_EQ(Log.destroyed, 0) << "Disconnect was clicked under the dialog";
    Click(*Form->windowHandle(), disconnect);
    EXPECT_TRUE(WaitFor([&] { return Log.destroyed == 1; }))
        << "the click did not reach the window";
    EXPECT_TRUE(Errors.isEmpty());
}

// How a close request for the main window reaches the program on Wayland, each delivered as
// the toolkit's Wayland plugin delivers it.
struct CloseRequest {
    const char* name;
    void (*send)(QWindow& window);
};

const CloseRequest kCloseRequests[] = {
    // The compositor's xdg_toplevel close event (a server-drawn title bar, Alt+F4, a taskbar).
    {"Compositor", [](QWindow& window) { window.close(); }},
    // The close button of the title bar that the toolkit draws itself where the compositor
    // draws none (weston, GNOME): a close event from the platform.
    {"TitleBarButton",
     [](QWindow& window) {
         QWindowSystemInterface::handleCloseEvent<QWindowSystemInterface::SynchronousDelivery>(
             &window);
     }},
};

void PrintTo(const CloseRequest& request, std::ostream* os) {
    *os << request.name;
}

class WaylandCloseTest : public WaylandFormTest,
                         public testing::WithParamInterface<CloseRequest> {};

// Catches a close request for the main window dropped, or the window gone with the dialog left
// running over nothing, while the format dialog is open: the dialog ends as Cancel does and the
// window closes.
TEST_P(WaylandCloseTest, WhileTheFormatDialogIsOpenClosesTheWindow) {
    bool shown = false, stillOpen = false;
    capture::ScopedFormatDialogHook hook([&](capture::FormatDialog& dialog) {
        shown = true;
        WaitFor([&] { return dialog.windowHandle() && dialog.windowHandle()->isExposed(); });
        GetParam().send(*Form->windowHandle());
        // Without the close reaching it, the dialog would run on: end it, and say so.
        QTimer::singleShot(5000, &dialog, [&] {
            stillOpen = true;
            dialog.reject();
        });
    });
    Form->btnConfiguration->click();
    EXPECT_TRUE(shown);
    EXPECT_FALSE(stillOpen) << "the close request did not end the dialog";
    EXPECT_TRUE(WaitFor([&] { return !Form->isVisible(); })) << "the window stayed";
    EXPECT_TRUE(Log.formatsSet.empty()); // ended as Cancel: nothing applied
    EXPECT_TRUE(Errors.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Requests, WaylandCloseTest, testing::ValuesIn(kCloseRequests),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
