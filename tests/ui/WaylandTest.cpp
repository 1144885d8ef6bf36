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
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

#include <memory>

namespace {

template <typename Condition> bool WaitFor(Condition condition) {
    const QDeadlineTimer deadline(5000);
    while (!condition() && !deadline.hasExpired())
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    return condition();
}

// Catches the compositor's close request for the main window dropped, or the window gone with
// the dialog left running over nothing, while the format dialog is open: the dialog ends as
// Cancel does and the window closes. The request is delivered as the Wayland plugin delivers
// an xdg_toplevel close event: QWindow::close() on the window.
TEST(WaylandTest, CloseRequestWhileTheFormatDialogIsOpenClosesTheWindow) {
    if (!QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
        GTEST_SKIP() << "needs a Wayland compositor: wayland_test.sh runs it under weston";
    capture::testing::SyntheticLog log;
    capture::SetDriverFactory([&log](int, int, int, int*) {
        return std::unique_ptr<capture::CaptureDriver>(
            std::make_unique<capture::testing::SyntheticDriver>(log));
    });
    QStringList errors;
    SetErrorReporter([&](QWidget*, const QString&, const QString& m) { errors << m; });
    auto form = std::make_unique<TFrmWebcam>();
    form->show();
    ASSERT_TRUE(WaitFor([&] { return form->windowHandle()->isExposed(); }));
    form->btnConnect->click();
    ASSERT_EQ(log.opened, 1);

    bool shown = false, stillOpen = false;
    QPointer<QWidget> dialogWidget;
    capture::ScopedFormatDialogHook hook([&](capture::FormatDialog& dialog) {
        shown = true;
        dialogWidget = &dialog;
        WaitFor([&] { return dialog.windowHandle() && dialog.windowHandle()->isExposed(); });
        form->windowHandle()->close();
        // Without the close reaching it, the dialog would run on: end it, and say so.
        QTimer::singleShot(5000, &dialog, [&] {
            stillOpen = true;
            dialog.reject();
        });
    });
    form->btnConfiguration->click();
    EXPECT_TRUE(shown);
    EXPECT_FALSE(stillOpen) << "the close request did not end the dialog";
    EXPECT_TRUE(WaitFor([&] { return !form->isVisible(); })) << "the window stayed";
    EXPECT_TRUE(log.formatsSet.empty()); // ended as Cancel: nothing applied
    EXPECT_TRUE(errors.isEmpty());
    SetErrorReporter({});
    form.reset();
    capture::SetDriverFactory({});
}

} // namespace
