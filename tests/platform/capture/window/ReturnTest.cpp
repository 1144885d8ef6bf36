// Tests of a camera lost while connected and coming back: the waiting, the connection made
// again by itself, what ends the waiting, and the notice the preview area shows.
// SPDX-License-Identifier: MIT
#include "platform/capture/dialog/FormatDialog.h"
#include "platform/capture/window/CaptureService.h"
#include "platform/capture/window/CaptureWindow.h"
#include "tests/common/ConfigHome.h"
#include "tests/common/QtWait.h"
#include "tests/common/ReturningCameras.h"

#include <QColor>
#include <QImage>
#include <QPalette>
#include <QWidget>
#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

using capture::CaptureWindow;
using capture::testing::ReturningCameras;

constexpr std::uint32_t kMjpg = 0x47504A4D;

QImage solid(QColor colour) {
    QImage image(352, 288, capture::kPictureFormat);
    image.fill(colour);
    return image;
}

class ReturnTest : public ::testing::Test {
protected:
    void SetUp() override {
        cameras.present = {ReturningCameras::Camera("cam", "/dev/video0")};
        panel = std::make_unique<QWidget>();
        panel->resize(352, 288);
        panel->setAutoFillBackground(true);
        QPalette palette = panel->palette();
        palette.setColor(QPalette::Window, kPanel);
        palette.setColor(QPalette::WindowText, Qt::black);
        panel->setPalette(palette);
        hwnd = capCreateCaptureWindowA("Corvex", WS_CHILD | WS_VISIBLE, 0, 0, 352, 288,
                                       WindowHandle(panel.get()), 0);
        panel->show();
        window = panel->findChild<CaptureWindow*>();
        ASSERT_NE(window, nullptr);
    }
    void TearDown() override {
        capture::SetFormatDialogHook({});
        panel.reset();
    }
    LRESULT send(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
        return SendMessage(hwnd, message, wParam, lParam);
    }
    // Connected, a picture shown, and the camera lost while previewing (or idle).
    void connectShowAndLose(bool previewing) {
        ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT, 0), TRUE);
        ASSERT_EQ(send(WM_CAP_SET_PREVIEWRATE, 0), TRUE);
        ASSERT_EQ(send(WM_CAP_SET_PREVIEW, 1), TRUE);
        ASSERT_TRUE(showFrame(Qt::red));
        if (!previewing) {
            ASSERT_EQ(send(WM_CAP_SET_PREVIEW, 0), TRUE);
        }
        cameras.present.clear();
        if (previewing)
            cameras.driver->fail(-ENODEV);
        else
            cameras.driver->startError = -ENODEV; // found gone at the next Preview
        if (!previewing) {
            EXPECT_EQ(send(WM_CAP_SET_PREVIEW, 1), TRUE) << "the wish of a Preview is kept";
        }
        ASSERT_TRUE(waitFor([&] { return !window->isConnected(); }));
    }
    bool showFrame(QColor colour) {
        const auto shown = window->framesShown();
        cameras.driver->push(solid(colour));
        return waitFor([&] { return window->framesShown() > shown; });
    }
    // The camera back under node, announced as the system's events announce it.
    void plugBack(const std::string& node = "/dev/video0") {
        cameras.present.push_back(ReturningCameras::Camera("cam", node));
        cameras.announce();
    }
    QImage rendered() {
        QImage image(panel->size(), QImage::Format_RGB32);
        panel->render(&image);
        return image;
    }
    // Pixels of the notice's line (the rows about three quarters down) that are dark (every
    // channel under 64) or light (every channel over 192): its text, antialiased.
    static int pixelsOf(const QImage& image, bool light) {
        int count = 0;
        for (int y = 200; y < 232; ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                const int lo = std::min({c.red(), c.green(), c.blue()});
                const int hi = std::max({c.red(), c.green(), c.blue()});
                count += light ? lo > 192 : hi < 64;
            }
        }
        return count;
    }

    static inline const QColor kPanel{0xA0, 0xA0, 0xA0};
    testing_support::ScopedConfigHome config;
    ReturningCameras cameras;
    capture::ScopedDriverFactory defaultFactory{{}};
    capture::ScopedBackendSource backends{cameras.source()};
    std::unique_ptr<QWidget> panel;
    HWND hwnd = 0;
    CaptureWindow* window = nullptr;
};

