// Tests of the capture service through its messages, with a synthetic driver behind it.
// SPDX-License-Identifier: MIT
#include "platform/capture/window/CaptureService.h"
#include "platform/capture/connect/DriverFactory.h"
#include "platform/capture/dialog/FormatDialog.h"
#include "platform/capture/window/CaptureWindow.h"
#include "platform/capture/window/DibFile.h"
#include "tests/common/QtWait.h"
#include "tests/common/SyntheticDriver.h"
#include "tests/common/TempDir.h"
#include "tests/watch/FailingClose.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QThread>
#include <QWidget>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using capture::CaptureWindow;
using capture::PixelFormatChoice;
using capture::VideoFormat;
using capture::testing::SyntheticDriver;
using capture::testing::SyntheticLog;
namespace fs = std::filesystem;

constexpr std::uint32_t kYuyv = 0x56595559;
constexpr std::uint32_t kMjpg = 0x47504A4D;

void pump(int ms = 0) {
    QElapsedTimer t;
    t.start();
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (ms)
            QThread::msleep(2);
    } while (t.elapsed() < ms);
}

QImage solid(QColor colour, int width = 64, int height = 48) {
    QImage image(width, height, capture::kPictureFormat);
    image.fill(colour);
    return image;
}

// Every pixel different, so a flipped, shifted or channel-swapped copy cannot pass.
QImage pattern(int width, int height) {
    QImage image(width, height, capture::kPictureFormat);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixelColor(x, y,
                                QColor((x * 37 + y * 11) & 0xFF, (x * 5 + y * 71) & 0xFF,
                                       (x * 13 + y * 29 + 100) & 0xFF));
    return image;
}

class PaintCounter : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        capture::SetDriverFactory([this](int index, int width, int height, int* error) {
            log.lastIndex = index;
            log.lastWidth = width;
            log.lastHeight = height;
            destroyedBeforeOpen = log.destroyed;
            std::unique_ptr<capture::CaptureDriver> none;
            if (openError) {
                *error = openError;
                return none;
            }
            auto made = std::make_unique<SyntheticDriver>(log);
            made->formats = formats;
            made->refillsHeldBuffers = refillsHeldBuffers;
            driver = made.get();
            return std::unique_ptr<capture::CaptureDriver>(std::move(made));
        });
        parent = std::make_unique<QWidget>();
        parent->resize(352, 288);
        parent->setAutoFillBackground(true);
        QPalette palette = parent->palette();
        palette.setColor(QPalette::Window, QColor(0xA0, 0xA0, 0xA0));
        parent->setPalette(palette);
        hwnd = capCreateCaptureWindowA("Corvex", WS_CHILD | WS_VISIBLE, 0, 0, 352, 288,
                                       WindowHandle(parent.get()), 0);
        parent->show();
        window = parent->findChild<CaptureWindow*>();
        scratch.emplace("capture-test");
        dir = scratch->path();
    }
    void TearDown() override {
        parent.reset();
        capture::SetDriverFactory({});
        capture::SetFormatDialogHook({});
        SetMessageObserver({});
        scratch.reset();
    }

    LRESULT send(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
        return SendMessage(hwnd, message, wParam, lParam);
    }
    LRESULT saveDib(const std::string& path) {
        return send(WM_CAP_FILE_SAVEDIB, 0, reinterpret_cast<LPARAM>(path.c_str()));
    }
    // Connects, sets the preview rate when one is given, starts the preview and waits until
    // its first frame is the picture.
    void previewShowing(const QImage& first, int rateMs = -1) {
        ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT), TRUE);
        if (rateMs >= 0) {
            ASSERT_EQ(send(WM_CAP_SET_PREVIEWRATE, static_cast<WPARAM>(rateMs)), TRUE);
        }
        ASSERT_EQ(send(WM_CAP_SET_PREVIEW, 1), TRUE);
        driver->push(first);
        ASSERT_TRUE(waitFor([&] { return window->picture() == first; }));
    }
    // Connects and shows frame as a grabbed still.
    void showStill(const QImage& frame) {
        ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT), TRUE);
        driver->push(frame);
        ASSERT_EQ(send(WM_CAP_GRAB_FRAME), TRUE);
    }
    std::set<std::string> filesInDir() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir))
            names.insert(entry.path().filename().string());
        return names;
    }
    QImage rendered() {
        QImage image(parent->size(), QImage::Format_RGB32);
        image.fill(Qt::magenta);
        parent->render(&image);
        return image.convertToFormat(capture::kPictureFormat);
    }

    SyntheticLog log;
    SyntheticDriver* driver = nullptr; // valid while connected
    int openError = 0;
    int destroyedBeforeOpen = -1;
    std::vector<PixelFormatChoice> formats;
    bool refillsHeldBuffers = false; // the drivers made hold frames as PipeWire's buffers do
    std::unique_ptr<QWidget> parent;
    HWND hwnd = 0;
    CaptureWindow* window = nullptr;
    std::optional<testing_support::TempDir> scratch;
    fs::path dir;
};

// Catches a window made for a parent that is not (or no longer) a live window.
TEST_F(ServiceTest, CreateNeedsLiveParent) {
    ASSERT_NE(hwnd, 0u);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->geometry(), QRect(0, 0, 352, 288));
    EXPECT_EQ(capCreateCaptureWindowA("x", WS_VISIBLE, 0, 0, 1, 1, 0, 0), 0u);
    EXPECT_EQ(capCreateCaptureWindowA("x", WS_VISIBLE, 0, 0, 1, 1, 0xDEAD, 0), 0u);
    auto gone = std::make_unique<QWidget>();
    const HWND goneHandle = WindowHandle(gone.get());
    gone.reset();
    EXPECT_EQ(capCreateCaptureWindowA("x", WS_VISIBLE, 0, 0, 1, 1, goneHandle, 0), 0u);
}

// Catches a capture window class without its own meta-object: findChild<CaptureWindow*>
// would then take any child widget, and a message could reach a plain widget's handle.
TEST(CaptureWindowType, FoundByItsTypeAmongOtherWidgets) {
    QWidget panel;
    auto* plain = new QWidget(&panel);
    const HWND plainHandle = WindowHandle(plain);
    const HWND hwnd =
        capCreateCaptureWindowA("Corvex", WS_CHILD, 0, 0, 352, 288, WindowHandle(&panel), 0);
    ASSERT_NE(hwnd, 0u);
    EXPECT_EQ(qobject_cast<CaptureWindow*>(plain), nullptr);
    auto* found = panel.findChild<CaptureWindow*>();
    ASSERT_NE(found, nullptr);
    EXPECT_NE(static_cast<QWidget*>(found), plain);
    EXPECT_EQ(SendMessage(plainHandle, WM_CAP_SET_PREVIEWRATE, 10, 0), 0);
    EXPECT_EQ(SendMessage(hwnd, WM_CAP_SET_PREVIEWRATE, 10, 0), TRUE);
}

