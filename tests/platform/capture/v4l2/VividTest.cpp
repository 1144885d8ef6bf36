// The V4L2 driver against a real kernel driver: run inside the vivid virtual machine.
// SPDX-License-Identifier: MIT
#include "platform/capture/dialog/FormatDialog.h"
#include "platform/capture/driver/FormatText.h"
#include "platform/capture/frames/FrameConverter.h"
#include "platform/capture/v4l2/V4l2Backend.h"
#include "platform/capture/window/CaptureService.h"
#include "platform/capture/window/CaptureWindow.h"
#include "tests/common/CapturePanelTest.h"
#include "tests/common/ConfigHome.h"
#include "tests/common/TempDir.h"
#include "tests/platform/capture/v4l2/V4l2Open.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QThread>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <memory>
#include <set>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

using capture::CaptureWindow;
using capture::VideoFormat;

constexpr const char* kDevice = "/dev/video0";

// A control set from a second process while this one holds the device, as a user would.
void control(const std::string& setting) {
    const std::string command = std::string("v4l2-ctl -d ") + kDevice + " -c " + setting;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The V4L2 path's pictures hold the bars within 12 levels.
void expectColourBars(const QImage& picture, int tolerance = 12) {
    ExpectColourBars(picture, tolerance);
}

class VividTest : public CapturePanelTest {
protected:
    static void SetUpTestSuite() {
        int error = 0;
        available = capture::testing::OpenV4l2Driver(0, 352, 288, &error) != nullptr;
    }
    void SetUp() override {
        if (!available)
            GTEST_SKIP() << "no V4L2 capture device at " << kDevice
                         << " (run this binary inside the vivid machine)";
        openPanel();
    }
    // Switches the device to YUYV 640x480 at 25 fps through the format dialog, so frames come
    // quickly and go through the explicit conversion path.
    void chooseYuyv640x480() { choose({V4L2_PIX_FMT_YUYV, 640, 480, {1, 25}}); }
    // Collects count frames as they arrive during preview.
    std::vector<QImage> previewFrames(int count) {
        std::vector<QImage> frames;
        EXPECT_EQ(send(WM_CAP_SET_PREVIEWRATE, 0), TRUE);
        EXPECT_EQ(send(WM_CAP_SET_PREVIEW, 1), TRUE);
        while (static_cast<int>(frames.size()) < count) {
            const auto shown = window->framesShown();
            if (!waitFor([&] { return window->framesShown() > shown; }, 5000)) {
                ADD_FAILURE() << "no frame within 5 s";
                break;
            }
            frames.push_back(window->picture().copy());
        }
        EXPECT_EQ(send(WM_CAP_SET_PREVIEW, 0), TRUE);
        return frames;
    }

    static inline bool available = false;
};

// Catches a wrong driver count (only one capture node here), a frame size not chosen as the
// smallest covering the 352x288 window (vivid: 640x360), and a wrongly read picture.
TEST_F(VividTest, ConnectNegotiatesAndGrabs) {
    EXPECT_EQ(send(WM_CAP_DRIVER_CONNECT, 1), FALSE);
    ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT, 0), TRUE);
    EXPECT_TRUE(window->picture().isNull());
    ASSERT_EQ(send(WM_CAP_GRAB_FRAME), TRUE);
    EXPECT_EQ(window->picture().size(), QSize(640, 360));
    expectColourBars(window->picture());
    EXPECT_FALSE(window->isPreviewing());

    const std::string path = "/tmp/vivid-grab.bmp";
    ASSERT_EQ(send(WM_CAP_FILE_SAVEDIB, 0, reinterpret_cast<LPARAM>(path.c_str())), TRUE);
    QImage saved(QString::fromStdString(path), "BMP");
    EXPECT_EQ(saved.convertToFormat(capture::kPictureFormat), window->picture());
    EXPECT_EQ(send(WM_CAP_DRIVER_DISCONNECT), TRUE);
    EXPECT_TRUE(window->picture().isNull());
}

