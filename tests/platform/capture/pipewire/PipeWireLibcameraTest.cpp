// The PipeWire driver against a camera only libcamera drives: the kernel's vimc driver behind
// libcamera and PipeWire's libcamera monitor, run inside the vivid virtual machine after
// libcamera-session.sh. Its node offers BGR and RGB only, no frame rate, float picture
// controls, and rounds widths down to a multiple of 6 without saying so.
// SPDX-License-Identifier: MIT
#include "platform/capture/dialog/FormatDialog.h"
#include "platform/capture/driver/CameraBackend.h"
#include "platform/capture/driver/FormatText.h"
#include "platform/capture/pipewire/PipeWireBackend.h"
#include "platform/capture/window/CaptureService.h"
#include "platform/capture/window/CaptureWindow.h"
#include "tests/common/CapturePanelTest.h"
#include "tests/common/ConfigHome.h"
#include "tests/common/TempDir.h"

#include <QElapsedTimer>
#include <QImage>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <memory>
#include <poll.h>
#include <string>

namespace {

using capture::ControlType;
using capture::VideoFormat;

bool LibcameraSession() {
    const char* value = std::getenv("PW_SESSION");
    return value && std::string(value) == "libcamera";
}

// The picture's mean grey level and how many of its pixels differ from pixel (0, 0) by more
// than 32 in a channel: a picture that is all one colour (black, grey) has none.
struct PictureLook {
    double mean = 0;
    int varied = 0;
};
PictureLook Look(const QImage& picture) {
    PictureLook look;
    if (picture.isNull())
        return look;
    const QRgb first = picture.pixel(0, 0);
    long long sum = 0;
    int count = 0;
    for (int y = 0; y < picture.height(); y += 4) {
        for (int x = 0; x < picture.width(); x += 4) {
            const QRgb p = picture.pixel(x, y);
            sum += qGray(p);
            ++count;
            if (std::abs(qRed(p) - qRed(first)) > 32 || std::abs(qGreen(p) - qGreen(first)) > 32 ||
                std::abs(qBlue(p) - qBlue(first)) > 32)
                ++look.varied;
        }
    }
    look.mean = count ? static_cast<double>(sum) / count : 0;
    return look;
}

// One frame as the driver hands it over: its layout and byte count.
struct SeenFrame {
    capture::FrameLayout layout;
    std::size_t bytes = 0;
};

class PipeWireLibcameraTest : public CapturePanelTest {
protected:
    void SetUp() override {
        if (!LibcameraSession())
            GTEST_SKIP() << "needs the libcamera session of the vivid machine "
                            "(PW_SESSION=libcamera)";
        setenv("WEBCAM_DEMO_CAPTURE", "pipewire", 1);
        backend = capture::MakePipeWireBackend();
        ASSERT_TRUE(waitFor([&] { return !backend->cameras().empty(); }, 5000))
            << "the session lists no camera";
        openPanel();
    }
    void TearDown() override {
        CapturePanelTest::TearDown();
        unsetenv("WEBCAM_DEMO_CAPTURE");
    }

    // The first frame of mode straight from a driver opened on the camera, as it came.
    SeenFrame firstFrameOf(const VideoFormat& mode) {
        SeenFrame seen;
        int error = 0;
        auto driver = backend->open(backend->cameras().front(), 352, 288, &error);
        EXPECT_NE(driver, nullptr) << std::strerror(-error);
        if (!driver)
            return seen;
        EXPECT_EQ(driver->setFormat(mode), 0);
        EXPECT_EQ(driver->startStreaming(), 0);
        QElapsedTimer since;
        since.start();
        while (seen.bytes == 0 && since.elapsed() < 5000) {
            pollfd ready = {driver->pollFd(), POLLIN, 0};
            ::poll(&ready, 1, 100);
            driver->readLatestFrame([&](const capture::RawFrame& frame) {
                seen.layout = frame.layout;
                seen.bytes = frame.bytesUsed;
                return 0;
            });
        }
        driver->stopStreaming();
        return seen;
    }

