// The PipeWire driver against a real camera node: vivid behind PipeWire and WirePlumber, run
// inside the vivid virtual machine after pipewire-session.sh.
// SPDX-License-Identifier: MIT
#include "platform/capture/dialog/FormatDialog.h"
#include "platform/capture/driver/CameraBackend.h"
#include "platform/capture/driver/FormatText.h"
#include "platform/capture/frames/FramePath.h"
#include "platform/capture/pipewire/PipeWireBackend.h"
#include "platform/capture/pipewire/PipeWireConnection.h"
#include "platform/capture/pipewire/PipeWireDriver.h"
#include "platform/capture/v4l2/V4l2Backend.h"
#include "platform/capture/window/CaptureService.h"
#include "platform/capture/window/CaptureWindow.h"
#include "tests/common/CapturePanelTest.h"
#include "tests/common/ConfigHome.h"
#include "tests/common/TempDir.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QKeyEvent>
#include <QSlider>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <memory>
#include <pipewire/pipewire.h>
#include <poll.h>
#include <set>
#include <spa/param/props.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using capture::CaptureWindow;
using capture::VideoFormat;
namespace fs = std::filesystem;

// Runs a shell command of the test (v4l2-ctl, gst-launch-1.0, sysfs writes); its exit status.
int shell(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void expectColourBars(const QImage& picture, int tolerance = 20) {
    ExpectColourBars(picture, tolerance);
}

// Descriptors of this process that are open on a /dev/video* node.
std::vector<std::string> videoNodesHeld() {
    std::vector<std::string> held;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(entry.path(), ec);
        if (!ec && target.string().starts_with("/dev/video"))
            held.push_back(target.string());
    }
    return held;
}

// vivid's node: /dev/video0, or the next number after an unbind and bind while PipeWire
// still held the old one.
std::string vividNode() {
    for (int i = 0; i < 8; ++i) {
        const std::string node = "/dev/video" + std::to_string(i);
        if (fs::exists(node))
            return node;
    }
    return "/dev/video0";
}

// A control set from a second process while the camera streams, as a user would.
int control(const std::string& setting) {
    return shell("v4l2-ctl -d " + vividNode() + " -c " + setting);
}

// Where a test leaves logs for a person to read: the harness's output folder when set.
std::string logDir() {
    const char* out = std::getenv("OUTDIR");
    return out && *out ? out : "/tmp";
}

double cpuSeconds() {
    rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The longest time the window's event loop did not run, as a _NET_WM_PING would see it: a timer
// that should fire every 5 ms, and the longest gap between its firings. A message handler that
// blocks shows as a gap as long as it blocked.
class AnswerProbe {
public:
    AnswerProbe() {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] { look(); });
        reset();
        timer_.start();
    }
    void reset() {
        longest_ = 0;
        since_.start();
    }
    // The longest gap since reset, the current one included.
    qint64 longestMs() {
        look();
        return longest_;
    }

private:
    void look() { longest_ = std::max(longest_, since_.restart()); }
    QTimer timer_;
    QElapsedTimer since_;
    qint64 longest_ = 0;
};

// The camera node's state as pw-cli tells it ("running", "idle", "suspended"); empty when it
// cannot tell.
std::string cameraNodeState() {
    const char* id = std::getenv("PW_CAMERA_ID");
    if (!id)
        return "";
    const std::string out = logDir() + "/pw-cli-info.txt";
    if (shell(std::string("pw-cli info ") + id + " > " + out + " 2>&1") != 0)
        return "";
    std::ifstream info(out);
    std::string line;
    while (std::getline(info, line)) {
        const auto at = line.find("state: \"");
        if (at != std::string::npos)
            return line.substr(at + 8, line.find('"', at + 8) - at - 8);
    }
    return "";
}

// Which session the runner started in the guest: "full" (PipeWire, WirePlumber and vivid as a
// camera node), "nocamera" (the daemon alone, so it lists no camera) or "none".
std::string session() {
    const char* value = std::getenv("PW_SESSION");
    return value ? value : "";
}

// A capture window on a panel, driven through the service's messages with the default driver
// factory, the way the program drives it.
class ServiceWindow {
public:
    ServiceWindow() {
        panel = std::make_unique<QWidget>();
        panel->resize(352, 288);
        hwnd = capCreateCaptureWindowA("Corvex", WS_CHILD | WS_VISIBLE, 0, 0, 352, 288,
                                       WindowHandle(panel.get()), 0);
        panel->show();
        window = panel->findChild<CaptureWindow*>();
    }
    LRESULT send(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
        return SendMessage(hwnd, message, wParam, lParam);
    }

    std::unique_ptr<QWidget> panel;
    HWND hwnd = 0;
    CaptureWindow* window = nullptr;
};

// Sets WEBCAM_DEMO_CAPTURE for one scope (nullptr: unset).
class ScopedCaptureVariable {
public:
    explicit ScopedCaptureVariable(const char* value) {
        if (value)
            setenv("WEBCAM_DEMO_CAPTURE", value, 1);
        else
            unsetenv("WEBCAM_DEMO_CAPTURE");
    }
    ~ScopedCaptureVariable() { unsetenv("WEBCAM_DEMO_CAPTURE"); }
};

// Connects driver 0 and tells which path it took: the V4L2 driver holds the camera's node
// open, the PipeWire driver does not. Empty when Connect failed.
std::string connectAndName(const char* forced) {
    const ScopedCaptureVariable variable(forced);
    ServiceWindow service;
    if (service.send(WM_CAP_DRIVER_CONNECT) != TRUE)
        return "";
    const bool grabbed = service.send(WM_CAP_GRAB_FRAME) == TRUE;
    const std::string path = videoNodesHeld().empty() ? "pipewire" : "v4l2";
    return grabbed ? path : path + " without a frame";
}

std::string describeSizes(const capture::PixelFormatChoice& format) {
    std::string text;
    for (const auto& size : format.sizes) {
        text += std::to_string(size.width) + "x" + std::to_string(size.height) + ":";
        for (const auto& interval : size.intervals)
            text += " " + std::to_string(interval.numerator) + "/" +
                    std::to_string(interval.denominator);
        text += "; ";
    }
    return text;
}

// Catches a PipeWire format list that differs from the V4L2 one for the same camera: sizes
// or rates missing, rates turned upside down, a format listed that V4L2 cannot show. PipeWire
// names fewer formats than V4L2 (it has no name for VYUY, say), so its list may be shorter.
// Runs first: once PipeWire has streamed the camera it holds the device for a while.
TEST(PipeWireFormatListTest, SameChoicesAsV4l2) {
    if (session() != "full")
        GTEST_SKIP() << "needs PW_SESSION=full";
    std::vector<capture::PixelFormatChoice> v4l2, pipewire;
    {
        auto backend = capture::MakeV4l2Backend();
        const auto cameras = backend->cameras();
        ASSERT_FALSE(cameras.empty());
        int error = 0;
        auto driver = backend->open(cameras[0], 352, 288, &error);
        ASSERT_NE(driver, nullptr) << std::strerror(-error);
        ASSERT_EQ(driver->enumerateFormats(v4l2), 0);
    }
    {
        auto backend = capture::MakePipeWireBackend();
        const auto cameras = backend->cameras();
        ASSERT_FALSE(cameras.empty());
        int error = 0;
        auto driver = backend->open(cameras[0], 352, 288, &error);
        ASSERT_NE(driver, nullptr) << std::strerror(-error);
        ASSERT_EQ(driver->enumerateFormats(pipewire), 0);
    }
    std::set<std::uint32_t> listed;
    for (const auto& format : pipewire) {
        listed.insert(format.fourcc);
        const auto same = std::find_if(v4l2.begin(), v4l2.end(),
                                       [&](const auto& f) { return f.fourcc == format.fourcc; });
        ASSERT_NE(same, v4l2.end()) << capture::FourccText(format.fourcc) << " not on V4L2";
        EXPECT_EQ(describeSizes(format), describeSizes(*same))
            << capture::FourccText(format.fourcc);
    }
    for (std::uint32_t fourcc : {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_UYVY, V4L2_PIX_FMT_RGB24,
                                 V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_YUV420})
        EXPECT_TRUE(listed.count(fourcc)) << capture::FourccText(fourcc) << " missing";
    std::string onlyV4l2;
    for (const auto& format : v4l2)
        if (!listed.count(format.fourcc))
            onlyV4l2 += " " + capture::FourccText(format.fourcc);
    std::printf("formats: %zu through PipeWire, %zu through V4L2; only on V4L2:%s\n",
                pipewire.size(), v4l2.size(), onlyV4l2.c_str());
}