// Catches a camera that never comes back by itself, one connected again in the Connect rule's
// mode or at its default controls rather than what it had, a preview not resumed, and a
// notice left up once the camera is back.
TEST_F(ReturnTest, CameraBackIsConnectedAgainInItsModeWithItsControls) {
    ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT, 0), TRUE);
    capture::SetFormatDialogHook([](capture::FormatDialog& dialog) {
        EXPECT_TRUE(dialog.select({kMjpg, 1280, 720, {1, 15}}));
        dialog.accept();
    });
    ASSERT_EQ(send(WM_CAP_DLG_VIDEOFORMAT), TRUE);
    capture::SetFormatDialogHook({});
    ASSERT_EQ(cameras.driver->setControl(ReturningCameras::kBrightness, 200), 0);
    // The control as the dialog sets it: the window reads the controls back when it closes.
    capture::SetFormatDialogHook([](capture::FormatDialog& dialog) { dialog.reject(); });
    send(WM_CAP_DLG_VIDEOFORMAT);
    capture::SetFormatDialogHook({});
    ASSERT_EQ(send(WM_CAP_SET_PREVIEWRATE, 0), TRUE);
    ASSERT_EQ(send(WM_CAP_SET_PREVIEW, 1), TRUE);
    ASSERT_TRUE(showFrame(Qt::red));
    cameras.present.clear();
    cameras.driver->fail(-ENODEV);
    ASSERT_TRUE(waitFor([&] { return !window->isConnected(); }));
    EXPECT_TRUE(window->isWaitingForCamera());
    EXPECT_EQ(window->notice(), CaptureWindow::Notice::Waiting);
    EXPECT_EQ(window->accessibleDescription(), CaptureWindow::kWaitingText);
    const int opened = cameras.log.opened;

    plugBack("/dev/video3");
    ASSERT_TRUE(waitFor([&] { return window->isConnected(); }, 3000));
    EXPECT_EQ(cameras.log.opened, opened + 1);
    EXPECT_FALSE(window->isWaitingForCamera());
    EXPECT_EQ(window->notice(), CaptureWindow::Notice::None);
    EXPECT_TRUE(window->accessibleDescription().isEmpty());
    EXPECT_EQ(cameras.driver->camera().key, "/dev/video3");
    EXPECT_EQ(cameras.driver->currentFormat(), (capture::VideoFormat{kMjpg, 1280, 720, {1, 15}}));
    EXPECT_EQ(cameras.driver->controls.at(0).value, 200);
    EXPECT_TRUE(window->isPreviewing());
    EXPECT_TRUE(showFrame(Qt::blue)) << "no picture after the return";
}

// Catches an event that connects whatever camera is there, stealing the place of the one
// awaited, and a camera back at another driver number not found by its identity.
TEST_F(ReturnTest, AnotherCameraComingDoesNotEndTheWaiting) {
    connectShowAndLose(true);
    cameras.present = {ReturningCameras::Camera("another", "/dev/video0")};
    const int opened = cameras.log.opened;
    cameras.announce();
    waitFor([] { return false; }, 400); // the tries that follow the event
    EXPECT_FALSE(window->isConnected());
    EXPECT_TRUE(window->isWaitingForCamera());
    EXPECT_EQ(cameras.log.opened, opened) << "the other camera was opened";

    plugBack("/dev/video2"); // driver 1 now, behind the other one
    ASSERT_TRUE(waitFor([&] { return window->isConnected(); }));
    EXPECT_EQ(cameras.driver->camera().id, "fake:cam");
}

// Catches a camera back before the watch listened and never connected again: a quick reset
// brings it back with no event to follow.
TEST_F(ReturnTest, CameraBackBeforeTheWatchListenedIsConnected) {
    ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT, 0), TRUE);
    ASSERT_EQ(send(WM_CAP_SET_PREVIEW, 1), TRUE);
    cameras.driver->fail(-ENODEV); // gone, and at once back (still listed)
    EXPECT_TRUE(waitFor([&] { return window->isConnected() && window->isPreviewing(); }));
}

