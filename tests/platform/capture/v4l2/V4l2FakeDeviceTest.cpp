// Tests of the V4L2 driver's own rules against a device made of test code (no camera needed).
// SPDX-License-Identifier: MIT
#include "platform/capture/connect/DriverFactory.h"
#include "platform/capture/frames/FramePath.h"
#include "platform/capture/v4l2/V4l2Backend.h"
#include "platform/capture/v4l2/V4l2Driver.h"
#include "platform/capture/window/CaptureWindow.h"
#include "tests/common/TempDir.h"
#include "tests/platform/capture/v4l2/FakeV4l2.h"
#include "tests/platform/capture/v4l2/V4l2Open.h"

#include <QImage>
#include <QLoggingCategory>
#include <QPainter>
#include <QStringList>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using capture::testing::FakeV4l2;
using capture::testing::NodeKind;

// A folder of videoN names standing in for /dev, and the fake answering for each node.
class FakeDeviceTest : public ::testing::Test {
protected:
    void addNodes(const std::vector<NodeKind>& kinds) {
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            const std::string path = node(i);
            std::ofstream(path) << "";
            fake.nodes[path] = kinds[i];
        }
    }
    std::string node(std::size_t n) const { return dir() + "/video" + std::to_string(n); }
    std::string dir() const { return folder.path().string(); }
    std::vector<std::string> cameraKeys() {
        std::vector<std::string> keys;
        for (const auto& camera : capture::MakeV4l2Backend(dir())->cameras())
            keys.push_back(camera.key);
        return keys;
    }
    std::unique_ptr<capture::CaptureDriver> openNode0() {
        addNodes({NodeKind::Capture});
        int error = 1;
        auto driver = capture::OpenV4l2Node(node(0), 64, 48, &error);
        EXPECT_EQ(error, 0);
        return driver;
    }

    // The driver's newest frame through a frame path of its own converter, as a window reads it.
    int read(capture::CaptureDriver& driver, QImage& picture, QSize fit = {}) {
        if (framesFor != &driver) {
            frames = capture::FramePath::forDriver(driver);
            framesFor = &driver;
        }
        return frames ? frames->readLatest(driver, fit, picture) : -ENOMEM;
    }

    testing_support::TempWorkDir folder;
    FakeV4l2 fake;
    capture::ScopedV4l2Io seam{fake};
    std::unique_ptr<capture::FramePath> frames;
    capture::CaptureDriver* framesFor = nullptr;
};

struct ListCase {
    const char* name;
    std::vector<NodeKind> nodes;
    std::vector<std::size_t> cameras; // the node numbers that are drivers 0, 1, ...
};

void PrintTo(const ListCase& c, std::ostream* os) {
    *os << c.name;
}