struct ChoiceCase {
    const char* session;
    const char* forced;   // WEBCAM_DEMO_CAPTURE, nullptr when unset
    const char* expected; // the path Connect takes; "" when it must fail
};

// Catches the camera list not preferring a PipeWire session's cameras, one falling back to
// PipeWire's absence or emptiness wrongly (no daemon, or a daemon listing no camera, must give
// the V4L2 nodes), and the variable not forcing the path it names.
TEST(PipeWireChoiceTest, CameraListRule) {
    const ChoiceCase cases[] = {
        {"full", "v4l2", "v4l2"},         {"full", nullptr, "pipewire"},
        {"full", "pipewire", "pipewire"}, {"nocamera", nullptr, "v4l2"},
        {"nocamera", "pipewire", ""},     {"none", nullptr, "v4l2"},
        {"none", "pipewire", ""},         {"none", "v4l2", "v4l2"},
    };
    int ran = 0;
    for (const ChoiceCase& c : cases) {
        if (session() != c.session)
            continue;
        ++ran;
        std::string got = connectAndName(c.forced);
        // Once PipeWire has streamed the camera it holds the device (EBUSY for the V4L2
        // path) until it suspends the idle node, about 5 s later, as on a desktop.
        if (got.empty() && *c.expected && std::string(c.expected) == "v4l2")
            waitFor([&] { return !(got = connectAndName(c.forced)).empty(); }, 10000);
        EXPECT_EQ(got, c.expected)
            << "session " << c.session << ", WEBCAM_DEMO_CAPTURE=" << (c.forced ? c.forced : "");
    }
    if (ran == 0)
        GTEST_SKIP() << "needs PW_SESSION=full, nocamera or none (run_pipewire_vivid.sh)";
}

// Catches a camera list that waits for a daemon that is not there: with nothing listening the
// PipeWire backend must give up at once, not after a timeout.
TEST(PipeWireChoiceTest, NoDaemonAnswersAtOnce) {
    if (session() != "none")
        GTEST_SKIP() << "needs PW_SESSION=none";
    QElapsedTimer listed;
    listed.start();
    EXPECT_TRUE(capture::MakePipeWireBackend()->cameras().empty());
    EXPECT_LT(listed.elapsed(), 1000);
}

// Catches a stopped daemon taken for "no PipeWire": Connect would fall back to /dev/video0
// and hold the camera behind PipeWire's back. Connect fails instead, with a warning, and
// works again once the daemon runs.
TEST(PipeWireChoiceTest, StoppedDaemonFailsConnectWithoutTheV4l2Fallback) {
    const char* pid = std::getenv("PW_PID");
    if (session() != "full" || !pid)
        GTEST_SKIP() << "needs PW_SESSION=full and PW_PID";
    ASSERT_EQ(std::system(("kill -STOP " + std::string(pid)).c_str()), 0);
    QStringList warnings;
    static QStringList* sink = nullptr;
    sink = &warnings;
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType type, const QMessageLogContext& context, const QString& text) {
            if (type == QtWarningMsg && sink)
                *sink << QString::fromLatin1(context.category) + ": " + text;
        });
    std::string got = connectAndName(nullptr);
    const bool heldNode = !videoNodesHeld().empty();
    qInstallMessageHandler(previous);
    sink = nullptr;
    ASSERT_EQ(std::system(("kill -CONT " + std::string(pid)).c_str()), 0);
    EXPECT_EQ(got, "");
    EXPECT_FALSE(heldNode);
    EXPECT_TRUE(warnings.join('\n').contains("capture.drivers: Connect failed"))
        << warnings.join('\n').toStdString();
    // The daemon back: the camera through PipeWire again.
    EXPECT_TRUE(waitFor([&] { return (got = connectAndName(nullptr)) == "pipewire"; }, 10000))
        << got;
}

class PipeWireVividTest : public CapturePanelTest {
protected:
    void SetUp() override {
        if (session() != "full")
            GTEST_SKIP() << "needs the PipeWire session of the vivid machine (PW_SESSION=full)";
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

    std::unique_ptr<capture::CameraBackend> backend;
};

// Catches a camera list that is not the session's one node, a size not chosen as the smallest
// covering the 352x288 window (vivid: 640x360), and a picture read wrongly from the buffers.
TEST_F(PipeWireVividTest, ConnectAtTheCoveringSizeAndGrab) {
    const auto cameras = backend->cameras();
    ASSERT_EQ(cameras.size(), 1u);
    EXPECT_EQ(cameras[0].label, "vivid (V4L2) (/dev/video0)");
    EXPECT_EQ(send(WM_CAP_DRIVER_CONNECT, 1), FALSE);
    ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT, 0), TRUE);
    ASSERT_EQ(send(WM_CAP_GRAB_FRAME), TRUE);
    EXPECT_EQ(window->picture().size(), QSize(640, 360));
    expectColourBars(window->picture());
    EXPECT_EQ(send(WM_CAP_DRIVER_DISCONNECT), TRUE);
}

// vivid's node as it answers now: after the replug tests PipeWire may still hold the old node
// number, which then fails with ENODEV.
std::string answeringNode() {
    for (int i = 0; i < 8; ++i) {
        const std::string node = "/dev/video" + std::to_string(i);
        if (fs::exists(node) && shell("v4l2-ctl -d " + node + " -D >/dev/null 2>&1") == 0)
            return node;
    }
    return vividNode();
}

// vivid's brightness as v4l2-ctl reads it from the device; -1 when it cannot.
int deviceBrightness() {
    FILE* pipe = ::popen(("v4l2-ctl -d " + answeringNode() + " -C brightness").c_str(), "r");
    if (!pipe)
        return -1;
    int value = -1;
    if (std::fscanf(pipe, "brightness: %d", &value) != 1)
        value = -1;
    ::pclose(pipe);
    return value;
}