    std::unique_ptr<capture::CameraBackend> backend;
};

// Catches the camera shown as nothing: every frame refused as short because its rows are
// narrower than negotiated (the window then disconnects after a second), a picture read at
// the negotiated width over narrower rows (skewed), and a rate-less camera that Connect,
// Preview or Grab cannot drive. Prints what the node offered, what Connect chose, what came
// and the rate the preview saw.
TEST_F(PipeWireLibcameraTest, ConnectPreviewGrabAndSaveTheDeliveredPicture) {
    const auto cameras = backend->cameras();
    ASSERT_EQ(cameras.size(), 1u);
    std::printf("camera: %s\n", cameras[0].label.c_str());
    ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT, 0), TRUE);
    const DialogView offered = peekFormatDialog();
    std::size_t sizes = 0;
    std::string formats;
    for (const auto& format : offered.formats) {
        sizes += format.sizes.size();
        formats += capture::FourccText(format.fourcc) + " ";
        for (const auto& size : format.sizes) {
            // The camera's own rate, listed as one entry.
            EXPECT_EQ(size.intervals.size(), 1u) << size.width << "x" << size.height;
            EXPECT_FALSE(!size.intervals.empty() && size.intervals[0].known());
        }
    }
    std::printf("offered: %s(%zu sizes in all); Connect chose %s\n", formats.c_str(), sizes,
                capture::ModeText(offered.chosen).c_str());
    EXPECT_EQ(offered.chosen.fourcc, V4L2_PIX_FMT_RGB24);

    // 640x480, as a user picks it: the camera makes 636-pixel rows of it.
    choose({V4L2_PIX_FMT_RGB24, 640, 480, {}});
    ASSERT_EQ(send(WM_CAP_SET_PREVIEW, TRUE), TRUE);
    ASSERT_TRUE(waitForFrames(3)) << "the preview shows no frame";
    const auto before = window->framesShown();
    QElapsedTimer since;
    since.start();
    waitFor([&] { return since.elapsed() >= 3000; }, 4000);
    const double fps = (window->framesShown() - before) * 1000.0 / since.elapsed();
    std::printf("preview: %.1f frames a second shown at %dx%d\n", fps, window->picture().width(),
                window->picture().height());
    EXPECT_GT(fps, 3.0);
    EXPECT_TRUE(window->isConnected()) << "the window gave the camera up";
    ASSERT_EQ(send(WM_CAP_SET_PREVIEW, FALSE), TRUE);

    ASSERT_EQ(send(WM_CAP_GRAB_FRAME), TRUE);
    const QImage grabbed = window->picture();
    EXPECT_EQ(grabbed.size(), QSize(636, 480));
    const PictureLook look = Look(grabbed);
    EXPECT_GT(look.varied, 100) << "the picture is one colour";
    // Its right edge is the camera's, not rows read at 640 pixels over 636 (which skews the
    // picture and leaves the last column of each row from the next row).
    const DialogView shown = peekFormatDialog();
    EXPECT_EQ(shown.chosen, (VideoFormat{V4L2_PIX_FMT_RGB24, 636, 480, {}}))
        << capture::ModeText(shown.chosen);

    const testing_support::TempDir dir{"webcam-libcamera"};
    const std::string path = (dir.path() / "picture.bmp").string();
    ASSERT_EQ(send(WM_CAP_FILE_SAVEDIB, 0, reinterpret_cast<LPARAM>(path.c_str())), TRUE);
    QImage saved(QString::fromStdString(path));
    ASSERT_FALSE(saved.isNull());
    EXPECT_EQ(saved.size(), QSize(636, 480));
    EXPECT_EQ(saved.convertToFormat(QImage::Format_RGB32),
              grabbed.convertToFormat(QImage::Format_RGB32))
        << "Save DIB did not write the picture shown";
    EXPECT_EQ(send(WM_CAP_DRIVER_DISCONNECT), TRUE);
}

// Catches the layout taken from the negotiated size instead of the buffer: the stride and
// bytes of what the camera delivers at the sizes it rounds and at one it makes as asked.
TEST_F(PipeWireLibcameraTest, FramesComeAtTheLayoutTheCameraDelivers) {
    struct Case {
        VideoFormat mode;
        std::uint32_t width, height;
    };
    const Case cases[] = {
        {{V4L2_PIX_FMT_RGB24, 640, 480, {}}, 636, 480},
        {{V4L2_PIX_FMT_BGR24, 1280, 720, {}}, 1278, 720},
        {{V4L2_PIX_FMT_RGB24, 1920, 1080, {}}, 1920, 1080},
    };
    for (const Case& c : cases) {
        const SeenFrame seen = firstFrameOf(c.mode);
        std::printf("asked %s: frames of %ux%u, %u bytes a row, %zu bytes\n",
                    capture::ModeText(c.mode).c_str(), seen.layout.width, seen.layout.height,
                    seen.layout.bytesPerLine, seen.bytes);
        EXPECT_EQ(seen.layout.fourcc, c.mode.fourcc);
        EXPECT_EQ(seen.layout.width, c.width);
        EXPECT_EQ(seen.layout.height, c.height);
        EXPECT_EQ(seen.layout.bytesPerLine, c.width * 3);
        EXPECT_EQ(seen.bytes, std::size_t{c.width} * 3 * c.height);
    }
}