// Catches a handle that changes for the same widget or is handed out again after its widget
// died (a message would then reach the wrong window).
TEST_F(ServiceTest, HandlesAreStableAndNeverReused) {
    EXPECT_EQ(WindowHandle(nullptr), 0u);
    EXPECT_EQ(WindowHandle(parent.get()), WindowHandle(parent.get()));
    std::set<HWND> seen{hwnd, WindowHandle(parent.get())};
    for (int i = 0; i < 20; ++i) {
        auto widget = std::make_unique<QWidget>(); // often reuses a freed address
        EXPECT_TRUE(seen.insert(WindowHandle(widget.get())).second);
    }
    // A live widget that is not a capture window takes no messages.
    EXPECT_EQ(SendMessage(WindowHandle(parent.get()), WM_CAP_DRIVER_CONNECT, 0, 0), 0);
    EXPECT_EQ(log.opened, 0);
}

// Catches a message to handle 0 doing anything, and an observer that misses it.
TEST_F(ServiceTest, MessageToNoWindowDoesNothing) {
    std::vector<std::pair<HWND, UINT>> seen;
    SetMessageObserver([&](HWND h, UINT m, WPARAM, LPARAM) { seen.emplace_back(h, m); });
    EXPECT_EQ(SendMessage(0, WM_CAP_DRIVER_CONNECT, 0, 0), 0);
    EXPECT_EQ(log.opened, 0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], std::make_pair(HWND{0}, WM_CAP_DRIVER_CONNECT));
}

// Catches a capture window that outlives its parent or keeps the device open after it.
TEST_F(ServiceTest, WindowGoesWithItsParent) {
    ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT), TRUE);
    ASSERT_EQ(send(WM_CAP_SET_PREVIEW, 1), TRUE);
    parent.reset();
    EXPECT_EQ(log.destroyed, 1);
    for (UINT message : {WM_CAP_DRIVER_CONNECT, WM_CAP_SET_PREVIEW, WM_CAP_GRAB_FRAME,
                         WM_CAP_DLG_VIDEOFORMAT, WM_CAP_FILE_SAVEDIB, WM_CAP_DRIVER_DISCONNECT}) {
        EXPECT_EQ(send(message, 1, 0), 0) << message;
    }
    EXPECT_EQ(log.opened, 1);
}

// Catches the index or the window size not reaching the driver, and a reconnect that opens
// the new driver before closing the old one (a real device would be busy).
TEST_F(ServiceTest, ConnectOpensTheIndexedDriverAndReconnectClosesFirst) {
    ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT, 0), TRUE);
    EXPECT_EQ(log.lastIndex, 0);
    EXPECT_EQ(log.lastWidth, 352);
    EXPECT_EQ(log.lastHeight, 288);
    driver->push(solid(Qt::red));
    ASSERT_EQ(send(WM_CAP_GRAB_FRAME), TRUE);
    ASSERT_FALSE(window->picture().isNull());

    ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT, 1), TRUE);
    EXPECT_EQ(log.lastIndex, 1);
    EXPECT_EQ(log.opened, 2);
    EXPECT_EQ(destroyedBeforeOpen, 1);
    EXPECT_TRUE(window->picture().isNull());
}

// Catches a failed open reported as success or leaving a half-connected window.
TEST_F(ServiceTest, FailedConnectIsFalseAndNothingElse) {
    for (int error : {-ENODEV, -EBUSY, -ENOENT}) {
        openError = error;
        EXPECT_EQ(send(WM_CAP_DRIVER_CONNECT), FALSE) << error;
        EXPECT_FALSE(window->isConnected());
        EXPECT_EQ(send(WM_CAP_SET_PREVIEW, 1), FALSE);
        EXPECT_EQ(send(WM_CAP_GRAB_FRAME), FALSE);
    }
}

// Catches frames that queue up instead of the newest replacing the picture.
TEST_F(ServiceTest, PreviewShowsTheLatestFrame) {
    EXPECT_EQ(send(WM_CAP_SET_PREVIEW, 1), FALSE); // not connected
    ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT), TRUE);
    ASSERT_EQ(send(WM_CAP_SET_PREVIEW, 1), TRUE);
    EXPECT_TRUE(driver->isStreaming());
    const QImage red = solid(Qt::red);
    driver->push(red);
    ASSERT_TRUE(waitFor([&] { return window->picture() == red; }));

    const auto shownBefore = window->framesShown();
    driver->push(solid(Qt::green));
    const QImage blue = solid(Qt::blue);
    driver->push(blue);
    ASSERT_TRUE(waitFor([&] { return window->picture() == blue; }));
    pump(50);
    EXPECT_EQ(window->framesShown(), shownBefore + 1);
}

// Catches preview off that leaves the stream running or drops the picture.
TEST_F(ServiceTest, PreviewOffStopsTheStreamAndKeepsThePicture) {
    const QImage red = solid(Qt::red);
    ASSERT_NO_FATAL_FAILURE(previewShowing(red));
    EXPECT_EQ(send(WM_CAP_SET_PREVIEW, 0), TRUE);
    EXPECT_FALSE(driver->isStreaming());
    driver->push(solid(Qt::green));
    pump(100);
    EXPECT_EQ(window->picture(), red);
}

// Catches a preview rate that does not limit repaints, or one that drops the picture.
TEST_F(ServiceTest, PreviewRateLimitsRepaints) {
    PaintCounter counter;
    window->installEventFilter(&counter);
    const QImage first = solid(Qt::red);
    ASSERT_NO_FATAL_FAILURE(previewShowing(first, 60000));
    pump(50); // the first frame is painted at once
    ASSERT_GT(counter.paints, 0);
    const int paints = counter.paints;
    const auto shown = window->framesShown();
    for (QColor colour : {Qt::green, Qt::blue, Qt::yellow}) {
        driver->push(solid(colour));
        pump(30);
    }
    EXPECT_EQ(counter.paints, paints);
    // Taken from the driver but held, not converted, until the next paint is due.
    EXPECT_EQ(window->framesShown(), shown);
    EXPECT_EQ(window->picture(), first);

    ASSERT_EQ(send(WM_CAP_SET_PREVIEWRATE, 0), TRUE);
    for (int i = 0; i < 3; ++i) {
        const int before = counter.paints;
        driver->push(solid(QColor(i * 60, 0, 0)));
        EXPECT_TRUE(waitFor([&] { return counter.paints > before; }));
    }
}

