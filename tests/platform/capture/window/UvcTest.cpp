// The capture window against a real USB webcam: the kernel's uvcvideo driver on a UVC gadget
// in the vivid virtual machine (uvc-camera.sh), reached through V4L2 or through PipeWire as
// WEBCAM_DEMO_CAPTURE says. run_uvc.sh starts the camera and, for PipeWire, the session.
// The camera: YUYV 640x480 and 1280x720, MJPEG 640x480, 1280x720 and 1920x1080, each at 30,
// 15 and 10 fps, a pattern that moves every frame.
// SPDX-License-Identifier: MIT
#include "platform/capture/dialog/FormatDialog.h"
#include "platform/capture/window/CaptureService.h"
#include "platform/capture/window/CaptureWindow.h"
#include "tests/common/CapturePanelTest.h"
#include "tests/platform/capture/window/UvcPicture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QImage>
#include <QLoggingCategory>
#include <QObject>
#include <QString>
#include <QTimer>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

namespace {

using capture::CaptureWindow;
using capture::VideoFormat;
namespace fs = std::filesystem;

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The harness's output folder, where pictures that failed a check are left.
std::string outDir() {
    const std::string out = env("OUTDIR");
    return out.empty() ? "/tmp" : out;
}

// Runs a shell command; its standard output, and its exit status in *status.
std::string run(const std::string& command, int* status = nullptr) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::array<char, 4096> chunk;
        while (std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe))
            output.append(chunk.data(), n);
        const int rc = ::pclose(pipe);
        if (status)
            *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    } else if (status) {
        *status = -1;
    }
    return output;
}

std::string fourccText(std::uint32_t fourcc) {
    std::string text;
    for (int i = 0; i < 4; ++i)
        text += static_cast<char>((fourcc >> (8 * i)) & 0xff);
    return text;
}

std::string describe(const VideoFormat& format) {
    std::ostringstream text;
    text << fourccText(format.fourcc) << ' ' << format.width << 'x' << format.height << " at "
         << format.interval.numerator << '/' << format.interval.denominator << " s";
    return text.str();
}

std::string sizeText(QSize size) {
    return std::to_string(size.width()) + 'x' + std::to_string(size.height());
}

// uvc-camera.sh, and the camera's capture node as it names it now.
std::string tool() {
    return env("UVC_TOOL");
}
std::string node() {
    std::string name = run("'" + tool() + "' node 2>/dev/null");
    while (!name.empty() && (name.back() == '\n' || name.back() == ' '))
        name.pop_back();
    return name;
}

// What the device itself streams now, as the feeder on the gadget side last logged it:
// "stream on: YUYV 640x480 at 30.000 fps ...". Empty while it streams nothing.
std::string feederLog() {
    std::ifstream in(env("UVC_LOG"));
    return {std::istreambuf_iterator<char>(in), {}};
}
std::string deviceStream() {
    const std::string log = feederLog();
    const auto on = log.rfind("stream on: ");
    if (on == std::string::npos || log.find("stream off", on) != std::string::npos)
        return {};
    const auto start = on + 11;
    return log.substr(start, log.find(" fps", start) - start);
}
std::string expectedStream(const VideoFormat& format) {
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.3f",
                  double(format.interval.denominator) / format.interval.numerator);
    return fourccText(format.fourcc) + ' ' + std::to_string(format.width) + 'x' +
           std::to_string(format.height) + " at " + rate;
}

// The format the kernel driver holds for the capture node, read by v4l2-ctl: "YUYV 640x480".
std::string kernelFormat() {
    const std::string text = run("v4l2-ctl -d '" + node() + "' --get-fmt-video 2>&1");
    std::string fourcc, size;
    if (auto at = text.find("Pixel Format"); at != std::string::npos) {
        at = text.find('\'', at);
        if (at != std::string::npos)
            fourcc = text.substr(at + 1, 4);
    }
    if (auto at = text.find("Width/Height"); at != std::string::npos) {
        at = text.find(':', at);
        std::istringstream numbers(text.substr(at + 1));
        unsigned width = 0, height = 0;
        char slash = 0;
        numbers >> width >> slash >> height;
        size = std::to_string(width) + 'x' + std::to_string(height);
    }
    return fourcc + ' ' + size;
}