// Catches a format list missing the device's formats, sizes or rates, a dialog that does not
// start on the current format, and a choice not applied (YUYV then needs our conversion).
TEST_F(VividTest, FormatDialogListsAndApplies) {
    ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT), TRUE);
    VideoFormat preselected;
    bool yuyv640x480At25 = false;
    std::set<std::uint32_t> fourccs;
    bool duplicate = false;
    capture::SetFormatDialogHook([&](capture::FormatDialog& dialog) {
        preselected = dialog.chosen();
        for (const auto& format : dialog.formats()) {
            duplicate |= !fourccs.insert(format.fourcc).second;
            if (format.fourcc != V4L2_PIX_FMT_YUYV)
                continue;
            for (const auto& size : format.sizes)
                if (size.width == 640 && size.height == 480)
                    for (const auto& interval : size.intervals)
                        yuyv640x480At25 |= interval == capture::FrameInterval{1, 25};
        }
        EXPECT_GT(dialog.formats().size(), 10u);
        // The rates fastest first, as on every camera: vivid lists them slowest first.
        auto* rates = dialog.findChild<QComboBox*>("frameRate");
        ASSERT_NE(rates, nullptr);
        EXPECT_GT(rates->count(), 1);
        for (int i = 1; i < rates->count(); ++i)
            EXPECT_GT(rates->itemText(i - 1).section(' ', 0, 0).toDouble(),
                      rates->itemText(i).section(' ', 0, 0).toDouble())
                << rates->itemText(i - 1).toStdString() << " before "
                << rates->itemText(i).toStdString();
        dialog.reject();
    });
    EXPECT_EQ(send(WM_CAP_DLG_VIDEOFORMAT), FALSE);
    EXPECT_TRUE(yuyv640x480At25);
    EXPECT_FALSE(duplicate);
    EXPECT_EQ(preselected.width, 640u);
    EXPECT_EQ(preselected.height, 360u);

    chooseYuyv640x480();
    ASSERT_EQ(send(WM_CAP_GRAB_FRAME), TRUE);
    EXPECT_EQ(window->picture().size(), QSize(640, 480));
    expectColourBars(window->picture(), 20);
}

// Catches frames not delivered while streaming, and a stream that does not follow the
// device: identical frames when nothing moves, different ones when the pattern moves.
TEST_F(VividTest, StreamingFollowsThePicture) {
    ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT), TRUE);
    chooseYuyv640x480();
    control("osd_text_mode=2");
    const auto still = previewFrames(4);
    ASSERT_EQ(still.size(), 4u);
    for (std::size_t i = 1; i < still.size(); ++i)
        EXPECT_EQ(still[i], still[0]) << "frame " << i;

    control("horizontal_movement=6");
    const auto moving = previewFrames(4);
    ASSERT_EQ(moving.size(), 4u);
    for (std::size_t i = 1; i < moving.size(); ++i)
        EXPECT_NE(moving[i], moving[i - 1]) << "frame " << i;
    control("horizontal_movement=3");
    control("osd_text_mode=0");
}

// Catches a device held by another window reported as connected.
TEST_F(VividTest, BusyDeviceDoesNotConnect) {
    ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT), TRUE);
    ASSERT_EQ(send(WM_CAP_SET_PREVIEW, 1), TRUE);
    const HWND second =
        capCreateCaptureWindowA("Second", WS_CHILD, 0, 0, 352, 288, WindowHandle(panel.get()), 1);
    EXPECT_EQ(SendMessage(second, WM_CAP_DRIVER_CONNECT, 0, 0), FALSE);
    EXPECT_EQ(send(WM_CAP_SET_PREVIEW, 0), TRUE);
}