// Catches PipeWire controls missing from the dialog, a change that does not reach the camera
// while the dialog is open, a Cancel that leaves it, and an OK not remembered for the next
// Connect (the camera reset in between, as another program or a reboot would leave it).
TEST_F(PipeWireVividTest, PictureControlsReachTheCameraAndAreRemembered) {
    const testing_support::ScopedConfigHome config;
    const auto setBrightness = [](int value) {
        return shell("v4l2-ctl -d " + answeringNode() + " -c brightness=" + std::to_string(value));
    };
    ASSERT_EQ(setBrightness(128), 0);
    ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT), TRUE);
    ASSERT_EQ(send(WM_CAP_SET_PREVIEW, TRUE), TRUE);
    std::vector<std::string> names;
    int whileOpen = -1;
    capture::SetFormatDialogHook([&](capture::FormatDialog& dialog) {
        for (const auto& c : dialog.controls())
            names.push_back(c.name);
        EXPECT_TRUE(dialog.changeControl(SPA_PROP_brightness, 200));
        waitFor([&] { return (whileOpen = deviceBrightness()) == 200; }, 5000);
        dialog.reject();
    });
    EXPECT_EQ(send(WM_CAP_DLG_VIDEOFORMAT), FALSE);
    EXPECT_EQ(whileOpen, 200);
    int afterCancel = -1;
    EXPECT_TRUE(waitFor([&] { return (afterCancel = deviceBrightness()) == 128; }, 5000))
        << afterCancel;
    std::string all;
    for (const auto& name : names)
        all += name + "; ";
    std::printf("PipeWire controls: %s\n", all.c_str());
    EXPECT_NE(std::find(names.begin(), names.end(), "Brightness"), names.end()) << all;

    capture::SetFormatDialogHook([&](capture::FormatDialog& dialog) {
        EXPECT_TRUE(dialog.changeControl(SPA_PROP_brightness, 180));
        dialog.accept();
    });
    EXPECT_EQ(send(WM_CAP_DLG_VIDEOFORMAT), TRUE);
    capture::SetFormatDialogHook({});
    EXPECT_EQ(send(WM_CAP_DRIVER_DISCONNECT), TRUE);
    ASSERT_EQ(setBrightness(128), 0);
    ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT), TRUE);
    int remembered = -1;
    EXPECT_TRUE(waitFor([&] { return (remembered = deviceBrightness()) == 180; }, 5000))
        << remembered;
    EXPECT_TRUE(videoNodesHeld().empty());
    // The camera as the later tests expect it: the colour bars at their levels.
    EXPECT_EQ(send(WM_CAP_DRIVER_DISCONNECT), TRUE);
    EXPECT_EQ(setBrightness(128), 0);
}

// PipeWire links a stream whose target matches nothing to the default camera. Catches a driver
// that opens "some camera" for a serial that names no camera: a serial no object has, and the
// serial of a node that is no camera (the session's dummy driver node).
TEST_F(PipeWireVividTest, TargetThatMatchesNoCameraFails) {
    std::string notACamera;
    {
        int error = 0;
        auto pw = capture::PipeWireConnection::connect(2000, &error);
        ASSERT_NE(pw, nullptr) << std::strerror(-error);
        for (const auto& [id, global] : pw->globals())
            if (global.type == PW_TYPE_INTERFACE_Node &&
                global.prop(PW_KEY_MEDIA_CLASS) != "Video/Source")
                notACamera = global.prop(PW_KEY_OBJECT_SERIAL);
    }
    ASSERT_FALSE(notACamera.empty()) << "the session has no node besides the camera";
    for (const std::string& serial : {std::string("987654"), notACamera}) {
        int error = 0;
        EXPECT_EQ(backend->open({serial, "nothing", ""}, 352, 288, &error), nullptr) << serial;
        EXPECT_EQ(error, -ENODEV) << serial;
    }
}

// Catches a format list that is not the node's, a dialog not starting on the current mode, and
// a choice not applied in format, size and rate.
TEST_F(PipeWireVividTest, FormatDialogListsAndApplies) {
    ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT), TRUE);
    VideoFormat preselected;
    bool yuyv640x480At25 = false;
    std::size_t formats = 0;
    capture::SetFormatDialogHook([&](capture::FormatDialog& dialog) {
        preselected = dialog.chosen();
        formats = dialog.formats().size();
        for (const auto& format : dialog.formats()) {
            if (format.fourcc != V4L2_PIX_FMT_YUYV)
                continue;
            for (const auto& size : format.sizes)
                if (size.width == 640 && size.height == 480)
                    for (const auto& interval : size.intervals)
                        yuyv640x480At25 |= interval == capture::FrameInterval{1, 25};
        }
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
    EXPECT_GT(formats, 5u);
    EXPECT_EQ(preselected.width, 640u);
    EXPECT_EQ(preselected.height, 360u);

    choose({V4L2_PIX_FMT_YUYV, 640, 480, {1, 25}});
    ASSERT_EQ(send(WM_CAP_GRAB_FRAME), TRUE);
    EXPECT_EQ(window->picture().size(), QSize(640, 480));
    expectColourBars(window->picture());
    EXPECT_EQ(peekFormatDialog().chosen, (VideoFormat{V4L2_PIX_FMT_YUYV, 640, 480, {1, 25}}));
}

// A user connects, then previews a while later: by then the session manager has suspended the
// idle camera (after 5 s) and the link must be negotiated again. Catches a preview that stays
// black after the camera was suspended, and a format lost on the way.
TEST_F(PipeWireVividTest, PreviewAfterTheCameraWasSuspended) {
    ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT), TRUE);
    choose({V4L2_PIX_FMT_YUYV, 640, 480, {1, 25}});
    waitFor([] { return false; }, 8000);
    ASSERT_EQ(send(WM_CAP_SET_PREVIEWRATE, 0), TRUE);
    ASSERT_EQ(send(WM_CAP_SET_PREVIEW, 1), TRUE);
    ASSERT_TRUE(waitForFrames(3));
    EXPECT_EQ(window->picture().size(), QSize(640, 480));
    expectColourBars(window->picture());
    EXPECT_EQ(send(WM_CAP_SET_PREVIEW, 0), TRUE);
}

// Every format the dialog offers, tried as a hostile user would: each must give a picture of
// the chosen size with the colour bars in their places. Catches a fourcc mapped to the wrong
// SPA format (swapped red and blue, a wrong byte order, a wrong plane order) and a mode change
// that leaves the camera in the old mode.
TEST_F(PipeWireVividTest, EveryOfferedFormatShowsTheBars) {
    ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT), TRUE);
    const std::vector<capture::PixelFormatChoice> formats = peekFormatDialog().formats;
    ASSERT_FALSE(formats.empty());
    for (const auto& format : formats) {
        const std::string name = capture::FourccText(format.fourcc);
        ASSERT_FALSE(format.sizes.empty()) << name;
        // 640x360 where offered: small enough to be quick, wide enough for the bars.
        auto size = std::find_if(format.sizes.begin(), format.sizes.end(),
                                 [](const auto& s) { return s.width == 640 && s.height == 360; });
        if (size == format.sizes.end())
            size = format.sizes.begin();
        choose({format.fourcc, size->width, size->height, {}});
        ASSERT_EQ(send(WM_CAP_GRAB_FRAME), TRUE) << name;
        EXPECT_EQ(window->picture().size(),
                  QSize(static_cast<int>(size->width), static_cast<int>(size->height)))
            << name;
        // Grey formats show the bars' brightness only.
        if (format.fourcc == V4L2_PIX_FMT_GREY || format.fourcc == V4L2_PIX_FMT_Y16 ||
            format.fourcc == V4L2_PIX_FMT_Y16_BE)
            continue;
        SCOPED_TRACE(name);
        expectColourBars(window->picture(), 24);
    }
}

// Catches frames not delivered while previewing, a preview that does not follow a moving
// pattern, and a driver that opens the camera's /dev/video node itself.
TEST_F(PipeWireVividTest, PreviewFollowsAMovingPatternWithoutTheDeviceNode) {
    ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT), TRUE);
    choose({V4L2_PIX_FMT_YUYV, 640, 480, {1, 25}});
    ASSERT_EQ(control("horizontal_movement=6"), 0);
    ASSERT_EQ(send(WM_CAP_SET_PREVIEWRATE, 0), TRUE);
    ASSERT_EQ(send(WM_CAP_SET_PREVIEW, 1), TRUE);
    ASSERT_TRUE(waitForFrames(1));
    EXPECT_EQ(videoNodesHeld(), std::vector<std::string>());
    QImage previous = window->picture().copy();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(waitForFrames(1)) << "frame " << i;
        EXPECT_NE(window->picture(), previous) << "frame " << i;
        previous = window->picture().copy();
    }
    EXPECT_EQ(send(WM_CAP_SET_PREVIEW, 0), TRUE);
    control("horizontal_movement=3");
}