// The program's own log (its capture categories at debug), as the drivers tell what they set.
class LogCapture {
public:
    static void install() {
        QLoggingCategory::setFilterRules("capture.*.debug=true\ncapture.*.info=true");
        previous = qInstallMessageHandler(&LogCapture::handle);
    }
    static void clear() {
        std::lock_guard lock(mutex);
        lines.clear();
    }
    // The lines that contain text.
    static std::vector<std::string> with(const std::string& text) {
        std::lock_guard lock(mutex);
        std::vector<std::string> found;
        for (const auto& line : lines)
            if (line.find(text) != std::string::npos)
                found.push_back(line);
        return found;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        {
            std::lock_guard lock(mutex);
            lines.push_back(std::string(context.category ? context.category : "") + ": " +
                            text.toStdString());
        }
        if (previous)
            previous(type, context, text);
    }
    static inline std::mutex mutex;
    static inline std::vector<std::string> lines;
    static inline QtMessageHandler previous = nullptr;
};

// Every picture the capture window paints, judged as it is painted: a broken frame shown for
// one paint is caught, however quickly the next one replaces it.
class PaintWatch : public QObject {
public:
    explicit PaintWatch(CaptureWindow* window) : window_(window) {
        window_->installEventFilter(this);
    }
    ~PaintWatch() override { window_->removeEventFilter(this); }
    int painted = 0;
    int bad = 0;
    PictureVerdict worst;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::Paint || window_->shownPicture().isNull())
            return false;
        ++painted;
        const PictureVerdict verdict = JudgeUvcPicture(window_->shownPicture());
        if (verdict.bad()) {
            if (bad++ == 0)
                window_->shownPicture().save(QString::fromStdString(outDir() + "/bad-paint.png"));
            worst.torn = std::max(worst.torn, verdict.torn);
            worst.grey = std::max(worst.grey, verdict.grey);
        }
        return false;
    }

private:
    CaptureWindow* window_;
};

class UvcTest : public CapturePanelTest {
protected:
    static void SetUpTestSuite() {
        available = !tool().empty() && !node().empty();
        static const bool logging = (LogCapture::install(), true);
        (void)logging;
        // libv4l2 logs each format call with its pixel format: "  pixelformat: YUYV 640x480".
        if (env("WEBCAM_DEMO_CAPTURE") != "pipewire")
            ::setenv("LIBV4L2_LOG_FILENAME", libv4l2Log().c_str(), 1);
    }
    void SetUp() override {
        if (!available)
            GTEST_SKIP() << "no USB camera (run through run_uvc.sh inside the vivid machine)";
        LogCapture::clear();
        openPanel();
        paints = std::make_unique<PaintWatch>(window);
    }
    void TearDown() override {
        paints.reset();
        CapturePanelTest::TearDown();
    }
    // Connect, waiting for the camera to be listed again after a restart or a replug (PipeWire
    // learns of it through udev and WirePlumber, a few seconds later).
    bool connect(int ms = 20000) {
        return waitFor([&] { return send(WM_CAP_DRIVER_CONNECT) == TRUE; }, ms);
    }
    // Previews until count more frames were shown; the pictures of the last two.
    std::vector<QImage> previewFrames(int count) {
        std::vector<QImage> frames;
        EXPECT_EQ(send(WM_CAP_SET_PREVIEWRATE, 0), TRUE);
        EXPECT_EQ(send(WM_CAP_SET_PREVIEW, 1), TRUE);
        for (int i = 0; i < count; ++i) {
            if (!waitForFrames(1, 15000)) {
                ADD_FAILURE() << "no frame within 15 s after " << i;
                break;
            }
            frames.push_back(window->shownPicture().copy());
        }
        return frames;
    }
    void expectNoBadPaint(const std::string& what) {
        EXPECT_GT(paints->painted, 0) << what;
        EXPECT_EQ(paints->bad, 0) << what << ": " << paints->bad << " of " << paints->painted
                                  << " paints torn or grey (worst: torn " << paints->worst.torn
                                  << ", grey " << paints->worst.grey << "; " << outDir()
                                  << "/bad-paint.png)";
    }
    // Saves the picture as a DIB and decodes it again.
    QImage savedDib(const std::string& name) {
        const std::string path = outDir() + "/" + name + ".bmp";
        EXPECT_EQ(send(WM_CAP_FILE_SAVEDIB, 0, reinterpret_cast<LPARAM>(path.c_str())), TRUE);
        return QImage(QString::fromStdString(path), "BMP");
    }