class CameraListTest : public FakeDeviceTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(CameraListTest, DriversAreCaptureNodesAndBusyOnes) {
    const ListCase& c = GetParam();
    addNodes(c.nodes);
    std::vector<std::string> expected;
    for (std::size_t n : c.cameras)
        expected.push_back(node(n));
    EXPECT_EQ(cameraKeys(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CameraListTest,
    ::testing::Values(
        // Catches a busy node left out, which would renumber every camera after it.
        ListCase{"BusyNodeCounts", {NodeKind::Busy, NodeKind::Capture}, {0, 1}},
        // Catches a metadata node taken for a camera by the capabilities it shares with one.
        ListCase{"MetadataNodeIsNoDriver",
                 {NodeKind::Capture, NodeKind::Metadata, NodeKind::Capture},
                 {0, 2}},
        // Catches nodes that are no V4L2 device, or cannot be opened at all, counted.
        ListCase{"NotV4l2AndDeniedAreNoDrivers",
                 {NodeKind::NotV4l2, NodeKind::Denied, NodeKind::Capture},
                 {2}}),
    [](const auto& info) { return std::string(info.param.name); });

// Catches a busy driver reported as missing (or opening the next camera instead), and the
// camera after a busy one opened under the wrong number.
TEST_F(FakeDeviceTest, BusyDriverIsBusyAndTheNextKeepsItsNumber) {
    addNodes({NodeKind::Busy, NodeKind::Capture});
    int error = 0;
    EXPECT_EQ(capture::testing::OpenV4l2Driver(0, 352, 288, &error, dir()), nullptr);
    EXPECT_EQ(error, -EBUSY);
    fake.opened.clear();
    EXPECT_NE(capture::testing::OpenV4l2Driver(1, 352, 288, &error, dir()), nullptr);
    EXPECT_EQ(error, 0);
    ASSERT_FALSE(fake.opened.empty());
    EXPECT_EQ(fake.opened.back(), node(1));
}

struct ConnectErrorCase {
    const char* name;
    NodeKind kind;
    int setFormatError;
    int index;
    int expected;
};

void PrintTo(const ConnectErrorCase& c, std::ostream* os) {
    *os << c.name;
}

class ConnectErrorTest : public FakeDeviceTest,
                         public ::testing::WithParamInterface<ConnectErrorCase> {};

// Catches a failed Connect that opens anyway or reports the wrong reason.
TEST_P(ConnectErrorTest, FailsWithItsReason) {
    const ConnectErrorCase& c = GetParam();
    addNodes({c.kind});
    fake.setFormatError = c.setFormatError;
    int error = 0;
    EXPECT_EQ(capture::testing::OpenV4l2Driver(c.index, 352, 288, &error, dir()), nullptr);
    EXPECT_EQ(error, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectErrorTest,
    ::testing::Values(ConnectErrorCase{"HeldOpenElsewhere", NodeKind::Busy, 0, 0, -EBUSY},
                      // A device another program streams from refuses a new format.
                      ConnectErrorCase{"StreamedElsewhere", NodeKind::Capture, EBUSY, 0, -EBUSY},
                      ConnectErrorCase{"CannotStream", NodeKind::NoStreaming, 0, 0, -ENOTSUP},
                      ConnectErrorCase{"PastTheLastCamera", NodeKind::Capture, 0, 1, -ENODEV}),
    [](const auto& info) { return std::string(info.param.name); });

// Catches the driver's size and interval loops dropping a range or reading it wrongly: a
// stepwise size range and a continuous interval range reach the dialog expanded.
TEST_F(FakeDeviceTest, RangesReachTheDialogExpanded) {
    fake.ranges = true;
    auto driver = openNode0();
    ASSERT_NE(driver, nullptr);
    std::vector<capture::PixelFormatChoice> formats;
    ASSERT_EQ(driver->enumerateFormats(formats), 0);
    ASSERT_EQ(formats.size(), 1u);
    std::vector<capture::FrameSize> sizes;
    for (const auto& size : formats[0].sizes)
        sizes.push_back({size.width, size.height});
    // 64..640 in steps of 32 by 48..480 in steps of 24.
    EXPECT_EQ(sizes, (std::vector<capture::FrameSize>{
                         {64, 48}, {160, 120}, {320, 240}, {352, 288}, {640, 360}, {640, 480}}));
    EXPECT_EQ(formats[0].sizes.back().intervals,
              (std::vector<capture::FrameInterval>{
                  {1, 1}, {1, 5}, {1, 10}, {1, 15}, {1, 20}, {1, 25}, {1, 30}}));
}

// Catches a Connect that leaves the camera at whatever rate its last user set (here 5 fps)
// instead of the highest rate its size offers, which the PipeWire path also takes; with a
// range the fastest end counts.
TEST_F(FakeDeviceTest, ConnectTakesTheSizesHighestRate) {
    for (const bool ranges : {false, true}) {
        SCOPED_TRACE(ranges ? "continuous range 1/30 .. 1/1" : "discrete 1/30");
        fake.ranges = ranges;
        auto driver = openNode0();
        ASSERT_NE(driver, nullptr);
        EXPECT_EQ(driver->currentFormat().interval, (capture::FrameInterval{1, 30}));
        driver.reset();
        fake.nodes.clear();
    }
}

// Catches the oldest ready frame shown instead of the newest, and the older ones not given
// back to the device (it would run out of buffers): only the newest is held back.
TEST_F(FakeDeviceTest, NewestReadyFrameWins) {
    auto driver = openNode0();
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(driver->startStreaming(), 0);
    for (unsigned char value : {10, 20, 30})
        ASSERT_TRUE(fake.deliver(value));
    QImage picture;
    ASSERT_EQ(read(*driver, picture), 0);
    ASSERT_FALSE(picture.isNull());
    EXPECT_EQ(picture.pixelColor(5, 5), QColor(30, 30, 30));
    EXPECT_EQ(fake.queuedBuffers(), FakeV4l2::kBuffers - 1);
    EXPECT_EQ(read(*driver, picture), -EAGAIN);
}

// Catches the dialog listing formats libv4l2 only emulates (choosing one would convert
// twice) or formats the converter cannot turn into a picture (the preview would freeze).
TEST_F(FakeDeviceTest, DialogListsOnlyNativeFormatsThatCanBeShown) {
    fake.formats = {{V4L2_PIX_FMT_YUYV},
                    {V4L2_PIX_FMT_RGB24, V4L2_FMT_FLAG_EMULATED},
                    {V4L2_PIX_FMT_BGR24, V4L2_FMT_FLAG_EMULATED},
                    {V4L2_PIX_FMT_Y12},
                    {V4L2_PIX_FMT_HSV24},
                    {V4L2_PIX_FMT_MJPEG}};
    auto driver = openNode0();
    ASSERT_NE(driver, nullptr);
    std::vector<capture::PixelFormatChoice> formats;
    ASSERT_EQ(driver->enumerateFormats(formats), 0);
    std::vector<std::uint32_t> fourccs;
    for (const auto& format : formats)
        fourccs.push_back(format.fourcc);
    EXPECT_EQ(fourccs, (std::vector<std::uint32_t>{V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_MJPEG}));
    ASSERT_FALSE(formats.empty());
    ASSERT_EQ(formats[0].sizes.size(), 1u);
    EXPECT_EQ(formats[0].sizes[0].intervals, (std::vector<capture::FrameInterval>{{1, 30}}));
}

// Catches one refused QBUF ending the stream, as it starts or while streaming: the buffer
// is queued again (at once on start, else with the next frame) and frames keep coming; a
// start where no buffer is accepted is an error.
TEST_F(FakeDeviceTest, FailedRequeueIsRetried) {
    auto driver = openNode0();
    ASSERT_NE(driver, nullptr);
    fake.qbufFailures = 2 * FakeV4l2::kBuffers; // each buffer, and its retry
    EXPECT_EQ(driver->startStreaming(), -EINVAL);
    EXPECT_FALSE(driver->isStreaming());
    fake.qbufFailures = 1;
    ASSERT_EQ(driver->startStreaming(), 0);
    EXPECT_EQ(fake.queuedBuffers(), FakeV4l2::kBuffers);
    QImage picture;
    ASSERT_TRUE(fake.deliver(40));
    EXPECT_EQ(read(*driver, picture), 0);
    EXPECT_EQ(picture.pixelColor(0, 0), QColor(40, 40, 40));
    EXPECT_EQ(fake.queuedBuffers(), FakeV4l2::kBuffers - 1); // the newest held back
    // The next frame gives the held one back, and that QBUF is refused.
    ASSERT_TRUE(fake.deliver(50));
    fake.qbufFailures = 1;
    EXPECT_EQ(read(*driver, picture), 0);
    EXPECT_EQ(picture.pixelColor(0, 0), QColor(50, 50, 50));
    // One buffer aside: holding another would leave the camera fewer than two, so none is.
    EXPECT_EQ(fake.queuedBuffers(), FakeV4l2::kBuffers - 1);
    ASSERT_TRUE(fake.deliver(60));
    EXPECT_EQ(read(*driver, picture), 0);
    EXPECT_EQ(picture.pixelColor(0, 0), QColor(60, 60, 60));
    EXPECT_EQ(fake.queuedBuffers(), FakeV4l2::kBuffers - 1);
}

// Four quadrants of colour: red, green / blue, light grey.
QImage fourColours() {
    QImage picture(FakeV4l2::kWidth, FakeV4l2::kHeight, QImage::Format_RGB888);
    const int w = picture.width() / 2, h = picture.height() / 2;
    QPainter painter(&picture);
    painter.fillRect(0, 0, w, h, QColor(200, 40, 40));
    painter.fillRect(w, 0, w, h, QColor(40, 200, 40));
    painter.fillRect(0, h, w, h, QColor(40, 40, 200));
    painter.fillRect(w, h, w, h, QColor(220, 220, 220));
    return picture;
}

// The middle of each quadrant of picture (at any scale) is that quadrant's colour.
void expectFourColours(const QImage& picture) {
    const QColor expected[] = {{200, 40, 40}, {40, 200, 40}, {40, 40, 200}, {220, 220, 220}};
    for (int q = 0; q < 4; ++q) {
        const int x = picture.width() * (q % 2 ? 3 : 1) / 4;
        const int y = picture.height() * (q / 2 ? 3 : 1) / 4;
        const QColor got = picture.pixelColor(x, y);
        SCOPED_TRACE("quadrant " + std::to_string(q));
        EXPECT_NEAR(got.red(), expected[q].red(), 8);
        EXPECT_NEAR(got.green(), expected[q].green(), 8);
        EXPECT_NEAR(got.blue(), expected[q].blue(), 8);
    }
}

struct OwnFormatCase {
    const char* name;
    std::uint32_t fourcc; // the camera's only format
    QSize shown;          // the picture read to fit a 32x24 window
};

void PrintTo(const OwnFormatCase& c, std::ostream* os) {
    *os << c.name;
}

class OwnFormatTest : public FakeDeviceTest, public ::testing::WithParamInterface<OwnFormatCase> {};

// Catches a Connect that asks libv4l2 for RGB24, which converts a YUYV or MJPEG camera's
// frames inside DQBUF at full size: the camera must stream its own format to us, a YUYV frame
// be scaled before its colours convert (an MJPEG one decoded smaller), and the colours come
// out right.
TEST_P(OwnFormatTest, ConnectStreamsTheCamerasFormat) {
    const OwnFormatCase& c = GetParam();
    fake.formats = {{c.fourcc}, {V4L2_PIX_FMT_RGB24, V4L2_FMT_FLAG_EMULATED}};
    auto driver = openNode0();
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(fake.deliveredFourcc(), c.fourcc);
    EXPECT_EQ(driver->currentFormat().fourcc, c.fourcc);
    ASSERT_EQ(driver->startStreaming(), 0);
    ASSERT_TRUE(fake.deliver(fourColours()));
    QImage picture;
    ASSERT_EQ(read(*driver, picture, QSize(32, 24)), 0);
    EXPECT_EQ(picture.size(), c.shown);
    expectFourColours(picture);
    QImage full;
    if (c.shown != QSize(64, 48)) { // the scaled frame is still there at full size
        ASSERT_EQ(frames->lastFrameAtFullSize(full), 0);
        EXPECT_EQ(full.size(), QSize(64, 48));
        expectFourColours(full);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, OwnFormatTest,
                         ::testing::Values(OwnFormatCase{"Yuyv", V4L2_PIX_FMT_YUYV, {32, 24}},
                                           // decoded at 4/8, the smallest eighth covering
                                           OwnFormatCase{"Mjpeg", V4L2_PIX_FMT_MJPEG, {32, 24}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches the fake itself answering RGB24 whatever is asked: asked for RGB24, a YUYV camera
// streams YUYV and libv4l2 hands over RGB24, as for the programs that want it.
TEST_F(FakeDeviceTest, FakeEmulatesRgb24AsLibv4l2Does) {
    fake.formats = {{V4L2_PIX_FMT_YUYV}, {V4L2_PIX_FMT_RGB24, V4L2_FMT_FLAG_EMULATED}};
    auto driver = openNode0();
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(driver->setFormat({V4L2_PIX_FMT_RGB24, 64, 48, {1, 30}}), 0);
    EXPECT_EQ(fake.cameraFourcc(), V4L2_PIX_FMT_YUYV);
    EXPECT_EQ(fake.deliveredFourcc(), V4L2_PIX_FMT_RGB24);
    ASSERT_EQ(driver->startStreaming(), 0);
    ASSERT_TRUE(fake.deliver(fourColours()));
    QImage picture;
    ASSERT_EQ(read(*driver, picture), 0);
    expectFourColours(picture);
}

// Catches a frame the driver flagged V4L2_BUF_FLAG_ERROR shown (a torn or grey frame from a
// USB camera): the newest good frame is shown, the flagged buffer goes back to the device.
TEST_F(FakeDeviceTest, FlaggedFrameIsNotShown) {
    auto driver = openNode0();
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(driver->startStreaming(), 0);
    ASSERT_TRUE(fake.deliver(10));
    fake.flagNext = true;
    ASSERT_TRUE(fake.deliver(20));
    QImage picture;
    ASSERT_EQ(read(*driver, picture), 0);
    EXPECT_EQ(picture.pixelColor(5, 5), QColor(10, 10, 10));
    EXPECT_EQ(fake.queuedBuffers(), FakeV4l2::kBuffers - 1); // the good one held back
}

struct HoldCase {
    const char* name;
    std::uint32_t buffers; // what REQBUFS grants
    bool shownHeld;        // whether the frame shown may stay in the driver's buffer
    bool bothHeld;         // and beside it one taken before the next paint
};

void PrintTo(const HoldCase& c, std::ostream* os) {
    *os << c.name;
}

class HeldFrameTest : public FakeDeviceTest, public ::testing::WithParamInterface<HoldCase> {};

// Catches a held frame's buffer given back while Save DIB may still read it (a later frame
// written over the picture it gives), buffers held where too few would stay with the camera
// (under two queued it drops frames), none held where enough would (a copy of every frame), and
// the frame shown lost when the stream stops (Save DIB after Preview off): Save DIB is always
// the last frame shown, converted at full size, also while a newer one waits for the paint.
TEST_P(HeldFrameTest, SaveDibReadsTheFrameShownAndTheCameraKeepsTwoBuffers) {
    const HoldCase& c = GetParam();
    fake.formats = {{V4L2_PIX_FMT_YUYV}};
    fake.buffers = c.buffers;
    auto driver = openNode0();
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(driver->startStreaming(), 0);
    const std::size_t camerasLeast = std::min<std::size_t>(2, c.buffers - 1);
    QImage picture, full;
    const auto saved = [&] {
        EXPECT_EQ(frames->lastFrameAtFullSize(full), 0);
        EXPECT_EQ(full.size(), QSize(64, 48));
        return full.pixelColor(5, 5).green();
    };
    for (const unsigned char value : {30, 90, 150, 210}) {
        ASSERT_TRUE(fake.deliver(value));
        ASSERT_EQ(read(*driver, picture, QSize(32, 24)), 0);
        ASSERT_EQ(picture.size(), QSize(32, 24));
        EXPECT_EQ(frames->shownInDriversBuffer(), c.shownHeld) << int(value);
        EXPECT_GE(fake.queuedBuffers(), camerasLeast) << int(value);
        // A frame taken before the next paint: Save DIB still gives the one shown.
        const auto next = static_cast<unsigned char>(value + 20);
        ASSERT_TRUE(fake.deliver(next));
        ASSERT_EQ(frames->hold(*driver), 0);
        EXPECT_EQ(frames->shownInDriversBuffer(), c.bothHeld) << int(value);
        EXPECT_GE(fake.queuedBuffers(), camerasLeast) << int(value);
        EXPECT_NEAR(saved(), value, 3) << int(value);
        // Frames delivered into every buffer the camera has, and not read, change nothing.
        ASSERT_TRUE(fake.deliver(static_cast<unsigned char>(value + 40)));
        while (fake.deliver(static_cast<unsigned char>(value + 40))) {
        }
        EXPECT_NEAR(saved(), value, 3) << int(value);
        // The paint: the held frame is shown.
        ASSERT_EQ(frames->showHeld(QSize(32, 24), picture), 0);
        EXPECT_NEAR(saved(), next, 3) << int(value);
        ASSERT_EQ(read(*driver, picture, QSize(32, 24)), 0); // the one delivered after
        EXPECT_NEAR(saved(), value + 40, 3) << int(value);
    }
    driver->stopStreaming();
    EXPECT_FALSE(frames->shownInDriversBuffer());
    EXPECT_NEAR(saved(), 250, 3);
}

INSTANTIATE_TEST_SUITE_P(Cases, HeldFrameTest,
                         ::testing::Values(HoldCase{"SixBuffers", 6, true, true},
                                           HoldCase{"FourBuffers", 4, true, false},
                                           HoldCase{"ThreeBuffers", 3, false, false},
                                           HoldCase{"TwoBuffers", 2, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches flagged frames read as "no frame yet" when nothing else came (uvcvideo with nodrop=1
// on a failing cable): the window would never count them and the camera would stay connected,
// frozen; they read as damaged, and their buffers go back to the device.
TEST_F(FakeDeviceTest, OnlyFlaggedFramesReadAsDamaged) {
    auto driver = openNode0();
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(driver->startStreaming(), 0);
    fake.flagNext = true;
    ASSERT_TRUE(fake.deliver(20));
    QImage picture;
    EXPECT_EQ(read(*driver, picture), -EBADMSG);
    EXPECT_EQ(fake.queuedBuffers(), FakeV4l2::kBuffers);
}

// Catches an ioctl interrupted by a signal taken for a failure (the preview would stop):
// it is retried, at Connect and for a frame.
TEST_F(FakeDeviceTest, InterruptedCallIsRetried) {
    fake.interruptOnce = VIDIOC_S_FMT;
    auto driver = openNode0();
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(driver->startStreaming(), 0);
    ASSERT_TRUE(fake.deliver(30));
    fake.interruptOnce = VIDIOC_DQBUF;
    QImage picture;
    ASSERT_EQ(read(*driver, picture), 0);
    EXPECT_EQ(picture.pixelColor(5, 5), QColor(30, 30, 30));
    EXPECT_EQ(fake.interruptOnce, 0u);
}

// Catches a camera that lists no frame sizes getting none in the dialog (its format could
// not be chosen): it offers the size it is set to.
TEST_F(FakeDeviceTest, CameraListingNoSizesOffersItsOwn) {
    fake.listsSizes = false;
    fake.formats = {{V4L2_PIX_FMT_YUYV}};
    auto driver = openNode0();
    ASSERT_NE(driver, nullptr);
    std::vector<capture::PixelFormatChoice> formats;
    ASSERT_EQ(driver->enumerateFormats(formats), 0);
    ASSERT_EQ(formats.size(), 1u);
    ASSERT_EQ(formats[0].sizes.size(), 1u);
    EXPECT_EQ(formats[0].sizes[0].width, FakeV4l2::kWidth);
    EXPECT_EQ(formats[0].sizes[0].height, FakeV4l2::kHeight);
}

struct BytesUsedCase {
    const char* name;
    std::uint32_t fourcc;
    std::uint32_t bufferLength; // 0: a whole RGB24 frame's
    int bytesUsed;              // reported; -1: the frame's own length
};

void PrintTo(const BytesUsedCase& c, std::ostream* os) {
    *os << c.name;
}

class BytesUsedTest : public FakeDeviceTest, public ::testing::WithParamInterface<BytesUsedCase> {};

// A frame whose reported length a buggy driver got wrong is dropped as damaged, and the
// converter reads no byte past the buffer.
TEST_P(BytesUsedTest, WrongLengthIsADamagedFrame) {
    const BytesUsedCase& c = GetParam();
    fake.formats = {{c.fourcc}};
    if (c.bufferLength)
        fake.bufferLength = c.bufferLength;
    auto driver = openNode0();
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(driver->startStreaming(), 0);
    if (c.bytesUsed >= 0)
        fake.nextBytesUsed = static_cast<std::uint32_t>(c.bytesUsed);
    ASSERT_TRUE(fake.deliver(fourColours()));
    QImage picture;
    EXPECT_EQ(read(*driver, picture), -EBADMSG);
    EXPECT_EQ(fake.queuedBuffers(), FakeV4l2::kBuffers);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BytesUsedTest,
    ::testing::Values(
        // Catches a short frame converted (rows read past the frame's end).
        BytesUsedCase{"ShortYuyv", V4L2_PIX_FMT_YUYV, 0, FakeV4l2::kWidth * 2 * 10},
        // Catches bytesused not clamped to the buffer's length: the MJPEG frame runs on past
        // a buffer of 600 bytes (in memory the fake keeps readable) and would decode whole.
        BytesUsedCase{"OversizedMjpeg", V4L2_PIX_FMT_MJPEG, 600, -1}),
    [](const auto& info) { return std::string(info.param.name); });

struct CapturedLog {
    static inline QStringList lines;
    static inline QtMessageHandler previous = nullptr;
    static void handler(QtMsgType, const QMessageLogContext& context, const QString& text) {
        lines << QStringLiteral("%1: %2").arg(QString::fromLatin1(context.category), text);
    }
};

// The driver's category on at debug level whatever rules the environment sets.
QLoggingCategory::CategoryFilter previousFilter = nullptr;
void v4l2DebugOn(QLoggingCategory* category) {
    if (previousFilter)
        previousFilter(category);
    if (std::strcmp(category->categoryName(), "capture.v4l2") == 0)
        category->setEnabled(QtDebugMsg, true);
}

// Catches a failed Connect that leaves no trace: the log names the call and the errno.
TEST_F(FakeDeviceTest, FailedOpenIsLoggedWithItsErrno) {
    addNodes({NodeKind::Busy, NodeKind::Capture});
    previousFilter = QLoggingCategory::installFilter(v4l2DebugOn);
    CapturedLog::lines.clear();
    CapturedLog::previous = qInstallMessageHandler(CapturedLog::handler);
    int error = 0;
    capture::OpenV4l2Node(node(0), 352, 288, &error);
    fake.qbufFailures = 2 * FakeV4l2::kBuffers;
    auto driver = capture::OpenV4l2Node(node(1), 352, 288, &error);
    const int started = driver ? driver->startStreaming() : 0;
    qInstallMessageHandler(CapturedLog::previous);
    QLoggingCategory::installFilter(previousFilter);

    EXPECT_EQ(error, 0);
    EXPECT_EQ(started, -EINVAL);
    const QString all = CapturedLog::lines.join('\n');
    EXPECT_TRUE(all.contains(QString::fromStdString("capture.v4l2: open " + node(0))) &&
                all.contains("EBUSY"))
        << all.toStdString();
    EXPECT_TRUE(all.contains("VIDIOC_QBUF") && all.contains("EINVAL")) << all.toStdString();
}

struct WarningCase {
    const char* name;
    void (*plant)(FakeV4l2&, std::vector<NodeKind>&);
    bool connects;                       // Connect succeeds, then Preview is asked for
    std::vector<const char*> driverSays; // in one capture.v4l2 warning
    const char* windowSays;              // in one capture.window warning
};

void PrintTo(const WarningCase& c, std::ostream* os) {
    *os << c.name;
}

// Every line, with its level, whatever category; installed by the test with no rules set.
struct LeveledLog {
    static inline std::vector<std::pair<QtMsgType, QString>> lines;
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        lines.emplace_back(
            type, QStringLiteral("%1: %2").arg(QString::fromLatin1(context.category), text));
    }
    static bool warned(const QString& category, const std::vector<const char*>& parts) {
        for (const auto& [type, line] : lines) {
            if (type != QtWarningMsg || !line.startsWith(category + ": "))
                continue;
            bool all = true;
            for (const char* part : parts)
                all = all && line.contains(QLatin1String(part));
            if (all)
                return true;
        }
        return false;
    }
};

class FailureWarnsByDefault : public FakeDeviceTest,
                              public ::testing::WithParamInterface<WarningCase> {};

// Catches a state-changing failure that leaves no trace unless debug logging is on: with no
// logging rules set, the driver's warning names the call and the errno, and the window's
// warning its decision.
TEST_P(FailureWarnsByDefault, WithTheCallAndTheErrno) {
    const WarningCase& c = GetParam();
    std::vector<NodeKind> kinds = {NodeKind::Capture};
    c.plant(fake, kinds);
    addNodes(kinds);
    const capture::ScopedDriverFactory factory{[this](int index, int width, int height,
                                                      int* error) {
        return capture::OpenV4l2Node(node(static_cast<std::size_t>(index)), width, height, error);
    }};
    capture::CaptureWindow window(nullptr);
    window.resize(64, 48);
    LeveledLog::lines.clear();
    const QtMessageHandler previous = qInstallMessageHandler(LeveledLog::handler);
    const LRESULT connected = window.handleMessage(WM_CAP_DRIVER_CONNECT, 0, 0);
    const LRESULT previewing =
        connected ? window.handleMessage(WM_CAP_SET_PREVIEW, 1, 0) : LRESULT{FALSE};
    qInstallMessageHandler(previous);

    EXPECT_EQ(connected, c.connects ? TRUE : FALSE);
    EXPECT_EQ(previewing, FALSE);
    QStringList all;
    for (const auto& line : LeveledLog::lines)
        all << line.second;
    EXPECT_TRUE(LeveledLog::warned("capture.v4l2", c.driverSays)) << all.join('\n').toStdString();
    EXPECT_TRUE(LeveledLog::warned("capture.window", {c.windowSays}))
        << all.join('\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Cases, FailureWarnsByDefault,
                         ::testing::Values(WarningCase{"BusyNode",
                                                       [](FakeV4l2&, std::vector<NodeKind>& kinds) {
                                                           kinds = {NodeKind::Busy};
                                                       },
                                                       false,
                                                       {"open ", "EBUSY"},
                                                       "Connect 0 failed: EBUSY"},
                                           WarningCase{"FormatRefused",
                                                       [](FakeV4l2& fake, std::vector<NodeKind>&) {
                                                           fake.setFormatError = EBUSY;
                                                       },
                                                       false,
                                                       {"refused", "VIDIOC_S_FMT", "EBUSY"},
                                                       "Connect 0 failed: EBUSY"},
                                           WarningCase{"StreamDoesNotStart",
                                                       [](FakeV4l2& fake, std::vector<NodeKind>&) {
                                                           fake.qbufFailures =
                                                               2 * FakeV4l2::kBuffers;
                                                       },
                                                       true,
                                                       {"did not start", "VIDIOC_QBUF", "EINVAL"},
                                                       "the stream did not start: EINVAL"}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