// Catches frames that come faster than the window paints all being converted (an MJPEG frame
// at 1920x1080 costs milliseconds), a held frame never shown, and an older one shown instead
// of the newest: only the newest is converted, when the paint is due.
TEST_F(ServiceTest, FramesFasterThanPaintsConvertOnlyTheShown) {
    const QImage first = solid(Qt::red);
    ASSERT_NO_FATAL_FAILURE(previewShowing(first, 300));
    const auto shown = window->framesShown();
    for (QColor colour : {Qt::green, Qt::blue, Qt::yellow}) {
        driver->push(solid(colour));
        pump(20);
    }
    EXPECT_EQ(window->framesShown(), shown);
    ASSERT_TRUE(waitFor([&] { return window->framesShown() > shown; }, 2000));
    EXPECT_EQ(window->framesShown(), shown + 1);
    EXPECT_EQ(window->picture(), solid(Qt::yellow));
}

// Catches a held frame never shown when taking it from the driver outlasted the time left
// until the next paint: its repaint timer was given a negative interval and never ran, so the
// picture froze until another frame came.
TEST_F(ServiceTest, HeldFrameShowsWhenTakingItOutlastsThePaintsTime) {
    ASSERT_NO_FATAL_FAILURE(previewShowing(solid(Qt::red), 100));
    driver->readDelayMs = 150; // well before the next paint is due, taken after it
    driver->push(solid(Qt::blue));
    EXPECT_TRUE(waitFor([&] { return window->picture() == solid(Qt::blue); }, 2000));
}

// Catches a grab that leaves preview running, or that does not show the grabbed frame.
TEST_F(ServiceTest, GrabShowsOneStillAndPreviewIsOff) {
    EXPECT_EQ(send(WM_CAP_GRAB_FRAME), FALSE); // not connected
    for (bool previewFirst : {false, true}) {
        ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT), TRUE);
        if (previewFirst) {
            ASSERT_EQ(send(WM_CAP_SET_PREVIEW, 1), TRUE);
        }
        const QImage still = pattern(40, 30);
        driver->push(still);
        EXPECT_EQ(send(WM_CAP_GRAB_FRAME), TRUE);
        EXPECT_EQ(window->picture(), still);
        EXPECT_FALSE(window->isPreviewing());
        EXPECT_FALSE(driver->isStreaming());
        driver->push(solid(Qt::green));
        pump(50);
        EXPECT_EQ(window->picture(), still) << "preview first: " << previewFirst;
    }
}

// Catches a grab that gives up on a damaged frame (a buffer flagged as an error) instead of
// taking the good one behind it.
TEST_F(ServiceTest, GrabSkipsADamagedFrame) {
    ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT), TRUE);
    const QImage good = pattern(40, 30);
    driver->fail(-EBADMSG);
    driver->push(good);
    EXPECT_EQ(send(WM_CAP_GRAB_FRAME), TRUE);
    EXPECT_EQ(window->picture(), good);
    EXPECT_TRUE(window->isConnected());
}

class DeviceLossTest : public ServiceTest, public ::testing::WithParamInterface<int> {};

// Catches a crash, a lost picture or a stuck half-open device when the camera is unplugged
// mid-stream, and a service that cannot connect again afterwards.
TEST_P(DeviceLossTest, MidStreamTearsDownOnceKeepsPictureAndReconnects) {
    const QImage last = pattern(32, 24);
    ASSERT_NO_FATAL_FAILURE(previewShowing(last));
    driver->fail(GetParam());
    ASSERT_TRUE(waitFor([&] { return !window->isConnected(); }));
    pump(50);
    EXPECT_EQ(log.destroyed, 1);
    EXPECT_EQ(window->picture(), last);
    EXPECT_FALSE(window->isPreviewing());
    EXPECT_EQ(send(WM_CAP_SET_PREVIEW, 1), FALSE);
    EXPECT_EQ(send(WM_CAP_DRIVER_CONNECT), TRUE);
    EXPECT_EQ(log.opened, 2);
}

INSTANTIATE_TEST_SUITE_P(Errors, DeviceLossTest, ::testing::Values(-ENODEV, -EIO),
                         [](const auto& info) { return info.param == -ENODEV ? "ENODEV" : "EIO"; });

// Catches a device lost on a call (not mid-stream) being treated as still connected.
TEST_F(ServiceTest, LossOnACallTearsDown) {
    const std::pair<UINT, std::function<void(SyntheticDriver&)>> calls[] = {
        {WM_CAP_SET_PREVIEW, [](SyntheticDriver& d) { d.startError = -ENODEV; }},
        {WM_CAP_GRAB_FRAME, [](SyntheticDriver& d) { d.startError = -EIO; }},
        {WM_CAP_DLG_VIDEOFORMAT, [](SyntheticDriver& d) { d.enumerateError = -ENODEV; }},
    };
    int expectedDestroyed = 0;
    for (const auto& [message, breakIt] : calls) {
        ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT), TRUE);
        breakIt(*driver);
        EXPECT_EQ(send(message, 1), FALSE) << message;
        EXPECT_FALSE(window->isConnected()) << message;
        EXPECT_EQ(log.destroyed, ++expectedDestroyed) << message;
    }
}

// Catches one damaged frame ending the preview, and a failing stream that spins instead of
// stopping.
TEST_F(ServiceTest, DamagedFrameIsSkippedOtherStreamErrorStopsPreview) {
    ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT), TRUE);
    ASSERT_EQ(send(WM_CAP_SET_PREVIEW, 1), TRUE);
    driver->fail(-EBADMSG);
    pump(50);
    EXPECT_TRUE(window->isPreviewing());
    const QImage red = solid(Qt::red);
    driver->push(red);
    ASSERT_TRUE(waitFor([&] { return window->picture() == red; }));

    driver->fail(-EINVAL);
    ASSERT_TRUE(waitFor([&] { return !window->isPreviewing(); }));
    EXPECT_TRUE(window->isConnected());
    EXPECT_FALSE(driver->isStreaming());
    EXPECT_EQ(window->picture(), red);
}