// Catches a camera treated as busy when a second program streams it, and a preview that stops
// while the other program runs. The other program is this binary again, in its own process
// with its own connection to the daemon (gst-launch-1.0 pipewiresrc of Debian 12 does not get
// past negotiation with this camera even alone).
TEST_F(PipeWireVividTest, SecondProgramWhilePreviewing) {
    ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT), TRUE);
    ASSERT_EQ(send(WM_CAP_SET_PREVIEWRATE, 0), TRUE);
    ASSERT_EQ(send(WM_CAP_SET_PREVIEW, 1), TRUE);
    ASSERT_TRUE(waitForFrames(2));
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string log = logDir() + "/pw-second-program.log";
    fs::remove(log + ".status");
    // In the background, so that this thread keeps the preview going meanwhile.
    ASSERT_EQ(shell("(WEBCAM_TEST_SECOND_PROGRAM=1 timeout 60 '" + self +
                    "' --gtest_filter='PipeWireSecondProgram.*' > " + log + " 2>&1; echo $? > " +
                    log + ".status) &"),
              0);
    EXPECT_TRUE(waitFor([&] { return fs::exists(log + ".status"); }, 60000));
    waitFor([] { return false; }, 100); // the status line is written after the file appears
    std::ifstream status(log + ".status");
    int code = -1;
    status >> code;
    EXPECT_EQ(code, 0) << "the second program failed; see " << log;
    EXPECT_TRUE(window->isPreviewing());
    EXPECT_TRUE(waitForFrames(2)) << "the preview stopped beside the second program";
    EXPECT_EQ(send(WM_CAP_SET_PREVIEW, 0), TRUE);
}

// Catches a format dialog that hangs the window while another program keeps the camera
// running in its mode: the choice is refused within a few seconds and the window stays
// connected with a working camera; and a mode changed under the other program (a renegotiation
// of the shared camera gives it frames of a mode it did not ask for, and it shows none).
TEST_F(PipeWireVividTest, FormatChangeWhileAnotherProgramStreams) {
    ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT), TRUE);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string log = logDir() + "/pw-holding-program.log";
    fs::remove(log + ".status");
    ASSERT_EQ(shell("(WEBCAM_TEST_SECOND_PROGRAM=1 WEBCAM_TEST_SECOND_PROGRAM_SECONDS=12 "
                    "timeout 60 '" +
                    self + "' --gtest_filter='PipeWireSecondProgram.*' > " + log +
                    " 2>&1; echo $? > " + log + ".status) &"),
              0);
    waitFor([] { return false; }, 3000); // the other program streams by now
    QElapsedTimer dialog;
    dialog.start();
    capture::SetFormatDialogHook([](capture::FormatDialog& d) {
        EXPECT_TRUE(d.select({V4L2_PIX_FMT_YUYV, 640, 480, {1, 25}}));
        d.accept();
    });
    const LRESULT applied = send(WM_CAP_DLG_VIDEOFORMAT);
    capture::SetFormatDialogHook({});
    const qint64 answered = dialog.elapsed();
    EXPECT_LT(answered, 8000) << "the dialog held the window";
    EXPECT_TRUE(window->isConnected());
    // The change may go on from the loop after the dialog answered: the camera ends in the new
    // mode or back in the one it had, still connected.
    const VideoFormat wanted{V4L2_PIX_FMT_YUYV, 640, 480, {1, 25}};
    waitFor([&] { return peekFormatDialog().chosen != wanted; }, 6000);
    EXPECT_TRUE(window->isConnected());
    std::printf("format change beside another program: the dialog answered %s after %lld ms; "
                "the camera is in %s\n",
                applied == TRUE ? "TRUE" : "FALSE", static_cast<long long>(answered),
                peekFormatDialog().chosen == wanted ? "the new mode" : "its previous mode");
    EXPECT_EQ(send(WM_CAP_GRAB_FRAME), TRUE);
    EXPECT_TRUE(waitFor([&] { return fs::exists(log + ".status"); }, 60000));
    waitFor([] { return false; }, 100); // the status line is written after the file appears
    std::ifstream status(log + ".status");
    int code = -1;
    status >> code;
    EXPECT_EQ(code, 0) << "the other program failed; see " << log;
}

// The second program of SecondProgramWhilePreviewing: camera 0 through the driver alone,
// streaming until it has five frames.
TEST(PipeWireSecondProgram, StreamsFiveFrames) {
    if (!std::getenv("WEBCAM_TEST_SECOND_PROGRAM") || session() != "full")
        GTEST_SKIP() << "run by PipeWireVividTest.SecondProgramWhilePreviewing";
    auto backend = capture::MakePipeWireBackend();
    const auto cameras = backend->cameras();
    ASSERT_FALSE(cameras.empty());
    int error = 0;
    auto driver = backend->open(cameras[0], 352, 288, &error);
    ASSERT_NE(driver, nullptr) << "open: " << std::strerror(-error);
    ASSERT_EQ(driver->startStreaming(), 0);
    int frames = 0;
    int lateFrames = 0;
    QImage picture;
    const auto path = capture::FramePath::forDriver(*driver);
    ASSERT_NE(path, nullptr);
    QElapsedTimer waited;
    waited.start();
    // WEBCAM_TEST_SECOND_PROGRAM_SECONDS keeps it streaming that long at least, and its frames
    // must keep coming in the second half of that time (while the first program acts).
    const char* hold = std::getenv("WEBCAM_TEST_SECOND_PROGRAM_SECONDS");
    const qint64 holdMs = hold ? std::atoi(hold) * 1000LL : 0;
    while ((frames < 5 || waited.elapsed() < holdMs) && waited.elapsed() < 20000 + holdMs) {
        pollfd ready = {driver->pollFd(), POLLIN, 0};
        if (::poll(&ready, 1, 500) <= 0)
            continue;
        const int rc = path->readLatest(*driver, {}, picture);
        ASSERT_TRUE(rc == 0 || rc == -EAGAIN) << std::strerror(-rc);
        frames += rc == 0;
        lateFrames += rc == 0 && waited.elapsed() > holdMs / 2;
    }
    EXPECT_GE(frames, 5);
    if (holdMs > 0) {
        EXPECT_GE(lateFrames, 5) << "the frames stopped while the other program acted";
    }
    EXPECT_FALSE(picture.isNull());
}

// Catches a preview off (or a Connect) that leaves the camera streaming for nobody: with the
// preview off the camera must not run, as on the V4L2 path.
TEST_F(PipeWireVividTest, PreviewOffStopsTheCamera) {
    if (cameraNodeState().empty())
        GTEST_SKIP() << "pw-cli cannot tell the camera node's state";
    ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT), TRUE);
    EXPECT_TRUE(waitFor([] { return cameraNodeState() != "running"; }, 5000))
        << "the camera runs after Connect alone";
    ASSERT_EQ(send(WM_CAP_SET_PREVIEWRATE, 0), TRUE);
    ASSERT_EQ(send(WM_CAP_SET_PREVIEW, 1), TRUE);
    ASSERT_TRUE(waitForFrames(3));
    EXPECT_EQ(cameraNodeState(), "running");
    ASSERT_EQ(send(WM_CAP_SET_PREVIEW, 0), TRUE);
    EXPECT_TRUE(waitFor([] { return cameraNodeState() != "running"; }, 5000))
        << "the camera runs with the preview off";
    ASSERT_EQ(send(WM_CAP_GRAB_FRAME), TRUE);
    EXPECT_TRUE(waitFor([] { return cameraNodeState() != "running"; }, 5000))
        << "the camera runs after a grab";
}