// Catches a size the camera rounds offered in the dialog as it was asked (the dialog then
// starts on a size the camera does not make, and a second OK on the size shown fails), and
// a change of size not shown.
TEST_F(PipeWireLibcameraTest, AnotherSizeFromTheDialogSettlesOnTheDeliveredOne) {
    ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT, 0), TRUE);
    choose({V4L2_PIX_FMT_BGR24, 1280, 720, {}});
    ASSERT_EQ(send(WM_CAP_GRAB_FRAME), TRUE);
    EXPECT_EQ(window->picture().size(), QSize(1278, 720));
    const DialogView view = peekFormatDialog();
    EXPECT_EQ(view.chosen, (VideoFormat{V4L2_PIX_FMT_BGR24, 1278, 720, {}}))
        << capture::ModeText(view.chosen);
    // The size shown, chosen again (OK without a change), and another one the camera rounds.
    choose(view.chosen);
    choose({V4L2_PIX_FMT_RGB24, 640, 480, {}});
    ASSERT_EQ(send(WM_CAP_GRAB_FRAME), TRUE);
    EXPECT_EQ(window->picture().size(), QSize(636, 480));
    choose({V4L2_PIX_FMT_BGR24, 1278, 720, {}});
    ASSERT_EQ(send(WM_CAP_GRAB_FRAME), TRUE);
    EXPECT_EQ(window->picture().size(), QSize(1278, 720));
    EXPECT_GT(Look(window->picture()).varied, 100);
    EXPECT_EQ(send(WM_CAP_DRIVER_DISCONNECT), TRUE);
}

// Catches libcamera's float controls missing from the dialog or set as integers (libcamera
// ignores a control of the wrong type), a Cancel that leaves the picture changed, and an OK
// not remembered for the next Connect, control and size (the size delivered, which the camera
// does not list): the picture's brightness shows what the camera has.
TEST_F(PipeWireLibcameraTest, FloatControlsChangeThePictureAndAreRestored) {
    const testing_support::ScopedConfigHome config;
    ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT, 0), TRUE);
    choose({V4L2_PIX_FMT_RGB24, 640, 480, {}});
    auto meanNow = [&] {
        // A few frames for the camera to apply what was set.
        send(WM_CAP_GRAB_FRAME);
        waitFor([] { return false; }, 600);
        send(WM_CAP_GRAB_FRAME);
        return Look(window->picture()).mean;
    };
    const double plain = meanNow();
    std::string names;
    std::uint32_t brightness = 0;
    double whileOpen = 0;
    capture::SetFormatDialogHook([&](capture::FormatDialog& dialog) {
        for (const auto& c : dialog.controls()) {
            names += c.name + (c.type == ControlType::Float ? " (float); " : "; ");
            if (c.name == "Brightness" && c.type == ControlType::Float)
                brightness = c.id;
        }
        if (brightness) {
            EXPECT_TRUE(dialog.changeControl(brightness, capture::FloatControlUnits(0.5)));
            whileOpen = meanNow();
        }
        dialog.reject();
    });
    EXPECT_EQ(send(WM_CAP_DLG_VIDEOFORMAT), FALSE);
    std::printf("controls: %s\n", names.c_str());
    ASSERT_NE(brightness, 0u) << "no float Brightness: " << names;
    const double afterCancel = meanNow();
    std::printf("mean grey: %.1f, brightness 0.5 %.1f, after Cancel %.1f\n", plain, whileOpen,
                afterCancel);
    EXPECT_GT(whileOpen, plain + 20);
    EXPECT_NEAR(afterCancel, plain, 8);

    capture::SetFormatDialogHook([&](capture::FormatDialog& dialog) {
        EXPECT_TRUE(dialog.changeControl(brightness, capture::FloatControlUnits(0.5)));
        dialog.accept();
    });
    EXPECT_EQ(send(WM_CAP_DLG_VIDEOFORMAT), TRUE);
    capture::SetFormatDialogHook({});
    EXPECT_EQ(send(WM_CAP_DRIVER_DISCONNECT), TRUE);
    ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT, 0), TRUE);
    const double remembered = meanNow();
    std::printf("mean grey after the next Connect: %.1f\n", remembered);
    EXPECT_GT(remembered, plain + 20);
    // The size too: the one the camera delivered, which it makes of the size it lists.
    EXPECT_EQ(window->picture().size(), QSize(636, 480));
    EXPECT_EQ(peekFormatDialog().chosen, (VideoFormat{V4L2_PIX_FMT_RGB24, 636, 480, {}}));
    // Back to the camera's defaults for whoever comes next.
    capture::SetFormatDialogHook([](capture::FormatDialog& dialog) {
        dialog.resetControls();
        dialog.accept();
    });
    EXPECT_EQ(send(WM_CAP_DLG_VIDEOFORMAT), TRUE);
    EXPECT_EQ(send(WM_CAP_DRIVER_DISCONNECT), TRUE);
}

} // namespace