// Catches a stream none of whose frames can be shown left running behind a frozen picture
// (or ended after the first few failures): it ends like a lost device, picture kept.
TEST_F(ServiceTest, FramesThatKeepFailingEndTheConnection) {
    const QImage red = solid(Qt::red);
    ASSERT_NO_FATAL_FAILURE(previewShowing(red, 0));
    QElapsedTimer failing;
    failing.start();
    int failures = 0;
    while (window->isConnected() && failing.elapsed() < 3000) {
        driver->fail(-EBADMSG); // the window tears the driver down at the last one
        ++failures;
        pump(40);
    }
    EXPECT_FALSE(window->isConnected());
    EXPECT_GE(failing.elapsed(), 1000);
    EXPECT_GE(failures, 5);
    EXPECT_EQ(log.destroyed, 1);
    EXPECT_EQ(window->picture(), red);
}

// The warnings logged while a test runs.
QStringList* gWarnings = nullptr;
void KeepWarning(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type == QtWarningMsg && gWarnings)
        gWarnings->append(text);
}

// Catches a stream that stalls after a short run of failed frames (a dozen torn MJPEG frames
// in under a second, then nothing) left connected behind a frozen picture with no word: the run
// ends the connection once it has stood 3 s, with a warning, picture kept.
TEST_F(ServiceTest, FailedFramesThenNothingEndTheConnection) {
    const QImage red = solid(Qt::red);
    ASSERT_NO_FATAL_FAILURE(previewShowing(red, 0));
    QStringList warnings;
    gWarnings = &warnings;
    const auto previous = qInstallMessageHandler(KeepWarning);
    QElapsedTimer failing;
    failing.start();
    for (int i = 0; i < 4; ++i) { // fewer than the count rule's 5, however slow the machine
        driver->fail(-EBADMSG);
        pump(20);
    }
    ASSERT_TRUE(window->isConnected()) << "ended by the count rule, not the stall";
    EXPECT_TRUE(waitFor([&] { return !window->isConnected(); }, 8000));
    qInstallMessageHandler(previous);
    gWarnings = nullptr;
    EXPECT_GE(failing.elapsed(), 2500); // the stall bound (3 s, a coarse timer), not sooner
    EXPECT_EQ(log.destroyed, 1);
    EXPECT_EQ(window->picture(), red);
    EXPECT_TRUE(warnings.filter("could not be shown").size() == 1)
        << warnings.join("|").toStdString();
}

// Catches a good frame that does not reset the count of failed ones: a camera with one broken
// frame in every other must stay connected however long it runs, each good frame shown.
TEST_F(ServiceTest, DamagedFramesBetweenGoodOnesKeepTheConnection) {
    ASSERT_EQ(send(WM_CAP_SET_PREVIEWRATE, 0), TRUE);
    ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT), TRUE);
    ASSERT_EQ(send(WM_CAP_SET_PREVIEW, 1), TRUE);
    const QImage colours[] = {solid(Qt::red), solid(Qt::green)};
    QElapsedTimer running;
    running.start();
    int damaged = 0;
    // Past both bounds of the rule (5 failed frames, 1 s), three times over.
    while (running.elapsed() < 3000 || damaged < 15) {
        // The driver goes with the connection: never touched once it is gone.
        ASSERT_TRUE(window->isConnected()) << "disconnected after " << damaged << " damaged frames";
        driver->fail(-EBADMSG);
        ++damaged;
        pump(20);
        const QImage& good = colours[damaged % 2];
        driver->push(good);
        ASSERT_TRUE(waitFor([&] { return window->picture() == good; })) << "frame " << damaged;
    }
    EXPECT_TRUE(window->isConnected());
    EXPECT_TRUE(window->isPreviewing());
    EXPECT_EQ(log.destroyed, 0);
}

// Catches a disconnect that keeps the picture (the panel's caption must show again) or the
// device, also after the device was lost.
TEST_F(ServiceTest, DisconnectClosesAndClearsThePicture) {
    showStill(solid(Qt::red));
    EXPECT_EQ(send(WM_CAP_DRIVER_DISCONNECT), TRUE);
    EXPECT_TRUE(window->picture().isNull());
    EXPECT_EQ(log.destroyed, 1);
    EXPECT_EQ(send(WM_CAP_DRIVER_DISCONNECT), FALSE);

    ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT), TRUE);
    ASSERT_EQ(send(WM_CAP_SET_PREVIEW, 1), TRUE);
    driver->push(solid(Qt::blue));
    ASSERT_TRUE(waitFor([&] { return !window->picture().isNull(); }));
    driver->fail(-ENODEV);
    ASSERT_TRUE(waitFor([&] { return !window->isConnected(); }));
    send(WM_CAP_DRIVER_DISCONNECT);
    EXPECT_TRUE(window->picture().isNull());
}

// Catches a picture painted over the panel when there is none (the caption must show
// through) and the panel's background painted when there is one.
TEST_F(ServiceTest, NoPicturePaintsNothing) {
    const QImage empty = rendered();
    for (int y = 0; y < empty.height(); y += 7)
        for (int x = 0; x < empty.width(); x += 7)
            ASSERT_EQ(empty.pixelColor(x, y), QColor(0xA0, 0xA0, 0xA0)) << x << "," << y;
}

// Catches a picture stretched out of its aspect, not centred, or resampled when it already
// has the window's size.
TEST_F(ServiceTest, PictureIsScaledToFitWithItsAspectKept) {
    showStill(solid(Qt::red, 640, 360)); // fits as 352 x 198, 45 rows of bars above and below
    const QImage wide = rendered();
    for (int x = 0; x < 352; x += 5) {
        EXPECT_EQ(wide.pixelColor(x, 20), QColor(Qt::black)) << x;
        EXPECT_EQ(wide.pixelColor(x, 47), QColor(Qt::red)) << x;
        EXPECT_EQ(wide.pixelColor(x, 144), QColor(Qt::red)) << x;
        EXPECT_EQ(wide.pixelColor(x, 240), QColor(Qt::red)) << x;
        EXPECT_EQ(wide.pixelColor(x, 270), QColor(Qt::black)) << x;
    }
    const QImage exact = pattern(352, 288);
    driver->push(exact);
    ASSERT_EQ(send(WM_CAP_GRAB_FRAME), TRUE);
    EXPECT_EQ(rendered(), exact);
}