// Catches a buffer read and never given back (the preview freezes once the stream's buffers
// are all out) and a driver that holds more than the newest: several hundred frames through
// the driver, its buffers counted after each.
TEST_F(PipeWireVividTest, HundredsOfFramesWithTheBuffersBounded) {
    const auto cameras = backend->cameras();
    ASSERT_FALSE(cameras.empty());
    int error = 0;
    auto driver = backend->open(cameras[0], 352, 288, &error);
    ASSERT_NE(driver, nullptr) << std::strerror(-error);
    ASSERT_EQ(driver->setFormat({V4L2_PIX_FMT_YUYV, 320, 180, {1, 25}}), 0);
    ASSERT_EQ(driver->startStreaming(), 0);
    const auto path = capture::FramePath::forDriver(*driver);
    ASSERT_NE(path, nullptr);
    QImage picture;
    int frames = 0;
    long long mostOutstanding = 0;
    QElapsedTimer waited;
    waited.start();
    while (frames < 400 && waited.elapsed() < 60000) {
        pollfd ready = {driver->pollFd(), POLLIN, 0};
        if (::poll(&ready, 1, 500) <= 0)
            continue;
        const int rc = path->readLatest(*driver, {}, picture);
        ASSERT_TRUE(rc == 0 || rc == -EAGAIN) << std::strerror(-rc);
        frames += rc == 0;
        mostOutstanding = std::max(mostOutstanding, capture::PipeWireBuffersOutstanding(*driver));
    }
    std::printf("%d frames in %lld ms, at most %lld buffer(s) out\n", frames,
                static_cast<long long>(waited.elapsed()), mostOutstanding);
    EXPECT_EQ(frames, 400) << "the preview froze";
    EXPECT_LE(mostOutstanding, 1);
    EXPECT_GE(mostOutstanding, 0);
    driver->stopStreaming();
    EXPECT_EQ(capture::PipeWireBuffersOutstanding(*driver), 0);
}

// Stops (SIGSTOP) the daemon or the session manager now and lets it go on (SIGCONT) after
// seconds, from the background, so that a message that blocks cannot keep it stopped.
void stopFor(const char* pid, double seconds) {
    ASSERT_EQ(shell(std::string("kill -STOP ") + pid + " && (sleep " + std::to_string(seconds) +
                    "; kill -CONT " + pid + ") > /dev/null 2>&1 &"),
              0);
}

// The window while PipeWire stalls, measured by the probe. Catches a window that waits for a
// stopped daemon or session manager at Connect (it must fail within its bound and work once
// the daemon is back), during a format change (the change goes on once the daemon is back and
// the preview resumes in the new mode), and while previewing (the preview resumes, the camera
// stays connected). The figures are printed for the README.
TEST_F(PipeWireVividTest, WindowAnswersWhilePipeWireStalls) {
    const char* daemon = std::getenv("PW_PID");
    const char* manager = std::getenv("WP_PID");
    if (!daemon || !manager)
        GTEST_SKIP() << "needs PW_PID and WP_PID of the session";
    AnswerProbe probe;

    // The daemon stopped at Connect.
    stopFor(daemon, 3);
    probe.reset();
    const LRESULT connected = send(WM_CAP_DRIVER_CONNECT);
    waitFor([] { return false; }, 100);
    std::printf("daemon stopped at Connect: Connect %s, longest unanswered %lld ms\n",
                connected == TRUE ? "TRUE" : "FALSE", static_cast<long long>(probe.longestMs()));
    EXPECT_EQ(connected, FALSE);
    waitFor([] { return false; }, 3500);
    EXPECT_TRUE(waitFor([&] { return send(WM_CAP_DRIVER_CONNECT) == TRUE; }, 10000));
    send(WM_CAP_DRIVER_DISCONNECT);

    // The session manager stopped at Connect: the daemon answers, nothing links the stream.
    waitFor([] { return false; }, 500);
    stopFor(manager, 3);
    probe.reset();
    const LRESULT linked = send(WM_CAP_DRIVER_CONNECT);
    waitFor([] { return false; }, 100);
    std::printf("session manager stopped at Connect: Connect %s, longest unanswered %lld ms\n",
                linked == TRUE ? "TRUE" : "FALSE", static_cast<long long>(probe.longestMs()));
    EXPECT_EQ(linked, FALSE);
    waitFor([] { return false; }, 3500);

    // The daemon stopped during a format change, while the preview was on.
    ASSERT_TRUE(waitFor([&] { return send(WM_CAP_DRIVER_CONNECT) == TRUE; }, 10000));
    ASSERT_EQ(send(WM_CAP_SET_PREVIEWRATE, 0), TRUE);
    ASSERT_EQ(send(WM_CAP_SET_PREVIEW, 1), TRUE);
    ASSERT_TRUE(waitForFrames(2));
    // The dialog opened and cancelled, and the same change with the daemon running: what the
    // dialog itself costs, and the change beside it.
    probe.reset();
    peekFormatDialog();
    waitFor([] { return false; }, 100);
    std::printf("format dialog opened and cancelled: longest unanswered %lld ms\n",
                static_cast<long long>(probe.longestMs()));
    probe.reset();
    choose({V4L2_PIX_FMT_YUYV, 640, 360, {1, 25}});
    waitFor([] { return false; }, 100);
    std::printf("format change, daemon running: longest unanswered %lld ms\n",
                static_cast<long long>(probe.longestMs()));
    ASSERT_TRUE(waitForFrames(2));
    stopFor(daemon, 3);
    probe.reset();
    capture::SetFormatDialogHook([](capture::FormatDialog& dialog) {
        EXPECT_TRUE(dialog.select({V4L2_PIX_FMT_YUYV, 640, 480, {1, 25}}));
        dialog.accept();
    });
    const LRESULT changed = send(WM_CAP_DLG_VIDEOFORMAT);
    capture::SetFormatDialogHook({});
    waitFor([] { return false; }, 100);
    const qint64 atChange = probe.longestMs();
    const bool resumed = waitFor(
        [&] { return window->isConnected() && window->picture().size() == QSize(640, 480); },
        15000);
    std::printf("daemon stopped during a format change: dialog %s, longest unanswered %lld ms; "
                "after the daemon came back: %s\n",
                changed == TRUE ? "TRUE" : "FALSE", static_cast<long long>(atChange),
                resumed ? "preview resumed in the new mode"
                        : (window->isConnected() ? "connected, no new frame" : "torn down"));
    EXPECT_TRUE(resumed);
    EXPECT_TRUE(window->isPreviewing());
    EXPECT_TRUE(waitForFrames(3));

    // The daemon stopped while previewing, for longer than a silent stream may last.
    stopFor(daemon, 5);
    probe.reset();
    waitFor([] { return false; }, 5500);
    const qint64 whilePreviewing = probe.longestMs();
    const bool framesAgain = waitForFrames(3);
    std::printf("daemon stopped 5 s while previewing: longest unanswered %lld ms; after: %s\n",
                static_cast<long long>(whilePreviewing),
                framesAgain ? "preview resumed" : "no frames");
    EXPECT_TRUE(window->isConnected());
    EXPECT_TRUE(framesAgain);
    EXPECT_EQ(send(WM_CAP_SET_PREVIEW, 0), TRUE);
}