    static std::string libv4l2Log() { return outDir() + "/libv4l2.log"; }

    std::unique_ptr<PaintWatch> paints;
    static inline bool available = false;
};

// Catches a Connect that lets libv4l2 emulate RGB24 (the driver logs RGB3 as its format, and
// libv4lconvert converts every frame; the device streams YUYV either way) instead of taking the
// camera's own YUYV at the smallest size covering the 352x288 window, at its highest rate; and
// a dialog that does not start on the mode the device streams.
TEST_F(UvcTest, ConnectStreamsTheCamerasOwnFormat) {
    ASSERT_TRUE(connect());
    const VideoFormat own{V4L2_PIX_FMT_YUYV, 640, 480, {1, 30}};
    EXPECT_EQ(describe(peekFormatDialog().chosen), describe(own));
    const auto frames = previewFrames(10);
    ASSERT_EQ(frames.size(), 10u);
    EXPECT_EQ(deviceStream(), expectedStream(own));
    EXPECT_EQ(kernelFormat(), "YUYV 640x480");
    EXPECT_NE(frames[9], frames[8]) << "the picture does not move";
    expectNoBadPaint("after Connect");
    EXPECT_FALSE(LogCapture::with("YUYV 640x480").empty()) << "no driver said it set YUYV 640x480";
    for (const auto& line : LogCapture::with("RGB3"))
        ADD_FAILURE() << "emulated format: " << line;
    // Our own conversion scales the camera's YUYV to the window; libv4l2's RGB24 comes whole.
    EXPECT_EQ(sizeText(window->shownPicture().size()), "352x264");
    if (env("WEBCAM_DEMO_CAPTURE") != "pipewire") {
        std::ifstream in(libv4l2Log());
        int own = 0;
        for (std::string line; std::getline(in, line);) {
            own += line.starts_with("  pixelformat: YUYV 640x480");
            if (line.starts_with("  pixelformat: RGB3"))
                ADD_FAILURE() << "libv4l2 was asked for RGB24 (it converts every frame): " << line;
        }
        EXPECT_GT(own, 0) << "libv4l2's log (" << libv4l2Log() << ") shows no YUYV 640x480";
    }
}

// Catches a mode of the dialog that shows no picture, a frozen or a torn one, or one that the
// device does not stream itself (converted from another by libv4l2): each format, size and
// rate offered, chosen in turn while previewing.
TEST_F(UvcTest, EveryOfferedModePreviewsLive) {
    ASSERT_TRUE(connect());
    const auto offered = peekFormatDialog().formats;
    std::vector<VideoFormat> modes;
    for (const auto& format : offered)
        for (const auto& size : format.sizes)
            for (const auto& interval : size.intervals)
                modes.push_back({format.fourcc, size.width, size.height, interval});
    EXPECT_EQ(modes.size(), 15u) << "2 YUYV and 3 MJPEG sizes, 3 rates each";
    ASSERT_EQ(send(WM_CAP_SET_PREVIEWRATE, 0), TRUE);
    ASSERT_EQ(send(WM_CAP_SET_PREVIEW, 1), TRUE);
    for (const auto& mode : modes) {
        const std::string name = describe(mode);
        choose(mode);
        ASSERT_TRUE(window->isPreviewing()) << name;
        // The first frames after a change may still be of the old mode.
        ASSERT_TRUE(waitForFrames(3, 20000)) << name;
        const QImage before = window->shownPicture().copy();
        ASSERT_TRUE(waitForFrames(1, 10000)) << name;
        EXPECT_NE(window->shownPicture(), before) << name << ": the picture does not move";
        EXPECT_EQ(deviceStream(), expectedStream(mode)) << name;
        EXPECT_EQ(sizeText(window->picture().size()), sizeText(QSize(mode.width, mode.height)))
            << name;
        expectNoBadPaint(name);
    }
}