// --- Save DIB ---

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::uint32_t le32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

class SaveDibSizeTest : public ServiceTest, public ::testing::WithParamInterface<QSize> {};

// Catches wrong headers, missing row padding, top-down rows or RGB instead of BGR: the file
// is read back with Qt's own BMP decoder and its header checked byte by byte.
TEST_P(SaveDibSizeTest, WritesA24BitBottomUpBmp) {
    const QImage picture = pattern(GetParam().width(), GetParam().height());
    showStill(picture);
    const fs::path path = dir / "shot.bmp";
    ASSERT_EQ(saveDib(path.string()), TRUE);

    const std::string bytes = readFile(path);
    const std::size_t stride = (picture.width() * 3 + 3) / 4 * 4;
    ASSERT_EQ(bytes.size(), 54 + stride * picture.height());
    EXPECT_EQ(bytes.substr(0, 2), "BM");
    EXPECT_EQ(le32(bytes, 2), bytes.size());
    EXPECT_EQ(le32(bytes, 10), 54u);
    EXPECT_EQ(le32(bytes, 14), 40u);
    EXPECT_EQ(le32(bytes, 18), static_cast<std::uint32_t>(picture.width()));
    EXPECT_EQ(le32(bytes, 22), static_cast<std::uint32_t>(picture.height())); // bottom-up
    EXPECT_EQ(le32(bytes, 26) & 0xFFFF, 1u);                                  // planes
    EXPECT_EQ(le32(bytes, 28) & 0xFFFF, 24u);                                 // bits
    EXPECT_EQ(le32(bytes, 30), 0u);                                           // BI_RGB
    // The first stored pixel is the bottom-left one, blue first.
    const QColor bottomLeft = picture.pixelColor(0, picture.height() - 1);
    EXPECT_EQ(static_cast<unsigned char>(bytes[54]), bottomLeft.blue());
    EXPECT_EQ(static_cast<unsigned char>(bytes[56]), bottomLeft.red());

    QImage decoded(QString::fromStdString(path.string()), "BMP");
    ASSERT_FALSE(decoded.isNull());
    EXPECT_EQ(decoded.convertToFormat(capture::kPictureFormat), picture);
    EXPECT_EQ(filesInDir(), std::set<std::string>{"shot.bmp"}); // no temporary left
}

INSTANTIATE_TEST_SUITE_P(Sizes, SaveDibSizeTest,
                         ::testing::Values(QSize(5, 3), QSize(8, 2), QSize(1, 1), QSize(641, 361)),
                         [](const auto& info) {
                             return std::to_string(info.param.width()) + "x" +
                                    std::to_string(info.param.height());
                         });

// Catches a path taken as anything but relative to the working directory, and an existing
// file not replaced.
TEST_F(ServiceTest, SaveDibRelativePathReplacesExistingFile) {
    showStill(pattern(16, 9));
    const fs::path before = fs::current_path();
    fs::current_path(dir);
    { std::ofstream(dir / "d:\\Filename.bmp") << "old contents"; }
    const LRESULT saved = saveDib("d:\\Filename.bmp");
    fs::current_path(before);
    ASSERT_EQ(saved, TRUE);
    QImage decoded(QString::fromStdString((dir / "d:\\Filename.bmp").string()), "BMP");
    EXPECT_EQ(decoded.convertToFormat(capture::kPictureFormat), pattern(16, 9));
}

struct SaveFailure {
    const char* name;
    bool withPicture;
    const char* path; // relative to the test folder; nullptr: lParam 0
};

void PrintTo(const SaveFailure& f, std::ostream* os) {
    *os << f.name;
}

class SaveDibFailureTest : public ServiceTest, public ::testing::WithParamInterface<SaveFailure> {};

// Catches a failed save reported as success or leaving any file behind.
TEST_P(SaveDibFailureTest, IsFalseAndWritesNothing) {
    const SaveFailure& failure = GetParam();
    fs::create_directory(dir / "folder");
    if (failure.withPicture) {
        showStill(solid(Qt::red));
    } else {
        ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT), TRUE);
    }
    const auto before = filesInDir();
    LRESULT result = 0;
    if (!failure.path)
        result = send(WM_CAP_FILE_SAVEDIB, 0, 0);
    else if (!*failure.path)
        result = saveDib("");
    else
        result = saveDib((dir / failure.path).string());
    EXPECT_EQ(result, FALSE);
    EXPECT_EQ(filesInDir(), before);
    EXPECT_TRUE(fs::is_empty(dir / "folder"));
}