// The daemon stopped while previewing for a little longer than a silent stream may last, so that
// it goes on within a second of that bound. Catches its stop charged to the camera (a daemon
// that answers at once when it goes on, and the camera lost for the silence the stop caused):
// the preview must resume each time, the window answering throughout.
TEST_F(PipeWireVividTest, PreviewResumesAfterTheDaemonStopsJustPastTheBound) {
    const char* daemon = std::getenv("PW_PID");
    if (!daemon)
        GTEST_SKIP() << "needs PW_PID of the session";
    ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT), TRUE);
    ASSERT_EQ(send(WM_CAP_SET_PREVIEWRATE, 0), TRUE);
    ASSERT_EQ(send(WM_CAP_SET_PREVIEW, 1), TRUE);
    ASSERT_TRUE(waitForFrames(3));
    AnswerProbe probe;
    for (const double seconds : {3.3, 3.6, 3.9}) {
        stopFor(daemon, seconds);
        probe.reset();
        waitFor([] { return false; }, static_cast<int>(seconds * 1000) + 200);
        const qint64 longest = probe.longestMs();
        const bool resumed = waitForFrames(3) && window->isConnected();
        std::printf("daemon stopped %.1f s while previewing: longest unanswered %lld ms; "
                    "after: %s\n",
                    seconds, static_cast<long long>(longest),
                    resumed                 ? "preview resumed"
                    : window->isConnected() ? "connected, no frames"
                                            : "camera lost");
        EXPECT_TRUE(resumed) << seconds << " s";
        EXPECT_LT(longest, 1000) << seconds << " s";
        // Lost: connected again, so that each stop is measured on its own.
        if (!window->isConnected()) {
            ASSERT_TRUE(waitFor([&] { return send(WM_CAP_DRIVER_CONNECT) == TRUE; }, 10000));
            ASSERT_EQ(send(WM_CAP_SET_PREVIEW, 1), TRUE);
            ASSERT_TRUE(waitForFrames(3));
        }
    }
    EXPECT_EQ(send(WM_CAP_SET_PREVIEW, 0), TRUE);
}

// 20 steps of the brightness slider, typed ahead as a user's keys queue up, and then Escape,
// while the daemon is stopped. Catches a window that waits for the daemon's read-back at every
// step (0.5 s each, the whole program frozen meanwhile): it may wait one bound, then answers at
// once until the daemon answers again. The dialog must go at Escape, Escape's putting back
// reach the camera once the daemon goes on, and the preview resume.
TEST_F(PipeWireVividTest, SliderStepsWhileTheDaemonIsStoppedDoNotFreezeTheWindow) {
    const char* daemon = std::getenv("PW_PID");
    if (!daemon)
        GTEST_SKIP() << "needs PW_PID of the session";
    const testing_support::ScopedConfigHome config;
    ASSERT_EQ(shell("v4l2-ctl -d " + answeringNode() + " -c brightness=128"), 0);
    ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT), TRUE);
    ASSERT_EQ(send(WM_CAP_SET_PREVIEWRATE, 0), TRUE);
    ASSERT_EQ(send(WM_CAP_SET_PREVIEW, 1), TRUE);
    ASSERT_TRUE(waitForFrames(3));
    AnswerProbe probe;
    QElapsedTimer typed;
    qint64 stepsAt = -1;
    capture::SetFormatDialogHook([&](capture::FormatDialog& dialog) {
        const QString name =
            QStringLiteral("control_%1").arg(SPA_PROP_brightness, 8, 16, QLatin1Char('0'));
        auto* slider = dialog.findChild<QSlider*>(name);
        if (!slider) {
            ADD_FAILURE() << "no brightness slider";
            dialog.reject();
            return;
        }
        slider->setFocus();
        stopFor(daemon, 4);
        // The keys come a moment into the stop, all at once, as from a user who holds the key.
        QTimer::singleShot(200, slider, [&, slider] {
            probe.reset();
            typed.start();
            for (int i = 0; i < 20; ++i)
                QCoreApplication::postEvent(
                    slider, new QKeyEvent(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier));
            QCoreApplication::postEvent(
                &dialog, new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
            QTimer::singleShot(0, slider, [&] { stepsAt = typed.elapsed(); });
        });
    });
    const LRESULT result = send(WM_CAP_DLG_VIDEOFORMAT);
    const qint64 gone = typed.isValid() ? typed.elapsed() : -1;
    const qint64 longest = probe.longestMs();
    capture::SetFormatDialogHook({});
    EXPECT_EQ(result, FALSE);
    waitFor([] { return false; }, 4000);
    const bool resumed = waitForFrames(3) && window->isConnected();
    int brightness = -1;
    const bool putBack = waitFor([&] { return (brightness = deviceBrightness()) == 128; }, 5000);
    std::printf("20 slider steps and Escape while the daemon is stopped: steps done after %lld "
                "ms, dialog gone %lld ms after the keys, longest unanswered %lld ms; after: %s, "
                "brightness %d\n",
                static_cast<long long>(stepsAt), static_cast<long long>(gone),
                static_cast<long long>(longest),
                resumed                 ? "preview resumed"
                : window->isConnected() ? "connected, no frames"
                                        : "camera lost",
                brightness);
    EXPECT_GE(gone, 0);
    EXPECT_LT(gone, 1500) << "the dialog did not go at Escape";
    EXPECT_LT(longest, 1500);
    EXPECT_TRUE(resumed);
    EXPECT_TRUE(putBack) << brightness;
    EXPECT_EQ(send(WM_CAP_SET_PREVIEW, 0), TRUE);
}

// Catches a Connect that waits out a camera another program holds through V4L2 (PipeWire cannot
// start it) and then "succeeds" or fails without a word: it must fail, logged, within its bound,
// and work once the other program has let go.
TEST_F(PipeWireVividTest, ConnectToACameraHeldElsewhereFails) {
    if (cameraNodeState().empty())
        GTEST_SKIP() << "pw-cli cannot tell the camera node's state";
    // PipeWire lets go of the device once it suspends the idle camera.
    ASSERT_TRUE(waitFor([] { return cameraNodeState() == "suspended"; }, 15000));
    const std::string pidFile = logDir() + "/v4l2-ctl-holder.pid";
    ASSERT_EQ(shell("(v4l2-ctl -d " + vividNode() +
                    " --stream-mmap --stream-count=100000 > /dev/null 2>&1 & echo $! > " + pidFile +
                    ")"),
              0);
    waitFor([] { return false; }, 1000);
    AnswerProbe probe;
    const LRESULT connected = send(WM_CAP_DRIVER_CONNECT);
    waitFor([] { return false; }, 100);
    bool grabbed = connected == TRUE && send(WM_CAP_GRAB_FRAME) == TRUE;
    std::printf("camera held by another program: Connect %s, longest unanswered %lld ms\n",
                connected == TRUE ? "TRUE" : "FALSE", static_cast<long long>(probe.longestMs()));
    if (connected == TRUE) {
        EXPECT_TRUE(grabbed || waitFor([&] { return !window->isConnected(); }, 10000))
            << "connected to a camera that cannot start";
    }
    std::ifstream pid(pidFile);
    std::string holder;
    pid >> holder;
    ASSERT_FALSE(holder.empty());
    ASSERT_EQ(shell("kill " + holder), 0);
    send(WM_CAP_DRIVER_DISCONNECT);
    EXPECT_TRUE(waitFor([&] { return send(WM_CAP_DRIVER_CONNECT) == TRUE; }, 15000));
    EXPECT_EQ(send(WM_CAP_GRAB_FRAME), TRUE);
}