// Catches a crash, a lost picture or a device left open when streaming fails for good, and
// a service that cannot connect again afterwards: a fatal stream error (EIO) tears down and
// waits for the camera, which stays listed; an unplug (vivid's disconnect control: ENODEV
// until the last handle is closed, then back, as a replugged camera) is connected again by
// itself, previewing. Unplug runs last: it changes the device.
TEST_F(VividTest, FatalStreamErrorThenUnplugWhileStreaming) {
    const auto preview = [&] {
        ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT), TRUE);
        ASSERT_EQ(send(WM_CAP_SET_PREVIEWRATE, 0), TRUE);
        ASSERT_EQ(send(WM_CAP_SET_PREVIEW, 1), TRUE);
        const auto shown = window->framesShown();
        ASSERT_TRUE(waitFor([&] { return window->framesShown() > shown + 1; }, 5000));
    };
    preview();
    control("inject_fatal_streaming_error=1");
    EXPECT_TRUE(waitFor([&] { return !window->isConnected(); }, 5000));
    EXPECT_FALSE(window->picture().isNull());
    EXPECT_TRUE(window->isWaitingForCamera());
    waitFor([] { return false; }, 1000);
    EXPECT_FALSE(window->isConnected()) << "a camera that failed was opened again at once";

    preview();
    control("disconnect=1");
    // Without the return the stream would end here: every call fails until the node is closed.
    const auto shown = window->framesShown();
    EXPECT_TRUE(waitFor([&] { return window->framesShown() > shown + 5; }, 10000))
        << "the camera did not come back by itself";
    EXPECT_TRUE(window->isPreviewing());
    EXPECT_EQ(send(WM_CAP_GRAB_FRAME), TRUE);
}

// Catches a failed buffer re-queue (vivid refuses one QBUF) freezing the preview for good
// while Preview still looks on.
TEST_F(VividTest, RefusedRequeueKeepsThePreviewGoing) {
    ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT), TRUE);
    chooseYuyv640x480();
    ASSERT_EQ(send(WM_CAP_SET_PREVIEWRATE, 0), TRUE);
    ASSERT_EQ(send(WM_CAP_SET_PREVIEW, 1), TRUE);
    ASSERT_TRUE(waitFor([&] { return window->framesShown() >= 3; }, 5000));
    control("inject_vidioc_qbuf_error=1");
    const auto before = window->framesShown();
    EXPECT_TRUE(waitFor([&] { return window->framesShown() >= before + 25; }, 8000))
        << "frames shown after the refused QBUF: " << window->framesShown() - before;
    EXPECT_TRUE(window->isPreviewing());
    EXPECT_EQ(send(WM_CAP_SET_PREVIEW, 0), TRUE);
}

// Catches a pixel format change that drops the chosen size and rate (vivid's first entries
// are 320x180 at 1 fps): from YUYV 640x480 at 25 fps, UYVY alone is chosen in the dialog.
TEST_F(VividTest, NewPixelFormatKeepsSizeAndRate) {
    ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT), TRUE);
    chooseYuyv640x480();
    capture::SetFormatDialogHook([](capture::FormatDialog& dialog) {
        const auto& formats = dialog.formats();
        for (std::size_t i = 0; i < formats.size(); ++i) {
            if (formats[i].fourcc == V4L2_PIX_FMT_UYVY)
                dialog.findChild<QComboBox*>("pixelFormat")->setCurrentIndex(static_cast<int>(i));
        }
        dialog.accept();
    });
    ASSERT_EQ(send(WM_CAP_DLG_VIDEOFORMAT), TRUE);
    EXPECT_EQ(peekFormatDialog().chosen, (VideoFormat{V4L2_PIX_FMT_UYVY, 640, 480, {1, 25}}));
}