INSTANTIATE_TEST_SUITE_P(Cases, SaveDibFailureTest,
                         ::testing::Values(SaveFailure{"NoPicture", false, "shot.bmp"},
                                           SaveFailure{"EmptyPath", true, ""},
                                           SaveFailure{"NullPath", true, nullptr},
                                           SaveFailure{"MissingFolder", true, "missing/shot.bmp"},
                                           SaveFailure{"PathIsAFolder", true, "folder"},
                                           SaveFailure{"TrailingSlash", true, "folder/"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches a save that writes over the target in place: a write that fails half-way (here:
// the file-size limit) must leave the old file whole and no temporary behind.
TEST_F(ServiceTest, FailedWriteKeepsTheExistingFile) {
    showStill(pattern(64, 48));
    const fs::path path = dir / "keep.bmp";
    { std::ofstream(path) << "old contents"; }
    rlimit saved = {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto previous = std::signal(SIGXFSZ, SIG_IGN); // make the write fail with EFBIG instead
    rlimit small = saved;
    small.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const LRESULT result = saveDib(path.string());
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(result, FALSE);
    EXPECT_EQ(readFile(path), "old contents");
    EXPECT_EQ(filesInDir(), std::set<std::string>{"keep.bmp"});
}

// Catches a failing close of the temporary file (a deferred write error, as a network file
// system reports one) ignored: the broken file would be renamed over the user's good one.
TEST_F(ServiceTest, FailedCloseKeepsTheExistingFile) {
    showStill(pattern(64, 48));
    const fs::path path = dir / "keep.bmp";
    { std::ofstream(path) << "old contents"; }
    LRESULT result = TRUE;
    {
        FailingClose failing(".dib-"); // the save's temporary file beside the target
        result = saveDib(path.string());
        EXPECT_EQ(failing.Failures(), 1);
    }
    EXPECT_EQ(result, FALSE);
    EXPECT_EQ(readFile(path), "old contents");
    EXPECT_EQ(filesInDir(), std::set<std::string>{"keep.bmp"});
}

struct ExistingName {
    const char* name;
    // Prepares the test folder around dir / "shot.bmp", the path that is saved to.
    std::function<void(const fs::path& dir)> prepare;
    bool saved;
    // Checks the folder afterwards; bmp holds the bytes a correct save writes.
    std::function<void(const fs::path& dir, const std::string& bmp)> check;
};

void PrintTo(const ExistingName& c, std::ostream* os) {
    *os << c.name;
}

// As root a test can hand a file to another user and see its owner kept.
constexpr uid_t kOtherUser = 65534;
constexpr gid_t kOtherGroup = 65534;

const ExistingName kExistingNames[] = {
    // Catches the replacement taking the default mode (and root's owner) instead of the old
    // file's: a private picture would become readable by everyone.
    {"RegularFileKeepsModeAndOwner",
     [](const fs::path& d) {
         { std::ofstream(d / "shot.bmp") << "old"; }
         ::chmod((d / "shot.bmp").c_str(), 0640);
         if (::geteuid() == 0) {
             ASSERT_EQ(::chown((d / "shot.bmp").c_str(), kOtherUser, kOtherGroup), 0);
         }
     },
     true,
     [](const fs::path& d, const std::string& bmp) {
         EXPECT_EQ(readFile(d / "shot.bmp"), bmp);
         struct stat st {};
         ASSERT_EQ(::lstat((d / "shot.bmp").c_str(), &st), 0);
         EXPECT_EQ(st.st_mode & 07777, 0640u);
         EXPECT_EQ(st.st_uid, ::geteuid() == 0 ? kOtherUser : ::geteuid());
         EXPECT_EQ(st.st_gid, ::geteuid() == 0 ? kOtherGroup : ::getegid());
     }},
    // Catches a link replaced by a file of its own instead of written through, and a relative
    // link taken relative to the working directory instead of the link's folder.
    {"LinkIsWrittenThrough",
     [](const fs::path& d) {
         fs::create_directory(d / "real");
         { std::ofstream(d / "real" / "target.bmp") << "old"; }
         fs::create_symlink("real/target.bmp", d / "shot.bmp");
     },
     true,
     [](const fs::path& d, const std::string& bmp) {
         EXPECT_TRUE(fs::is_symlink(d / "shot.bmp"));
         EXPECT_EQ(readFile(d / "real" / "target.bmp"), bmp);
         EXPECT_EQ(fs::read_symlink(d / "shot.bmp"), "real/target.bmp");
     }},
    // Catches a link to a file not yet there replaced instead of creating that file.
    {"DanglingLinkCreatesItsTarget",
     [](const fs::path& d) { fs::create_symlink(d / "made.bmp", d / "shot.bmp"); }, true,
     [](const fs::path& d, const std::string& bmp) {
         EXPECT_TRUE(fs::is_symlink(d / "shot.bmp"));
         EXPECT_EQ(readFile(d / "made.bmp"), bmp);
     }},
    // Catches a named pipe (and, the same way, a device) replaced by a picture file.
    {"NamedPipeIsRefused",
     [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "shot.bmp").c_str(), 0666), 0); }, false,
     [](const fs::path& d, const std::string&) {
         EXPECT_TRUE(fs::is_fifo(fs::symlink_status(d / "shot.bmp")));
     }},
    // Catches the check made on the link instead of the file it leads to.
    {"LinkToANamedPipeIsRefused",
     [](const fs::path& d) {
         ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0666), 0);
         fs::create_symlink("pipe", d / "shot.bmp");
     },
     false,
     [](const fs::path& d, const std::string&) {
         EXPECT_TRUE(fs::is_symlink(d / "shot.bmp"));
         EXPECT_TRUE(fs::is_fifo(d / "pipe"));
     }},
};

class SaveDibExistingNameTest : public ServiceTest,
                                public ::testing::WithParamInterface<ExistingName> {};

// Also catches a temporary file left behind: the folder holds only what the case made.
TEST_P(SaveDibExistingNameTest, ReplacesOnlyARegularFileAndWritesThroughLinks) {
    const ExistingName& c = GetParam();
    const QImage picture = pattern(16, 9);
    showStill(picture);
    c.prepare(dir);
    const auto before = filesInDir();
    ::alarm(30); // a save that opens the pipe would wait for a reader
    EXPECT_EQ(saveDib((dir / "shot.bmp").string()), c.saved ? TRUE : FALSE);
    ::alarm(0);
    auto after = filesInDir();
    after.erase("made.bmp"); // the one file a save may add: the dangling link's target
    EXPECT_EQ(after, before);
    c.check(dir, capture::EncodeDib(picture));
}

INSTANTIATE_TEST_SUITE_P(Cases, SaveDibExistingNameTest, ::testing::ValuesIn(kExistingNames),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches a read-only file replaced: the user could not have opened it for writing, so the
// save fails and the file stays as it was. Root may write to any file, so as root the save
// runs in a child process as another user.
TEST(DibFileTest, ReadOnlyFileIsRefusedAndUntouched) {
    const testing_support::TempDir scratch("dib-readonly");
    const fs::path& folder = scratch.path();
    fs::permissions(folder, fs::perms::all); // the other user may create the temporary file
    const fs::path file = folder / "locked.bmp";
    { std::ofstream(file) << "old"; }
    ::chmod(file.c_str(), 0444);
    const auto save = [&] { return capture::WriteFileReplacing(file.c_str(), "new bytes"); };
    bool saved = true;
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(file.c_str(), kOtherUser, kOtherGroup), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const bool ok = ::setgid(kOtherGroup) == 0 && ::setuid(kOtherUser) == 0;
            ::_exit(!ok ? 2 : save() ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_NE(WEXITSTATUS(status), 2) << "could not become another user";
        saved = WEXITSTATUS(status) == 1;
    } else {
        saved = save();
    }
    EXPECT_FALSE(saved);
    EXPECT_EQ(readFile(file), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

// Catches the group-only fallback dropped: a user who may not give the new file the old one's
// owner still keeps its group, one of the user's own, so a file shared with a group stays
// shared. Only root can make a file of another user and a process of a user with a
// supplementary group, so the save runs in such a child process, as the user the rule is for.
TEST(DibFileTest, SharedFileKeepsItsGroupForAUserWhoMayNotKeepItsOwner) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make another user's file and a user with a supplementary "
                        "group; run the suite as root to cover the owner rules";
    constexpr uid_t kUser = 65534, kFileOwner = 65533;
    constexpr gid_t kPrimaryGroup = 65534, kSharedGroup = 65532;
    const testing_support::TempDir scratch("dib-group");
    const fs::path& folder = scratch.path();
    fs::permissions(folder, fs::perms::all); // the user may create the temporary file there
    const fs::path file = folder / "shared.bmp";
    { std::ofstream(file) << "old"; }
    ASSERT_EQ(::chown(file.c_str(), kFileOwner, kSharedGroup), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0660), 0); // the group may write it
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const bool became = ::setgroups(1, &kSharedGroup) == 0 && ::setgid(kPrimaryGroup) == 0 &&
                            ::setuid(kUser) == 0;
        ::_exit(!became ? 2 : capture::WriteFileReplacing(file.c_str(), "new bytes") ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2)
        GTEST_SKIP() << "this machine does not let root become another user here";
    EXPECT_EQ(WEXITSTATUS(status), 1) << "the save failed";
    EXPECT_EQ(readFile(file), "new bytes");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser); // the owner it could not keep: the user's own
    EXPECT_EQ(st.st_gid, kSharedGroup);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
}