// Grab and Save DIB at the camera's full size, in a YUYV and an MJPEG mode; shown: the picture
// the window holds while previewing in the 352x288 panel (YUYV scaled to fit before it converts,
// MJPEG decoded at the smallest of 1/8, 2/8 and 4/8 of its size that covers the fitted picture).
struct GrabCase {
    VideoFormat mode;
    const char* shown;
};

class UvcGrabTest : public UvcTest, public ::testing::WithParamInterface<GrabCase> {};

// Catches a grabbed picture or a saved DIB at the window's size instead of the camera's, a DIB
// that does not decode, a broken picture in either, and a 1920x1080 MJPEG camera decoded whole
// for the small window (6.4 ms a frame against 4.1 ms at 2/8).
TEST_P(UvcGrabTest, GrabAndSaveDibAtTheCamerasSize) {
    const VideoFormat mode = GetParam().mode;
    ASSERT_TRUE(connect());
    choose(mode);
    ASSERT_EQ(send(WM_CAP_GRAB_FRAME), TRUE);
    const std::string full = sizeText(QSize(mode.width, mode.height));
    EXPECT_EQ(sizeText(window->picture().size()), full);
    EXPECT_FALSE(JudgeUvcPicture(window->picture()).bad());
    const QImage saved = savedDib("grab-" + fourccText(mode.fourcc) + std::to_string(mode.width));
    ASSERT_FALSE(saved.isNull()) << "the DIB does not decode";
    EXPECT_EQ(sizeText(saved.size()), full);
    EXPECT_EQ(saved.convertToFormat(QImage::Format_RGB32),
              window->picture().convertToFormat(QImage::Format_RGB32));
    EXPECT_FALSE(JudgeUvcPicture(saved).bad());

    // While previewing, the DIB is still the camera's whole frame.
    previewFrames(3);
    EXPECT_EQ(sizeText(window->shownPicture().size()), GetParam().shown);
    const QImage live = savedDib("live-" + fourccText(mode.fourcc) + std::to_string(mode.width));
    EXPECT_EQ(sizeText(live.size()), full);
    EXPECT_FALSE(JudgeUvcPicture(live).bad());
    expectNoBadPaint(describe(mode));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, UvcGrabTest,
    ::testing::Values(GrabCase{{V4L2_PIX_FMT_YUYV, 640, 480, {1, 30}}, "352x264"},
                      GrabCase{{V4L2_PIX_FMT_YUYV, 1280, 720, {1, 10}}, "352x198"},
                      GrabCase{{V4L2_PIX_FMT_MJPEG, 1920, 1080, {1, 30}}, "480x270"}),
    [](const auto& info) {
        return fourccText(info.param.mode.fourcc) + std::to_string(info.param.mode.width);
    });

// The camera unplugged from the USB bus (uvc-camera.sh unplug) and plugged back.
enum class Unplugged { WhilePreviewing, WhileIdle, WithTheDialogOpen };

const char* UnpluggedName(Unplugged how) {
    switch (how) {
    case Unplugged::WhilePreviewing:
        return "WhilePreviewing";
    case Unplugged::WhileIdle:
        return "WhileIdle";
    default:
        return "WithTheDialogOpen";
    }
}