// Catches one scene shown in other colours in another YUV order (black as 16 and 75 % white as
// 179 where YUYV gives 0 and 190): vivid's colour bars grabbed at 640x480 in every YUV order it
// offers must match its YUYV picture within two levels at the middle of each bar.
TEST_F(VividTest, EveryYuvOrderShowsTheYuyvPicture) {
    ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT), TRUE);
    const std::vector<capture::PixelFormatChoice> offered = peekFormatDialog().formats;
    chooseYuyv640x480();
    ASSERT_EQ(send(WM_CAP_GRAB_FRAME), TRUE);
    const QImage yuyv = window->picture().copy();
    ASSERT_EQ(yuyv.size(), QSize(640, 480));
    expectColourBars(yuyv, 5);
    const std::set<std::uint32_t> yuvOrders = {
        V4L2_PIX_FMT_YVYU,    V4L2_PIX_FMT_UYVY,   V4L2_PIX_FMT_VYUY,   V4L2_PIX_FMT_NV12,
        V4L2_PIX_FMT_NV21,    V4L2_PIX_FMT_NV16,   V4L2_PIX_FMT_NV61,   V4L2_PIX_FMT_NV24,
        V4L2_PIX_FMT_NV42,    V4L2_PIX_FMT_YUV420, V4L2_PIX_FMT_YVU420, V4L2_PIX_FMT_YUV422P,
        V4L2_PIX_FMT_YUV411P, V4L2_PIX_FMT_YUV410, V4L2_PIX_FMT_YVU410};
    std::set<std::uint32_t> compared;
    for (const auto& format : offered) {
        if (!yuvOrders.count(format.fourcc))
            continue;
        const std::string name = capture::FourccText(format.fourcc);
        choose({format.fourcc, 640, 480, {1, 25}});
        ASSERT_EQ(send(WM_CAP_GRAB_FRAME), TRUE) << name;
        const QImage picture = window->picture();
        ASSERT_EQ(picture.size(), yuyv.size()) << name;
        // Below vivid's text at the top.
        for (const int y : {240, 360, 470})
            for (int bar = 0; bar < 8; ++bar) {
                const int x = 640 * (2 * bar + 1) / 16;
                const QColor got = picture.pixelColor(x, y), want = yuyv.pixelColor(x, y);
                EXPECT_NEAR(got.red(), want.red(), 2) << name << " bar " << bar << " row " << y;
                EXPECT_NEAR(got.green(), want.green(), 2) << name << " bar " << bar << " row " << y;
                EXPECT_NEAR(got.blue(), want.blue(), 2) << name << " bar " << bar << " row " << y;
            }
        compared.insert(format.fourcc);
    }
    for (const std::uint32_t fourcc :
         {V4L2_PIX_FMT_YVYU, V4L2_PIX_FMT_YVU420, V4L2_PIX_FMT_NV21, V4L2_PIX_FMT_YUV422P})
        EXPECT_TRUE(compared.count(fourcc)) << capture::FourccText(fourcc) << " not offered";
    std::string names;
    for (const std::uint32_t fourcc : compared)
        names += capture::FourccText(fourcc) + " ";
    std::printf("compared with YUYV: %s\n", names.c_str());
}

// The walk through every format takes a guest of its own.
// The mean grey level of a picture, 0 ... 255.
double meanGrey(const QImage& picture) {
    double sum = 0;
    for (int y = 0; y < picture.height(); y += 4)
        for (int x = 0; x < picture.width(); x += 4)
            sum += qGray(picture.pixel(x, y));
    return sum / ((picture.height() + 3) / 4) / ((picture.width() + 3) / 4);
}

// Catches a control change that waits for OK before the camera (and the preview) sees it, and
// a Cancel that leaves the preview changed: vivid's brightness shows in its frames.
TEST_F(VividTest, ControlChangesShowInThePreviewWhileTheDialogIsOpen) {
    const testing_support::ScopedConfigHome config;
    ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT, 0), TRUE);
    ASSERT_EQ(send(WM_CAP_SET_PREVIEWRATE, 0), TRUE);
    ASSERT_EQ(send(WM_CAP_SET_PREVIEW, 1), TRUE);
    ASSERT_TRUE(waitForFrames(3));
    const double before = meanGrey(window->picture());
    double brightened = before;
    capture::SetFormatDialogHook([&](capture::FormatDialog& dialog) {
        EXPECT_TRUE(dialog.changeControl(V4L2_CID_BRIGHTNESS, 255));
        // Frames keep coming while the dialog is modal; the next ones are brighter.
        EXPECT_TRUE(waitForFrames(4));
        brightened = meanGrey(window->picture());
        dialog.reject();
    });
    EXPECT_EQ(send(WM_CAP_DLG_VIDEOFORMAT), FALSE);
    capture::SetFormatDialogHook({});
    ASSERT_TRUE(waitForFrames(4));
    const double after = meanGrey(window->picture());
    std::printf("mean grey: %.1f before, %.1f at brightness 255, %.1f after Cancel\n", before,
                brightened, after);
    EXPECT_GT(brightened, before + 30);
    EXPECT_NEAR(after, before, 5);
}

