// The PipeWire driver against a real camera node: vivid behind PipeWire and WirePlumber, run
// inside the vivid virtual machine after pipewire-session.sh.
// SPDX-License-Identifier: MIT
#include "CapturePanelTest.h"
#include "platform/capture/CameraBackend.h"
#include "platform/capture/CaptureService.h"
#include "platform/capture/CaptureWindow.h"
#include "platform/capture/FormatDialog.h"
#include "platform/capture/FramePath.h"
#include "platform/capture/FrameSizes.h"
#include "platform/capture/PipeWireBackend.h"
#include "platform/capture/PipeWireConnection.h"
#include "platform/capture/V4l2Backend.h"

#include <QElapsedTimer>
#include <QImage>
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
    EXPECT_EQ(cameras[0].label, "vivid (V4L2)");
    EXPECT_EQ(send(WM_CAP_DRIVER_CONNECT, 1), FALSE);
    ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT, 0), TRUE);
    ASSERT_EQ(send(WM_CAP_GRAB_FRAME), TRUE);
    EXPECT_EQ(window->picture().size(), QSize(640, 360));
    expectColourBars(window->picture());
    EXPECT_EQ(send(WM_CAP_DRIVER_DISCONNECT), TRUE);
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
        EXPECT_EQ(backend->open({serial, "nothing"}, 352, 288, &error), nullptr) << serial;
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
// running in its mode (PipeWire cannot change the mode then): the choice is refused within a
// few seconds and the window stays connected with a working camera.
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
    EXPECT_LT(dialog.elapsed(), 8000) << "the dialog held the window";
    EXPECT_TRUE(window->isConnected());
    std::printf("format change beside another program: %s after %lld ms\n",
                applied == TRUE ? "applied" : "refused", static_cast<long long>(dialog.elapsed()));
    EXPECT_EQ(send(WM_CAP_GRAB_FRAME), TRUE);
    EXPECT_TRUE(waitFor([&] { return fs::exists(log + ".status"); }, 60000));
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
    QImage picture;
    const auto path = capture::FramePath::forDriver(*driver);
    ASSERT_NE(path, nullptr);
    QElapsedTimer waited;
    waited.start();
    // WEBCAM_TEST_SECOND_PROGRAM_SECONDS keeps it streaming that long at least.
    const char* hold = std::getenv("WEBCAM_TEST_SECOND_PROGRAM_SECONDS");
    const qint64 holdMs = hold ? std::atoi(hold) * 1000LL : 0;
    while ((frames < 5 || waited.elapsed() < holdMs) && waited.elapsed() < 20000 + holdMs) {
        pollfd ready = {driver->pollFd(), POLLIN, 0};
        if (::poll(&ready, 1, 500) <= 0)
            continue;
        const int rc = path->readLatest(*driver, {}, picture);
        ASSERT_TRUE(rc == 0 || rc == -EAGAIN) << std::strerror(-rc);
        frames += rc == 0;
    }
    EXPECT_GE(frames, 5);
    EXPECT_FALSE(picture.isNull());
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
    EXPECT_EQ(send(WM_CAP_SET_PREVIEW, 1), FALSE);
    ASSERT_EQ(shell("echo vivid.0 > /sys/bus/platform/drivers/vivid/bind"), 0);
    EXPECT_TRUE(waitFor([&] { return send(WM_CAP_DRIVER_CONNECT) == TRUE; }, 15000));
    EXPECT_EQ(send(WM_CAP_GRAB_FRAME), TRUE);
    expectColourBars(window->picture());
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
    // (runtime folder, bus, configuration) are this process's, so they find the same ones.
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