class UvcReplugTest : public UvcTest {
protected:
    void TearDown() override {
        run("'" + tool() + "' replug >/dev/null 2>&1"); // for the next case, whatever happened
        UvcTest::TearDown();
    }
    // Unplugs in the background while the event loop runs, as a user pulls the cable; true
    // once the node is gone.
    bool unplug() {
        const std::string done = outDir() + "/unplug.done";
        fs::remove(done);
        run("('" + tool() + "' unplug >>'" + outDir() + "/unplug.log' 2>&1; touch '" + done +
            "') &");
        return waitFor([&] { return fs::exists(done); }, 20000) && node().empty();
    }
    // Seconds from the replug's start to the node being back, and to the first picture the
    // window showed after it (0: none within 30 s).
    struct ReturnTimes {
        double node = 0;
        double picture = 0;
    };
    ReturnTimes replugAndWaitForAPicture() {
        const std::string done = outDir() + "/replug.done";
        fs::remove(done);
        const auto shown = window->framesShown();
        QElapsedTimer since;
        since.start();
        run("('" + tool() + "' replug >>'" + outDir() + "/replug.log' 2>&1; touch '" + done +
            "') &");
        ReturnTimes times;
        waitFor(
            [&] {
                if (times.node == 0 && fs::exists(done))
                    times.node = since.elapsed() / 1000.0;
                return window->isConnected() && window->framesShown() > shown;
            },
            30000);
        if (window->isConnected() && window->framesShown() > shown)
            times.picture = since.elapsed() / 1000.0;
        waitFor([&] { return fs::exists(done); }, 20000);
        if (times.node == 0 && fs::exists(done))
            times.node = since.elapsed() / 1000.0;
        return times;
    }
    // The figures, on the test's output and in $OUTDIR/return-times.txt.
    static void recordTimes(const std::string& what, const ReturnTimes& times) {
        char line[256];
        std::snprintf(line, sizeof line,
                      "%s, %s: replug to node %.2f s, replug to first picture %.2f s\n",
                      env("WEBCAM_DEMO_CAPTURE").c_str(), what.c_str(), times.node, times.picture);
        std::fputs(line, stdout);
        std::ofstream(outDir() + "/return-times.txt", std::ios::app) << line;
    }
};

class UvcUnplugTest : public UvcReplugTest, public ::testing::WithParamInterface<Unplugged> {};