// Catches a driver that misses the camera going away (the picture must stay, the driver be
// torn down as on ENODEV), and one that cannot find the camera again as its new node.
TEST_F(PipeWireVividTest, UnplugWhilePreviewingThenReplug) {
    ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT), TRUE);
    ASSERT_EQ(send(WM_CAP_SET_PREVIEWRATE, 0), TRUE);
    ASSERT_EQ(send(WM_CAP_SET_PREVIEW, 1), TRUE);
    ASSERT_TRUE(waitForFrames(2));
    ASSERT_EQ(shell("echo vivid.0 > /sys/bus/platform/drivers/vivid/unbind"), 0);
    EXPECT_TRUE(waitFor([&] { return !window->isConnected(); }, 5000));
    EXPECT_FALSE(window->picture().isNull());
    EXPECT_TRUE(window->isWaitingForCamera());
    ASSERT_EQ(shell("echo vivid.0 > /sys/bus/platform/drivers/vivid/bind"), 0);
    // The new node is the same camera: connected again by itself, previewing.
    EXPECT_TRUE(waitFor([&] { return window->isConnected() && window->isPreviewing(); }, 15000));
    EXPECT_EQ(send(WM_CAP_GRAB_FRAME), TRUE);
    expectColourBars(window->picture());
}

// Catches a removed camera node that does not reach the driver while it is connected but not
// previewing: the window must tear down on its own (picture kept), and a Preview then start
// no stream that can never deliver (it is kept for the camera's return).
TEST_F(PipeWireVividTest, UnplugWhileConnectedButIdle) {
    ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT), TRUE);
    ASSERT_EQ(send(WM_CAP_GRAB_FRAME), TRUE);
    waitFor([] { return false; }, 1000);
    ASSERT_EQ(shell("echo vivid.0 > /sys/bus/platform/drivers/vivid/unbind"), 0);
    EXPECT_TRUE(waitFor([&] { return !window->isConnected(); }, 5000))
        << "the unplug did not reach the idle driver";
    EXPECT_FALSE(window->picture().isNull());
    EXPECT_EQ(send(WM_CAP_SET_PREVIEW, 1), TRUE);
    EXPECT_FALSE(window->isPreviewing());
    ASSERT_EQ(shell("echo vivid.0 > /sys/bus/platform/drivers/vivid/bind"), 0);
    EXPECT_TRUE(waitFor([&] { return send(WM_CAP_DRIVER_CONNECT) == TRUE; }, 15000));
    EXPECT_EQ(send(WM_CAP_GRAB_FRAME), TRUE);
}

// vivid's fatal streaming error: DQBUF fails with EIO and PipeWire keeps the node "running"
// with no frames. Catches a preview that freezes while looking live (the camera must be lost as
// an unplug is, picture kept), and a new Connect that "succeeds" and stays connected with no
// frames: it fails, or its silence is a loss, or its frames come.
TEST_F(PipeWireVividTest, FatalStreamingErrorIsALoss) {
    ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT), TRUE);
    ASSERT_EQ(send(WM_CAP_SET_PREVIEWRATE, 0), TRUE);
    ASSERT_EQ(send(WM_CAP_SET_PREVIEW, 1), TRUE);
    ASSERT_TRUE(waitForFrames(2));
    ASSERT_EQ(control("inject_fatal_streaming_error=1"), 0);
    EXPECT_TRUE(waitFor([&] { return !window->isConnected(); }, 10000))
        << "a stream with no frames looks live";
    EXPECT_FALSE(window->picture().isNull());
    const LRESULT again = send(WM_CAP_DRIVER_CONNECT);
    bool grabbed = false;
    if (again == TRUE) {
        grabbed = send(WM_CAP_GRAB_FRAME) == TRUE;
        if (!grabbed) {
            EXPECT_TRUE(waitFor([&] { return !window->isConnected(); }, 10000))
                << "connected to a camera that never delivers";
        }
    }
    std::printf("Connect after the fatal error: %s\n",
                again == FALSE ? "FALSE"
                : grabbed      ? "TRUE, and frames come"
                               : (window->isConnected() ? "TRUE, connected with no frames"
                                                        : "TRUE, then lost for its silence"));
    // PipeWire's node stays broken after the error: unplug and replug the camera for the tests
    // after this one.
    send(WM_CAP_DRIVER_DISCONNECT);
    ASSERT_EQ(shell("echo vivid.0 > /sys/bus/platform/drivers/vivid/unbind"), 0);
    ASSERT_EQ(shell("echo vivid.0 > /sys/bus/platform/drivers/vivid/bind"), 0);
    EXPECT_TRUE(waitFor([&] { return send(WM_CAP_DRIVER_CONNECT) == TRUE; }, 15000));
    EXPECT_EQ(send(WM_CAP_GRAB_FRAME), TRUE);
}

// Catches a driver that misses the daemon going away while it previews (the same teardown as
// an unplug: picture kept, no longer connected), and one that cannot connect to a new daemon.
TEST_F(PipeWireVividTest, DaemonGoneWhilePreviewingThenBack) {
    const char* daemon = std::getenv("PW_PID");
    const char* manager = std::getenv("WP_PID");
    if (!daemon || !manager)
        GTEST_SKIP() << "needs PW_PID and WP_PID of the session";
    ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT), TRUE);
    ASSERT_EQ(send(WM_CAP_SET_PREVIEWRATE, 0), TRUE);
    ASSERT_EQ(send(WM_CAP_SET_PREVIEW, 1), TRUE);
    ASSERT_TRUE(waitForFrames(2));
    ASSERT_EQ(shell(std::string("kill ") + manager + " " + daemon), 0);
    EXPECT_TRUE(waitFor([&] { return !window->isConnected(); }, 5000));
    EXPECT_FALSE(window->picture().isNull());
    // A new daemon and session manager, as a desktop restarts them; the session's variables
    // (runtime folder, bus, configuration) are this process's, so they find the same ones,
    // the configuration as the session set it (each test has a settings folder of its own).
    setenv("XDG_CONFIG_HOME", testing_support::FreshConfigHome::original().c_str(), 1);
    ASSERT_EQ(shell("(pipewire > " + logDir() +
                    "/pipewire-again.log 2>&1 &) && sleep 0.5 && "
                    "(wireplumber > " +
                    logDir() + "/wireplumber-again.log 2>&1 &)"),
              0);
    EXPECT_TRUE(waitFor([&] { return send(WM_CAP_DRIVER_CONNECT) == TRUE; }, 15000));
    EXPECT_EQ(send(WM_CAP_GRAB_FRAME), TRUE);
}

// vivid's disconnect control leaves PipeWire's node negotiated and streaming but silent.
// Catches a Grab that blocks past its bound and a preview that spins on a silent stream.
TEST_F(PipeWireVividTest, SilentStreamNeitherBlocksNorSpins) {
    ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT), TRUE);
    ASSERT_EQ(send(WM_CAP_SET_PREVIEWRATE, 0), TRUE);
    ASSERT_EQ(send(WM_CAP_SET_PREVIEW, 1), TRUE);
    ASSERT_TRUE(waitForFrames(2));
    ASSERT_EQ(control("disconnect=1"), 0);
    // Let frames already on their way arrive, then measure two quiet seconds.
    waitFor([] { return false; }, 1000);
    const auto shown = window->framesShown();
    const double before = cpuSeconds();
    waitFor([] { return false; }, 2000);
    const double spent = cpuSeconds() - before;
    EXPECT_EQ(window->framesShown(), shown);
    EXPECT_LT(spent, 0.5) << "the preview spins on a silent stream";
    EXPECT_EQ(send(WM_CAP_SET_PREVIEW, 0), TRUE);
    QElapsedTimer grab;
    grab.start();
    EXPECT_EQ(send(WM_CAP_GRAB_FRAME), FALSE);
    EXPECT_LT(grab.elapsed(), 11000) << "Grab blocked past its bound";
}

} // namespace