// Catches a Disconnect or a Connect to another camera that leaves the waiting on, so that the
// camera coming back later takes the window over.
struct Ending {
    const char* name;
    bool connectOther;
};
class ReturnEndTest : public ReturnTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(ReturnEndTest, WaitingEndsAndTheCameraBackIsLeftAlone) {
    connectShowAndLose(true);
    if (GetParam().connectOther) {
        cameras.present = {ReturningCameras::Camera("another", "/dev/video1")};
        ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT, 0), TRUE);
        EXPECT_EQ(cameras.driver->camera().id, "fake:another");
    } else {
        EXPECT_EQ(send(WM_CAP_DRIVER_DISCONNECT), FALSE);
    }
    EXPECT_FALSE(window->isWaitingForCamera());
    EXPECT_EQ(window->notice(), CaptureWindow::Notice::None);
    const int opened = cameras.log.opened;
    plugBack();
    waitFor([] { return false; }, 400);
    EXPECT_EQ(cameras.log.opened, opened);
    EXPECT_EQ(window->isConnected(), GetParam().connectOther);
    if (GetParam().connectOther) {
        EXPECT_EQ(cameras.driver->camera().id, "fake:another");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReturnEndTest,
                         ::testing::Values(Ending{"Disconnect", false},
                                           Ending{"ConnectToAnother", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches a Preview set while the camera is awaited that is refused (the box would untick) or
// forgotten when it comes back: the preview then is what the user set last.
struct PreviewWish {
    const char* name;
    bool previewingWhenLost;
    int setWhileAwaited; // -1: nothing sent
    bool previewingAfter;
};
class ReturnPreviewTest : public ReturnTest, public ::testing::WithParamInterface<PreviewWish> {};

TEST_P(ReturnPreviewTest, PreviewAfterTheReturnIsWhatTheUserSetLast) {
    const PreviewWish& wish = GetParam();
    connectShowAndLose(wish.previewingWhenLost);
    ASSERT_TRUE(window->isWaitingForCamera());
    if (wish.setWhileAwaited >= 0) {
        EXPECT_EQ(send(WM_CAP_SET_PREVIEW, static_cast<WPARAM>(wish.setWhileAwaited)), TRUE);
    }
    plugBack();
    ASSERT_TRUE(waitFor([&] { return window->isConnected(); }));
    EXPECT_EQ(window->isPreviewing(), wish.previewingAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReturnPreviewTest,
    ::testing::Values(PreviewWish{"PreviewingStaysOn", true, -1, true},
                      PreviewWish{"TurnedOffWhileAwaited", true, 0, false},
                      PreviewWish{"FoundGoneByPreviewStartsIt", false, -1, true},
                      PreviewWish{"FoundGoneByPreviewThenTurnedOff", false, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Catches a watch that is never made again when it could not be made at first (no daemon yet),
// and so a camera back that nothing hears of.
TEST_F(ReturnTest, WatchMadeAgainWhenItCouldNotBeMade) {
    cameras.watchRefused = true;
    connectShowAndLose(true);
    EXPECT_EQ(cameras.watchesMade, 0);
    cameras.watchRefused = false;
    ASSERT_TRUE(waitFor([&] { return cameras.watchesMade == 1; }, 3000));
    plugBack();
    EXPECT_TRUE(waitFor([&] { return window->isConnected(); }));
}

// Catches a notice that does not show (or hides the panel's caption, or leaves the picture
// undimmed), one that stays once the state ended, and a failed Connect that says nothing.
TEST_F(ReturnTest, NoticeShowsOverThePanelOrTheDimmedPictureAndGoes) {
    // No camera at Connect: the line over the grey panel, in its text colour.
    cameras.present.clear();
    const QImage bare = rendered();
    EXPECT_EQ(send(WM_CAP_DRIVER_CONNECT, 0), FALSE);
    EXPECT_EQ(window->notice(), CaptureWindow::Notice::NoCamera);
    EXPECT_EQ(window->accessibleDescription(), CaptureWindow::kNoCameraText);
    const QImage noCamera = rendered();
    EXPECT_GT(pixelsOf(noCamera, false), 30) << "no text on the panel";
    EXPECT_EQ(noCamera.pixelColor(10, 10), kPanel) << "the panel is not what shows";

    // Lost while previewing: the red picture dimmed by half, the line in white over it.
    cameras.present = {ReturningCameras::Camera("cam", "/dev/video0")};
    connectShowAndLose(true);
    const QImage waiting = rendered();
    EXPECT_EQ(window->notice(), CaptureWindow::Notice::Waiting);
    const QColor dimmed = waiting.pixelColor(10, 10);
    EXPECT_NEAR(dimmed.red(), 0x7F, 2);
    EXPECT_EQ(dimmed.green(), 0);
    EXPECT_GT(pixelsOf(waiting, true), 30) << "no text over the picture";

    // Back: the picture alone, undimmed, no text.
    plugBack();
    ASSERT_TRUE(waitFor([&] { return window->isConnected(); }));
    ASSERT_TRUE(showFrame(Qt::red));
    const QImage back = rendered();
    EXPECT_EQ(back.pixelColor(10, 10), QColor(Qt::red));
    EXPECT_EQ(pixelsOf(back, true), 0);

    // Disconnect: the bare panel again, as before any Connect.
    send(WM_CAP_DRIVER_DISCONNECT);
    EXPECT_EQ(rendered(), bare);
}

} // namespace