// Catches the temporary file made in the working directory instead of beside the target: with
// the working directory gone, a save to an absolute path elsewhere still succeeds.
TEST_F(ServiceTest, SaveDibNeedsNoWorkingDirectory) {
    showStill(pattern(16, 9));
    const fs::path before = fs::current_path();
    const fs::path gone = dir / "gone";
    fs::create_directory(gone);
    fs::current_path(gone);
    fs::remove(gone);
    const LRESULT saved = saveDib((dir / "shot.bmp").string());
    fs::current_path(before);
    EXPECT_EQ(saved, TRUE);
    QImage decoded(QString::fromStdString((dir / "shot.bmp").string()), "BMP");
    EXPECT_EQ(decoded.convertToFormat(capture::kPictureFormat), pattern(16, 9));
    EXPECT_EQ(filesInDir(), std::set<std::string>{"shot.bmp"});
}

// --- Video-format dialog ---

std::vector<PixelFormatChoice> twoFormats() {
    return {{kYuyv, "YUYV 4:2:2", {{640, 360, {{1, 30}, {1, 15}}}, {1280, 720, {{1, 10}}}}},
            {kMjpg, "Motion-JPEG", {{1920, 1080, {{1, 30}}}}}};
}

// Catches Save DIB writing the scaled picture a driver gave for the window instead of the
// camera's whole frame, and that whole frame lost once the driver is gone or its format
// changed (the window keeps its picture then). The window shows the scaled picture as it is.
//
// Run again on a screen scaled by 2 (test_capture_service_scale2), it catches frames fitted to
// the window's logical size instead of its device pixels: half the resolution on a HiDPI
// screen. The picture must come at the window's size times its device pixel ratio.
TEST_F(ServiceTest, SaveDibWritesTheWholeFrameOfAScaledPicture) {
    formats = twoFormats();
    const int scale = qRound(window->devicePixelRatioF());
    ASSERT_EQ(window->devicePixelRatioF(), scale) << "a whole scale factor";
    // Twice the window's device pixels wide, in the window's 4:3 picture area.
    const QImage camera = pattern(704 * scale, 528 * scale);
    const QImage frame = SyntheticDriver::AsShownFromYuyv(camera);
    ASSERT_FALSE(frame.isNull());
    const auto savedEqualsFrame = [&](const char* when) {
        const std::string path = (dir / "whole.bmp").string();
        ASSERT_EQ(saveDib(path), TRUE) << when;
        QImage decoded(QString::fromStdString(path), "BMP");
        EXPECT_EQ(decoded.convertToFormat(capture::kPictureFormat), frame) << when;
        EXPECT_EQ(window->picture(), frame) << when;
    };
    ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT), TRUE);
    driver->scalesToFit = true;
    driver->push(camera);
    ASSERT_EQ(send(WM_CAP_GRAB_FRAME), TRUE);
    // 352 x 288 logical pixels hold a 4:3 picture of 352 x 264, times the pixel ratio.
    ASSERT_EQ(window->shownPicture().size(), QSize(352 * scale, 264 * scale));
    const QImage shown = rendered();
    EXPECT_EQ(shown.pixel(0, 0), qRgb(0, 0, 0)) << "bar above the picture";
    if (scale == 1) { // rendered() reads logical pixels; at 1 they are the picture's own
        EXPECT_EQ(shown.pixel(100, 100), window->shownPicture().pixel(100, 88));
    }
    savedEqualsFrame("shown scaled");

    capture::SetFormatDialogHook([](capture::FormatDialog& dialog) {
        EXPECT_TRUE(dialog.select({kYuyv, 1280, 720, {1, 10}}));
        dialog.accept();
    });
    ASSERT_EQ(send(WM_CAP_DLG_VIDEOFORMAT), TRUE);
    savedEqualsFrame("after a new format");

    ASSERT_EQ(send(WM_CAP_SET_PREVIEW, 1), TRUE);
    driver->fail(-ENODEV);
    ASSERT_TRUE(waitFor([&] { return !window->isConnected(); }));
    savedEqualsFrame("after the camera was lost");
}

class SaveDibAfterUnreadFramesTest : public ServiceTest,
                                     public ::testing::WithParamInterface<bool> {};