namespace {

// Two vivid cameras behind PipeWire (PW_SESSION=two): vivid-000 at /dev/video0, vivid-001 at
// /dev/video1, both the one platform device vivid.0.
class PipeWireTwoCamerasTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (session() != "two")
            GTEST_SKIP() << "needs PW_SESSION=two (two vivid cameras behind PipeWire)";
        setenv("WEBCAM_DEMO_CAPTURE", "pipewire", 1);
        std::size_t count = 0;
        ASSERT_TRUE(waitFor([&] { return (count = listed().size()) == 2; }, 10000))
            << "we listed " << count << " of the session's two cameras";
        config = std::make_unique<testing_support::ScopedConfigHome>();
    }
    void TearDown() override {
        unsetenv("WEBCAM_DEMO_CAPTURE");
        config.reset();
        capture::SetFormatDialogHook({});
    }
    static std::vector<capture::CameraInfo> listed() {
        return capture::MakePipeWireBackend()->cameras();
    }
    std::unique_ptr<testing_support::ScopedConfigHome> config;
};

// Catches cameras ordered by object.serial (or by node.name, which the session manager
// suffixes in the order the nodes appear): after a replug driver 0 would be the other camera.
TEST_F(PipeWireTwoCamerasTest, OrderAndIdentitySurviveAReplug) {
    const std::vector<capture::CameraInfo> before = listed();
    ASSERT_EQ(before.size(), 2u);
    EXPECT_EQ(before[0].id, "pipewire:platform:vivid-000|vivid");
    EXPECT_EQ(before[1].id, "pipewire:platform:vivid-001|vivid");
    ASSERT_EQ(shell("echo vivid.0 > /sys/bus/platform/drivers/vivid/unbind"), 0);
    ASSERT_TRUE(waitFor([&] { return listed().empty(); }, 10000));
    ASSERT_EQ(shell("echo vivid.0 > /sys/bus/platform/drivers/vivid/bind"), 0);
    std::vector<capture::CameraInfo> after;
    ASSERT_TRUE(waitFor([&] { return (after = listed()).size() == 2; }, 15000));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(after[i].id, before[i].id) << "driver " << i;
        EXPECT_NE(after[i].key, before[i].key) << "a replugged camera is a new node";
    }
    std::printf("serials before %s, %s; after %s, %s\n", before[0].key.c_str(),
                before[1].key.c_str(), after[0].key.c_str(), after[1].key.c_str());
}

// Catches a camera chosen in the dialog that the PipeWire path does not switch to, or does not
// open first at the next Connect. vivid-001 shows solid red, vivid-000 its colour bars.
TEST_F(PipeWireTwoCamerasTest, TheChosenCameraIsConnectedAndOpenedFirstNextTime) {
    ASSERT_EQ(shell("v4l2-ctl -d /dev/video1 -c test_pattern=7"), 0); // 100% red
    const std::vector<capture::CameraInfo> cameras = listed();
    ASSERT_EQ(cameras.size(), 2u);
    const auto grabbed = [](ServiceWindow& service) {
        EXPECT_EQ(service.send(WM_CAP_GRAB_FRAME), TRUE);
        return service.window->picture();
    };
    const auto isRed = [](const QImage& picture) {
        const QColor c = picture.pixelColor(picture.width() / 2, picture.height() * 3 / 4);
        return c.red() > 200 && c.green() < 40 && c.blue() < 40;
    };
    {
        ServiceWindow service;
        ASSERT_EQ(service.send(WM_CAP_DRIVER_CONNECT), TRUE);
        EXPECT_FALSE(isRed(grabbed(service)));
        capture::SetFormatDialogHook([&](capture::FormatDialog& dialog) {
            EXPECT_TRUE(dialog.selectCamera(cameras[1].id));
            dialog.accept();
        });
        EXPECT_EQ(service.send(WM_CAP_DLG_VIDEOFORMAT), TRUE);
        capture::SetFormatDialogHook({});
        EXPECT_TRUE(isRed(grabbed(service)));
    }
    ServiceWindow restarted;
    ASSERT_EQ(restarted.send(WM_CAP_DRIVER_CONNECT), TRUE);
    EXPECT_TRUE(isRed(grabbed(restarted)));
    EXPECT_TRUE(videoNodesHeld().empty());
}

struct UvcMode {
    std::uint32_t width, height;
};

class PipeWireUvcTest : public testing::TestWithParam<UvcMode> {};

// The USB webcam's MJPEG modes, chosen on the linked stream as the format dialog does, then
// previewed whole (no scaling, so a 1080p decode takes longer than a frame in the guest).
// Catches a compressed frame decoded from a buffer the daemon fills again meanwhile (torn
// frames on a clean camera: 5, 65 and about a third of the frames at 640x480, 1280x720 and
// 1920x1080 were "Bad message") and a preview that freezes after a run of them.
TEST_P(PipeWireUvcTest, EveryMjpegFrameOfACleanCameraDecodes) {
    if (session() != "uvc")
        GTEST_SKIP() << "needs the USB webcam behind PipeWire (PW_SESSION=uvc)";
    setenv("WEBCAM_DEMO_CAPTURE", "pipewire", 1);
    auto backend = capture::MakePipeWireBackend();
    ASSERT_TRUE(waitFor([&] { return !backend->cameras().empty(); }, 5000));
    const auto cameras = backend->cameras();
    int error = 0;
    auto driver = backend->open(cameras[0], 352, 288, &error);
    ASSERT_NE(driver, nullptr) << std::strerror(-error);
    const UvcMode mode = GetParam();
    ASSERT_EQ(driver->setFormat({V4L2_PIX_FMT_MJPEG, mode.width, mode.height, {1, 30}}), 0);
    ASSERT_EQ(driver->startStreaming(), 0);
    const auto path = capture::FramePath::forDriver(*driver);
    ASSERT_NE(path, nullptr);
    QImage picture;
    int shown = 0, bad = 0;
    QElapsedTimer waited;
    waited.start();
    while (shown < 90 && waited.elapsed() < 60000) {
        pollfd ready = {driver->pollFd(), POLLIN, 0};
        if (::poll(&ready, 1, 500) <= 0)
            continue;
        const int rc = path->readLatest(*driver, {}, picture);
        ASSERT_TRUE(rc == 0 || rc == -EAGAIN || rc == -EBADMSG) << std::strerror(-rc);
        shown += rc == 0;
        bad += rc == -EBADMSG;
    }
    std::printf("MJPEG %ux%u: %d frames shown, %d bad, in %lld ms\n", mode.width, mode.height,
                shown, bad, static_cast<long long>(waited.elapsed()));
    EXPECT_EQ(shown, 90) << "the preview froze";
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(picture.size(), QSize(static_cast<int>(mode.width), static_cast<int>(mode.height)));
    driver->stopStreaming();
    unsetenv("WEBCAM_DEMO_CAPTURE");
}

INSTANTIATE_TEST_SUITE_P(Modes, PipeWireUvcTest,
                         testing::Values(UvcMode{640, 480}, UvcMode{1280, 720},
                                         UvcMode{1920, 1080}),
                         [](const testing::TestParamInfo<UvcMode>& info) {
                             return std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height);
                         });

} // namespace