class VividFormatsTest : public VividTest {};

// Catches a format in the dialog that shows no picture, a wrong-sized one, or a frozen one:
// each offered format, at its smallest size and highest rate, previews a moving pattern.
TEST_F(VividFormatsTest, EveryOfferedFormatShowsAMovingPicture) {
    ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT), TRUE);
    const std::vector<capture::PixelFormatChoice> offered = peekFormatDialog().formats;
    ASSERT_GT(offered.size(), 20u);
    control("horizontal_movement=6");
    for (const auto& format : offered) {
        const std::string name = capture::FourccText(format.fourcc);
        EXPECT_NE(format.fourcc, V4L2_PIX_FMT_HSV24) << "HSV is left out";
        ASSERT_FALSE(format.sizes.empty()) << name;
        const auto& size = format.sizes.front();
        VideoFormat wanted{format.fourcc, size.width, size.height, {}};
        const int fastest = capture::NearestRate(size.intervals, {});
        if (fastest >= 0)
            wanted.interval = size.intervals[static_cast<std::size_t>(fastest)];
        capture::SetFormatDialogHook([&](capture::FormatDialog& dialog) {
            EXPECT_TRUE(dialog.select(wanted)) << name;
            dialog.accept();
        });
        ASSERT_EQ(send(WM_CAP_DLG_VIDEOFORMAT), TRUE) << name;
        const auto frames = previewFrames(3);
        ASSERT_EQ(frames.size(), 3u) << name;
        EXPECT_EQ(frames.back().size(), QSize(size.width, size.height)) << name;
        EXPECT_NE(frames[2], frames[1]) << name << ": the picture does not move";
        EXPECT_TRUE(window->isConnected()) << name;
    }
    control("horizontal_movement=3");
}

// Catches a metadata node (webcams have one beside their capture node) counted as a driver:
// here a first camera has /dev/video0 (capture) and /dev/video1 (metadata), a second camera
// /dev/video2, so driver 1 is /dev/video2.
TEST(VividMetadataTest, MetadataNodeIsNoDriver) {
    const int fd = ::open("/dev/video1", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    v4l2_capability caps = {};
    const bool meta = fd >= 0 && ::ioctl(fd, VIDIOC_QUERYCAP, &caps) == 0 &&
                      (caps.device_caps & V4L2_CAP_META_CAPTURE);
    if (fd >= 0)
        ::close(fd);
    if (!meta || ::access("/dev/video2", F_OK) != 0)
        GTEST_SKIP() << "needs vivid with n_devs=2 node_types=0x20001,0x1";
    QWidget panel;
    panel.resize(352, 288);
    const HWND hwnd = capCreateCaptureWindowA("Corvex", WS_CHILD | WS_VISIBLE, 0, 0, 352, 288,
                                              WindowHandle(&panel), 0);
    EXPECT_EQ(SendMessage(hwnd, WM_CAP_DRIVER_CONNECT, 1, 0), TRUE);
    EXPECT_EQ(SendMessage(hwnd, WM_CAP_GRAB_FRAME, 0, 0), TRUE);
    EXPECT_EQ(SendMessage(hwnd, WM_CAP_DRIVER_CONNECT, 2, 0), FALSE);
    EXPECT_EQ(SendMessage(hwnd, WM_CAP_DRIVER_CONNECT, 0, 0), TRUE);
}

} // namespace