// Catches a crash or a hang when the camera goes, a window that still claims to be connected
// or previewing, a picture lost with the device, no notice of the loss, and a camera that does
// not come back by itself after the replug (previewing, as Preview was asked while it was gone).
TEST_P(UvcUnplugTest, TornDownPictureKeptConnectedAgainAfterReplug) {
    ASSERT_TRUE(connect());
    ASSERT_EQ(send(WM_CAP_GRAB_FRAME), TRUE);
    switch (GetParam()) {
    case Unplugged::WhilePreviewing:
        ASSERT_EQ(previewFrames(5).size(), 5u);
        ASSERT_TRUE(unplug());
        EXPECT_TRUE(waitFor([&] { return !window->isConnected(); }, 10000));
        break;
    case Unplugged::WhileIdle:
        ASSERT_TRUE(unplug());
        // Nothing runs while idle: the next action finds the camera gone, at once (V4L2) or
        // once the driver hears of the node's removal (PipeWire).
        send(WM_CAP_SET_PREVIEW, 1);
        EXPECT_TRUE(waitFor([&] { return !window->isConnected(); }, 10000));
        break;
    case Unplugged::WithTheDialogOpen: {
        ASSERT_EQ(previewFrames(3).size(), 3u);
        bool gone = false;
        capture::SetFormatDialogHook([&](capture::FormatDialog& dialog) {
            gone = unplug();
            EXPECT_TRUE(dialog.select({V4L2_PIX_FMT_MJPEG, 1280, 720, {1, 30}}));
            dialog.accept();
        });
        EXPECT_EQ(send(WM_CAP_DLG_VIDEOFORMAT), FALSE);
        capture::SetFormatDialogHook({});
        ASSERT_TRUE(gone);
        EXPECT_TRUE(waitFor([&] { return !window->isConnected(); }, 10000));
        break;
    }
    }
    EXPECT_FALSE(window->isConnected());
    EXPECT_FALSE(window->isPreviewing());
    EXPECT_TRUE(window->isWaitingForCamera());
    EXPECT_EQ(window->notice(), CaptureWindow::Notice::Waiting);
    EXPECT_EQ(window->accessibleDescription(), CaptureWindow::kWaitingText);
    EXPECT_FALSE(window->picture().isNull()) << "the last picture is gone";
    EXPECT_FALSE(JudgeUvcPicture(window->picture()).bad());
    EXPECT_EQ(send(WM_CAP_SET_PREVIEW, 1), TRUE) << "the Preview is kept for the return";
    EXPECT_EQ(send(WM_CAP_GRAB_FRAME), FALSE);
    EXPECT_FALSE(savedDib("unplugged").isNull()) << "Save DIB after the unplug";
    EXPECT_EQ(send(WM_CAP_DRIVER_CONNECT), FALSE) << "connected to a camera that is gone";
    EXPECT_TRUE(window->isWaitingForCamera()) << "a Connect that found nothing ended the waiting";

    // No click: connected again by itself, and previewing, as Preview was asked.
    const ReturnTimes times = replugAndWaitForAPicture();
    ASSERT_GT(times.picture, 0) << "no picture within 30 s of the replug, with no click";
    recordTimes(std::string("unplugged ") + UnpluggedName(GetParam()), times);
    EXPECT_EQ(window->notice(), CaptureWindow::Notice::None);
    EXPECT_TRUE(window->accessibleDescription().isEmpty());
    ASSERT_TRUE(waitForFrames(2, 15000));
    const QImage before = window->shownPicture().copy();
    ASSERT_TRUE(waitForFrames(1, 15000));
    EXPECT_NE(window->shownPicture(), before) << "the picture does not move after the replug";
    EXPECT_FALSE(LogCapture::with("camera back, connected again").empty());
    expectNoBadPaint("after the replug");
}

INSTANTIATE_TEST_SUITE_P(Cases, UvcUnplugTest,
                         ::testing::Values(Unplugged::WhilePreviewing, Unplugged::WhileIdle,
                                           Unplugged::WithTheDialogOpen),
                         [](const auto& info) { return std::string(UnpluggedName(info.param)); });