// Catches Save DIB converting a frame the camera is writing again: a PipeWire camera refills
// the buffer of a frame the window keeps once newer frames came, held or not. Frames that came
// while the window handled nothing (a stall, a slow disk) are caught up with first, by Save DIB
// while previewing, or by the preview going off before it: the newest is saved, and shown.
TEST_P(SaveDibAfterUnreadFramesTest, SavesTheNewestNotARefilledBuffer) {
    const bool previewGoesOffFirst = GetParam();
    refillsHeldBuffers = true;
    const QImage first = pattern(704, 528);
    const QImage second = first.mirrored(true, false), third = first.mirrored(false, true);
    ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT), TRUE);
    driver->scalesToFit = true;
    ASSERT_EQ(send(WM_CAP_SET_PREVIEWRATE, 4), TRUE);
    ASSERT_EQ(send(WM_CAP_SET_PREVIEW, 1), TRUE);
    driver->push(first);
    ASSERT_TRUE(
        waitFor([&] { return window->picture() == SyntheticDriver::AsShownFromYuyv(first); }));
    // Two cycles with no event handled: the first frame's buffer is filled again.
    driver->push(second);
    driver->push(third);
    if (previewGoesOffFirst) {
        ASSERT_EQ(send(WM_CAP_SET_PREVIEW, 0), TRUE);
    }
    const std::string path = (dir / "newest.bmp").string();
    ASSERT_EQ(saveDib(path), TRUE);
    QImage decoded(QString::fromStdString(path), "BMP");
    const QImage newest = SyntheticDriver::AsShownFromYuyv(third);
    EXPECT_EQ(decoded.convertToFormat(capture::kPictureFormat), newest);
    EXPECT_EQ(window->picture(), newest) << "the window shows what was saved";
}

INSTANTIATE_TEST_SUITE_P(When, SaveDibAfterUnreadFramesTest, ::testing::Values(false, true),
                         [](const auto& info) {
                             return std::string(info.param ? "PreviewOffFirst" : "Previewing");
                         });

// Catches a dialog shown (and a modal loop entered) with no device.
TEST_F(ServiceTest, FormatDialogNeedsAConnection) {
    int shown = 0;
    capture::SetFormatDialogHook([&](capture::FormatDialog& dialog) {
        ++shown;
        dialog.reject();
    });
    EXPECT_EQ(send(WM_CAP_DLG_VIDEOFORMAT), FALSE);
    EXPECT_EQ(shown, 0);
}

// Catches a dialog that lists the wrong entries, does not start on the current format, does
// not apply the choice, or leaves preview off after changing it.
TEST_F(ServiceTest, FormatDialogAppliesTheChoiceAndRestartsPreview) {
    formats = twoFormats();
    ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT), TRUE);
    ASSERT_EQ(send(WM_CAP_SET_PREVIEW, 1), TRUE);
    const VideoFormat wanted{kMjpg, 1920, 1080, {1, 30}};
    VideoFormat preselected;
    int sizesOfYuyv = 0;
    capture::SetFormatDialogHook([&](capture::FormatDialog& dialog) {
        preselected = dialog.chosen();
        sizesOfYuyv = dialog.findChild<QComboBox*>("frameSize")->count();
        EXPECT_FALSE(dialog.select({kMjpg, 640, 360, {}}));
        EXPECT_TRUE(dialog.select(wanted));
        EXPECT_TRUE(dialog.isModal());
        dialog.accept();
    });
    EXPECT_EQ(send(WM_CAP_DLG_VIDEOFORMAT), TRUE);
    EXPECT_EQ(preselected, (VideoFormat{kYuyv, 640, 360, {1, 30}}));
    EXPECT_EQ(sizesOfYuyv, 2);
    ASSERT_EQ(log.formatsSet.size(), 1u);
    EXPECT_EQ(log.formatsSet[0], wanted);
    EXPECT_TRUE(window->isPreviewing());
    EXPECT_EQ(log.streamStarts, 2);
}

// Catches a dialog that starts on the first entry of the list instead of the device's current
// format, size and rate.
TEST_F(ServiceTest, FormatDialogStartsOnTheCurrentFormat) {
    formats = twoFormats();
    const VideoFormat currents[] = {
        {kMjpg, 1920, 1080, {1, 30}}, // not the first format
        {kYuyv, 1280, 720, {1, 10}},  // the first format at its second size
        {kYuyv, 640, 360, {1, 15}},   // the first size at its second rate
    };
    for (const VideoFormat& current : currents) {
        SCOPED_TRACE(std::to_string(current.width) + "x" + std::to_string(current.height));
        ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT), TRUE);
        driver->current = current;
        VideoFormat preselected;
        capture::SetFormatDialogHook([&](capture::FormatDialog& dialog) {
            preselected = dialog.chosen();
            dialog.reject();
        });
        EXPECT_EQ(send(WM_CAP_DLG_VIDEOFORMAT), FALSE);
        EXPECT_EQ(preselected, current);
    }
}

// Catches a device lost while the dialog's choice is applied being taken for a format the
// device merely refused: the window must end disconnected with its picture, like any loss.
TEST_F(ServiceTest, LossWhileApplyingTheChosenFormatTearsDown) {
    formats = twoFormats();
    const QImage last = pattern(32, 24);
    ASSERT_NO_FATAL_FAILURE(previewShowing(last));
    driver->setFormatError = -ENODEV;
    capture::SetFormatDialogHook([](capture::FormatDialog& dialog) {
        EXPECT_TRUE(dialog.select({kMjpg, 1920, 1080, {1, 30}}));
        dialog.accept();
    });
    EXPECT_EQ(send(WM_CAP_DLG_VIDEOFORMAT), FALSE);
    EXPECT_FALSE(window->isConnected());
    EXPECT_FALSE(window->isPreviewing());
    EXPECT_EQ(log.destroyed, 1);
    EXPECT_EQ(window->picture(), last);
    EXPECT_EQ(send(WM_CAP_DRIVER_CONNECT), TRUE); // and the camera can be connected again
}

// Catches an accepted dialog with nothing to choose from applying an empty format.
TEST_F(ServiceTest, FormatDialogWithNoFormatsAppliesNothing) {
    ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT), TRUE);
    capture::SetFormatDialogHook([](capture::FormatDialog& dialog) { dialog.accept(); });
    EXPECT_EQ(send(WM_CAP_DLG_VIDEOFORMAT), FALSE);
    EXPECT_TRUE(log.formatsSet.empty());
}

// Catches a cancelled dialog that still changes the format or stops the preview.
TEST_F(ServiceTest, CancelledFormatDialogChangesNothing) {
    formats = twoFormats();
    ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT), TRUE);
    ASSERT_EQ(send(WM_CAP_SET_PREVIEW, 1), TRUE);
    capture::SetFormatDialogHook([](capture::FormatDialog& dialog) {
        dialog.select({kYuyv, 1280, 720, {1, 10}});
        dialog.reject();
    });
    EXPECT_EQ(send(WM_CAP_DLG_VIDEOFORMAT), FALSE);
    EXPECT_TRUE(log.formatsSet.empty());
    EXPECT_TRUE(window->isPreviewing());
    EXPECT_EQ(log.streamStarts, 1);
}

} // namespace