// The processor time this process has used, user and system.
double cpuSeconds() {
    rusage usage = {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The camera back in the mode it streamed, under its own node number or, with another camera
// (vivid) plugged in while it was away taking the first free number, under another one.
struct Return {
    const char* name;
    bool otherCameraTakesItsNode;
};

class UvcReturnTest : public UvcReplugTest, public ::testing::WithParamInterface<Return> {
protected:
    void TearDown() override {
        UvcReplugTest::TearDown();
        if (GetParam().otherCameraTakesItsNode) // PipeWire may hold vivid open for a moment
            waitFor(
                [] { return run("rmmod vivid 2>/dev/null; lsmod | grep -c '^vivid '") == "0\n"; },
                10000);
    }
};

// Catches a camera that comes back in the Connect rule's mode rather than the one it had, one
// not found by its identity under another node number, and another camera that comes while it
// is away taking the window.
TEST_P(UvcReturnTest, BackInItsModeUnderAnyNodeNumber) {
    const VideoFormat mode{V4L2_PIX_FMT_MJPEG, 1280, 720, {1, 15}};
    ASSERT_TRUE(connect());
    choose(mode);
    ASSERT_EQ(previewFrames(3).size(), 3u);
    const std::string nodeBefore = node();
    ASSERT_TRUE(unplug());
    ASSERT_TRUE(waitFor([&] { return !window->isConnected(); }, 10000));
    EXPECT_EQ(window->notice(), CaptureWindow::Notice::Waiting);
    // Waiting costs nothing while no event comes: no polling of the device folder or the
    // session. The tries after the loss end within about 3 s; then 3 s more are measured.
    waitFor([] { return false; }, 3500);
    // An event loop that sleeps until something happens (waitFor itself polls).
    QEventLoop idle;
    QTimer::singleShot(3000, &idle, &QEventLoop::quit);
    const double before = cpuSeconds();
    idle.exec();
    const double spent = cpuSeconds() - before;
    std::printf("%s, %s: %.3f s of processor time in 3 s of waiting\n",
                env("WEBCAM_DEMO_CAPTURE").c_str(), GetParam().name, spent);
    EXPECT_LT(spent, 0.1) << "the wait for the camera polls";
    if (GetParam().otherCameraTakesItsNode) {
        int status = -1;
        // The kernel package's own module, as uvc-camera.sh loads its modules.
        run("/sbin/modprobe -d \"${VIVID_STATE:-$HOME/.cache/vivid-harness}/cache/kpkg\" vivid "
            "node_types=0x1 num_inputs=1",
            &status);
        ASSERT_EQ(status, 0) << "vivid did not load";
        // Its node takes the lowest free number (the gadget's own output node went with the
        // unplug): the USB camera comes back under a higher one.
        ASSERT_TRUE(waitFor([] { return !run("ls /dev/video* 2>/dev/null").empty(); }, 10000))
            << "vivid made no node";
        waitFor([] { return false; }, 3000); // PipeWire lists it meanwhile
        EXPECT_FALSE(window->isConnected()) << "the other camera took the window";
        EXPECT_TRUE(window->isWaitingForCamera());
    }
    const ReturnTimes times = replugAndWaitForAPicture();
    ASSERT_GT(times.picture, 0) << "no picture within 30 s of the replug, with no click";
    recordTimes(GetParam().name, times);
    if (GetParam().otherCameraTakesItsNode) {
        EXPECT_NE(node(), nodeBefore) << "the camera came back under its old node number";
    }
    EXPECT_EQ(deviceStream(), expectedStream(mode)) << "not back in the mode it streamed";
    EXPECT_EQ(sizeText(window->picture().size()), "1280x720");
    EXPECT_FALSE(JudgeUvcPicture(window->picture()).bad());
    expectNoBadPaint(GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Cases, UvcReturnTest,
                         ::testing::Values(Return{"SameNode", false},
                                           Return{"AnotherNodeNumber", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Broken frames as a USB camera sends them. Each row restarts the camera with its fault.
struct Fault {
    const char* name;
    const char* feederOptions; // uvc-feeder: --short-every, --corrupt-every, --corrupt-kind
    int nodrop;                // uvcvideo nodrop=1: damaged frames delivered flagged, not dropped
    int isoDropEvery;          // every Nth USB packet lost on the bus (0: none)
    std::uint32_t fourcc;      // chosen in the dialog, 640x480 at 30 fps
    bool everyFrame;           // every frame broken: the camera must stop like an unplug
};

class UvcFaultTest : public UvcTest, public ::testing::WithParamInterface<Fault> {
protected:
    void SetUp() override {
        if (!available)
            GTEST_SKIP() << "no USB camera (run through run_uvc.sh inside the vivid machine)";
        const Fault& fault = GetParam();
        // A camera streaming broken frames must not be restarted (the patched dummy_hcd can
        // oops): wait until nobody streams it; PipeWire suspends an idle camera after a while.
        ASSERT_TRUE(waitFor([] { return deviceStream().empty(); }, 30000))
            << "the camera still streams " << deviceStream();
        setParameter("uvcvideo", "nodrop", fault.nodrop);
        setParameter("dummy_hcd", "iso_drop_every", 0);
        int status = -1;
        run("'" + tool() + "' restart " + fault.feederOptions + " >/dev/null 2>&1", &status);
        ASSERT_EQ(status, 0) << "uvc-camera.sh restart " << fault.feederOptions;
        setParameter("dummy_hcd", "iso_drop_every", fault.isoDropEvery);
        UvcTest::SetUp();
    }
    void TearDown() override {
        UvcTest::TearDown(); // the panel, and the driver with it
        setParameter("dummy_hcd", "iso_drop_every", 0);
    }
    static void setParameter(const char* module, const char* name, int value) {
        std::ofstream(std::string("/sys/module/") + module + "/parameters/" + name) << value;
    }
};

// Catches a broken frame shown (an older frame's rows below the cut, libjpeg's grey fill, a
// flagged buffer painted), a camera with occasional bad frames torn down or frozen, a camera
// whose every frame fails kept connected as if live, and a broken picture in Grab or Save DIB.
TEST_P(UvcFaultTest, BrokenFramesAreDroppedAndThePictureStays) {
    const Fault& fault = GetParam();
    ASSERT_TRUE(connect());
    choose({fault.fourcc, 640, 480, {1, 30}});
    ASSERT_EQ(send(WM_CAP_SET_PREVIEWRATE, 0), TRUE);
    ASSERT_EQ(send(WM_CAP_SET_PREVIEW, 1), TRUE);
    if (fault.everyFrame) {
        // Generous: on a loaded machine a mode change that never sees a good frame retries,
        // and a daemon slow to answer is waited for, before the camera counts as lost.
        EXPECT_TRUE(waitFor([&] { return !window->isConnected(); }, 30000))
            << "still connected after 30 s of broken frames; " << window->framesShown()
            << " frames shown";
        // Still there, so no event brings it back: it stays awaited, with no preview.
        EXPECT_TRUE(window->isWaitingForCamera());
        EXPECT_EQ(window->notice(), CaptureWindow::Notice::Waiting);
        waitFor([] { return false; }, 2000);
        EXPECT_FALSE(window->isConnected()) << "a camera whose every frame fails was reopened";
        EXPECT_EQ(paints->bad, 0) << "broken frames painted";
        return;
    }
    ASSERT_TRUE(waitForFrames(1, 15000));
    const auto shown = window->framesShown();
    waitFor([] { return false; }, 5000); // five seconds of preview
    EXPECT_TRUE(window->isConnected()) << "occasional bad frames ended the stream";
    EXPECT_TRUE(window->isPreviewing());
    EXPECT_GE(window->framesShown() - shown, 40u) << "the preview stalled";
    expectNoBadPaint(fault.name);
    const QImage live = savedDib(std::string("fault-") + fault.name);
    EXPECT_EQ(sizeText(live.size()), "640x480");
    EXPECT_FALSE(JudgeUvcPicture(live).bad()) << "Save DIB wrote a broken frame";
    EXPECT_EQ(send(WM_CAP_SET_PREVIEW, 0), TRUE);
    for (int i = 0; i < 8; ++i) { // one grab in four meets a broken frame
        ASSERT_EQ(send(WM_CAP_GRAB_FRAME), TRUE) << "grab " << i;
        EXPECT_FALSE(JudgeUvcPicture(window->picture()).bad()) << "grab " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, UvcFaultTest,
    ::testing::Values(
        Fault{"ShortYuyvDropped", "--short-every 4", 0, 0, V4L2_PIX_FMT_YUYV, false},
        Fault{"ShortYuyvFlagged", "--short-every 4", 1, 0, V4L2_PIX_FMT_YUYV, false},
        Fault{"LostPacketsDropped", "", 0, 1000, V4L2_PIX_FMT_YUYV, false},
        Fault{"LostPacketsFlagged", "", 1, 1000, V4L2_PIX_FMT_YUYV, false},
        Fault{"ShortMjpeg", "--short-every 4", 0, 0, V4L2_PIX_FMT_MJPEG, false},
        Fault{"CorruptMjpegData", "--corrupt-every 4 --corrupt-kind data", 0, 0, V4L2_PIX_FMT_MJPEG,
              false},
        Fault{"CorruptMjpegHeader", "--corrupt-every 4 --corrupt-kind header", 0, 0,
              V4L2_PIX_FMT_MJPEG, false},
        Fault{"EveryMjpegFrameShort", "--short-every 1", 0, 0, V4L2_PIX_FMT_MJPEG, true},
        Fault{"EveryYuyvFrameFlagged", "--short-every 1", 1, 0, V4L2_PIX_FMT_YUYV, true}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
