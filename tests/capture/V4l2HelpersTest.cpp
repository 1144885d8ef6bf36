// Tests of the V4L2 side that need no device: node order, frame-size choice, handles, conversion.
// SPDX-License-Identifier: MIT
#include "platform/capture/FrameConverter.h"
#include "platform/capture/V4l2Backend.h"
#include "platform/capture/V4l2Driver.h"
#include "platform/capture/V4l2Handles.h"
#include "tests/capture/ConvertFrame.h"
#include "tests/capture/MjpegFixture.h"
#include "tests/common/TempDir.h"

#include <QBuffer>
#include <QImage>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <linux/videodev2.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using capture::testing::ConvertToFit;
using capture::testing::ConvertWhole;

using capture::ChooseFrameSize;
using capture::FrameSize;
using capture::SizeOffer;
namespace fs = std::filesystem;

using testing_support::TempDir;

// Catches a lexical order (video10 before video2) or names that are not capture nodes.
TEST(ListVideoNodes, NumericOrderOfVideoNodesOnly) {
    TempDir dir;
    for (const char* name :
         {"video10", "video2", "video0", "videox", "video", "vbi0", "media0", "video3a"})
        std::ofstream(dir.path() / name) << "";
    const std::string d = dir.path().string();
    EXPECT_EQ(capture::ListVideoNodes(d),
              (std::vector<std::string>{d + "/video0", d + "/video2", d + "/video10"}));
    EXPECT_TRUE(capture::ListVideoNodes(d + "/missing").empty());
}

struct SizeCase {
    const char* name;
    std::vector<SizeOffer> offers;
    FrameSize window;
    FrameSize expected;
};

const std::vector<SizeOffer> kVivid = {
    SizeOffer::discrete(320, 180),   SizeOffer::discrete(640, 360),
    SizeOffer::discrete(640, 480),   SizeOffer::discrete(1280, 720),
    SizeOffer::discrete(1920, 1080), SizeOffer::discrete(3840, 2160)};

void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << c.name;
}

class ChooseFrameSizeTest : public ::testing::TestWithParam<SizeCase> {};

// Catches a size that does not cover the window, a larger one than needed, or no fallback.
TEST_P(ChooseFrameSizeTest, SmallestCoveringElseLargest) {
    const SizeCase& c = GetParam();
    EXPECT_EQ(ChooseFrameSize(c.offers, c.window.width, c.window.height), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChooseFrameSizeTest,
    ::testing::Values(
        SizeCase{"VividForThePanel", kVivid, {352, 288}, {640, 360}},
        SizeCase{"ExactSizeOffered",
                 {SizeOffer::discrete(640, 480), SizeOffer::discrete(352, 288),
                  SizeOffer::discrete(176, 144)},
                 {352, 288},
                 {352, 288}},
        SizeCase{"NoneCoversTakesLargest",
                 {SizeOffer::discrete(160, 120), SizeOffer::discrete(320, 240),
                  SizeOffer::discrete(176, 144)},
                 {352, 288},
                 {320, 240}},
        // Wide enough but too short is not covering.
        SizeCase{"HeightMatters",
                 {SizeOffer::discrete(1024, 200), SizeOffer::discrete(400, 300)},
                 {352, 288},
                 {400, 300}},
        SizeCase{"StepwiseRoundsUpToAStep", {{48, 1920, 16, 32, 1080, 8}}, {352, 290}, {352, 296}},
        SizeCase{"StepwiseTooSmallTakesMax", {{48, 320, 16, 32, 240, 8}}, {352, 288}, {320, 240}},
        SizeCase{"ContinuousGivesTheWindow", {{1, 4096, 1, 1, 4096, 1}}, {352, 288}, {352, 288}},
        // Catches a range's own maximum not counted as covering a window of just its size
        // (the camera would open at the larger discrete size).
        SizeCase{"StepwiseMaximumCovers",
                 {{160, 640, 160, 120, 480, 120}, SizeOffer::discrete(1280, 720)},
                 {640, 480},
                 {640, 480}},
        // Catches the maximum of a range whose steps do not land on it left out.
        SizeCase{"StepwiseMaximumOffTheGridCovers",
                 {{64, 650, 32, 48, 490, 24}, SizeOffer::discrete(1280, 720)},
                 {650, 490},
                 {650, 490}},
        SizeCase{"NothingOffered", {}, {352, 288}, {0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

struct SizeRangeCase {
    const char* name;
    SizeOffer offer;
    std::vector<FrameSize> expected;
};

void PrintTo(const SizeRangeCase& c, std::ostream* os) {
    *os << c.name;
}

class ExpandSizeOfferTest : public ::testing::TestWithParam<SizeRangeCase> {};

// Catches a range listed as its ends only, common sizes off the device's grid (the device
// would round them), sizes outside the range, and an end listed twice.
TEST_P(ExpandSizeOfferTest, EndsAndCommonSizesOnTheGrid) {
    EXPECT_EQ(capture::ExpandSizeOffer(GetParam().offer), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExpandSizeOfferTest,
    ::testing::Values(
        SizeRangeCase{"Discrete", SizeOffer::discrete(640, 480), {{640, 480}}},
        SizeRangeCase{"Stepwise",
                      {64, 1280, 64, 48, 960, 48},
                      {{64, 48}, {320, 240}, {640, 480}, {1024, 768}, {1280, 720}, {1280, 960}}},
        SizeRangeCase{"ContinuousEndsAreCommonSizes",
                      {160, 640, 1, 120, 480, 1},
                      {{160, 120}, {320, 240}, {352, 288}, {640, 360}, {640, 480}}},
        SizeRangeCase{"RangeOfOneSize", {320, 320, 16, 240, 240, 16}, {{320, 240}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct IntervalRangeCase {
    const char* name;
    capture::IntervalOffer offer;
    std::vector<capture::FrameInterval> expected;
};

void PrintTo(const IntervalRangeCase& c, std::ostream* os) {
    *os << c.name;
}

class ExpandIntervalOfferTest : public ::testing::TestWithParam<IntervalRangeCase> {};

// Catches a range listed as its ends only, rates outside it or off its steps, an end listed
// twice, and the order (slowest first, as the device lists discrete rates).
TEST_P(ExpandIntervalOfferTest, SlowestEndCommonRatesFastestEnd) {
    EXPECT_EQ(capture::ExpandIntervalOffer(GetParam().offer), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExpandIntervalOfferTest,
    ::testing::Values(
        IntervalRangeCase{"Discrete", capture::IntervalOffer::discrete({1, 30}), {{1, 30}}},
        IntervalRangeCase{"Continuous",
                          {{1, 30}, {1, 1}, {}},
                          {{1, 1}, {1, 5}, {1, 10}, {1, 15}, {1, 20}, {1, 25}, {1, 30}}},
        // Steps of 1/30 s from 1/30 s: 1/10 and 1/15 lie on them, 1/20 and 1/25 do not.
        IntervalRangeCase{
            "Stepwise", {{1, 30}, {1, 5}, {1, 30}}, {{1, 5}, {1, 10}, {1, 15}, {1, 30}}},
        // The same grid in 100 ns units, as UVC cameras report it.
        IntervalRangeCase{"StepwiseIn100ns",
                          {{1000000, 30000000}, {2000000, 10000000}, {1000000, 30000000}},
                          {{2000000, 10000000}, {1, 10}, {1, 15}, {1000000, 30000000}}},
        IntervalRangeCase{"NoCommonRateInside", {{1, 4}, {1, 2}, {}}, {{1, 2}, {1, 4}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Catches a node that is not a V4L2 capture device taken as a driver, and an index past the
// last driver.
TEST(OpenV4l2Driver, NoCaptureNodeIsNoDriver) {
    TempDir dir;
    std::ofstream(dir.path() / "video0") << "not a device";
    int error = 0;
    EXPECT_EQ(capture::OpenV4l2Driver(0, 352, 288, &error, dir.path().string()), nullptr);
    EXPECT_EQ(error, -ENODEV);
    EXPECT_EQ(capture::OpenV4l2Driver(-1, 352, 288, &error, dir.path().string()), nullptr);
    EXPECT_EQ(capture::OpenV4l2Driver(0, 352, 288, &error, (dir.path() / "none").string()),
              nullptr);
    EXPECT_EQ(error, -ENODEV);
}

bool isOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

// Catches a double close after a move, and a reset that leaks the old descriptor.
TEST(UniqueFd, MoveLeavesEmptyAndResetCloses) {
    capture::UniqueFd a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int raw = a.get();
    ASSERT_TRUE(a.isValid());
    capture::UniqueFd b(std::move(a));
    EXPECT_EQ(a.get(), -1);
    EXPECT_EQ(b.get(), raw);
    b.reset();
    EXPECT_FALSE(isOpen(raw));
    EXPECT_FALSE(b.isValid());
    {
        capture::UniqueFd c(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        const int fd = c.release();
        EXPECT_TRUE(isOpen(fd));
        ::close(fd);
    }
}

v4l2_pix_format pixFormat(std::uint32_t fourcc, std::uint32_t width, std::uint32_t height,
                          std::uint32_t bytesPerLine, std::uint32_t size) {
    v4l2_pix_format format = {};
    format.pixelformat = fourcc;
    format.width = width;
    format.height = height;
    format.bytesperline = bytesPerLine;
    format.sizeimage = size;
    format.field = V4L2_FIELD_NONE;
    return format;
}

// Catches a row stride taken as the packed width, and a short frame read past its end.
TEST(FrameConverter, Rgb24RowsCopiedWithTheirStride) {
    auto converter = capture::FrameConverter::createStandalone();
    ASSERT_NE(converter, nullptr);
    const int width = 3, height = 2, stride = 16; // 9 bytes of pixels, 7 of padding
    std::vector<unsigned char> frame(stride * height, 0xEE);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width * 3; ++x)
            frame[y * stride + x] = static_cast<unsigned char>(y * 100 + x);
    QImage picture;
    ASSERT_EQ(ConvertWhole(*converter,
                           pixFormat(V4L2_PIX_FMT_RGB24, width, height, stride, frame.size()),
                           frame.data(), frame.size(), picture),
              0);
    ASSERT_EQ(picture.size(), QSize(width, height));
    EXPECT_EQ(picture.pixelColor(0, 0), QColor(0, 1, 2));
    EXPECT_EQ(picture.pixelColor(2, 1), QColor(106, 107, 108));
    EXPECT_EQ(ConvertWhole(*converter, pixFormat(V4L2_PIX_FMT_RGB24, width, height, stride, 0),
                           frame.data(), frame.size() - 8, picture),
              -EBADMSG);
}

// Catches YUYV decoded with the wrong byte order, chroma or luma range: neutral chroma gives
// greys of luma stretched from the cameras' 16-235 range to 0-255, strong V gives red, strong
// U blue. A width of 6 (12 bytes a row) catches a stride assumed a multiple of 16.
TEST(FrameConverter, YuyvToRgb) {
    auto converter = capture::FrameConverter::createStandalone();
    ASSERT_NE(converter, nullptr);
    for (int width : {8, 6}) {
        const int height = 2;
        std::vector<unsigned char> frame;
        for (int y = 0; y < height; ++y) {
            for (int pair = 0; pair < width / 2; ++pair) {
                if (y == 0) { // greys: Y0 U Y1 V with U = V = 128
                    frame.insert(frame.end(), {static_cast<unsigned char>(40 * pair + 20), 128,
                                               static_cast<unsigned char>(40 * pair + 40), 128});
                } else if (pair % 2 == 0) { // reddish: V high
                    frame.insert(frame.end(), {100, 128, 100, 240});
                } else { // bluish: U high
                    frame.insert(frame.end(), {100, 240, 100, 128});
                }
            }
        }
        QImage picture;
        ASSERT_EQ(ConvertWhole(*converter,
                               pixFormat(V4L2_PIX_FMT_YUYV, width, height, width * 2, frame.size()),
                               frame.data(), frame.size(), picture),
                  0)
            << width;
        ASSERT_EQ(picture.size(), QSize(width, height));
        for (int x = 0; x < width; ++x) {
            const QColor grey = picture.pixelColor(x, 0);
            const int luma = x % 2 == 0 ? 40 * (x / 2) + 20 : 40 * (x / 2) + 40;
            const int expected = std::clamp((luma - 16) * 255 / 219, 0, 255);
            EXPECT_NEAR(grey.red(), expected, 2) << width << "," << x;
            EXPECT_EQ(grey.red(), grey.green());
            EXPECT_EQ(grey.green(), grey.blue());
        }
        const QColor red = picture.pixelColor(0, 1);
        EXPECT_GT(red.red(), red.green() + 100);
        EXPECT_GT(red.red(), red.blue() + 100);
        const QColor blue = picture.pixelColor(2, 1);
        EXPECT_GT(blue.blue(), blue.red() + 100);
        EXPECT_GT(blue.blue(), blue.green() + 100);
    }
}

// Catches an MJPEG frame decoded wrongly: the result must match Qt's own JPEG decoder of the
// same bytes; a truncated frame is reported, not shown.
TEST(FrameConverter, MjpegMatchesAnIndependentDecoder) {
    auto converter = capture::FrameConverter::createStandalone();
    ASSERT_NE(converter, nullptr);
    QImage source(64, 48, QImage::Format_RGB888);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x)
            source.setPixelColor(x, y, QColor(x * 4, y * 5, x < 32 ? 200 : 30));
    std::vector<unsigned char> jpeg = EncodeMjpeg(source, 95);
    QImage oracle = QImage::fromData(jpeg.data(), static_cast<int>(jpeg.size()), "JPEG")
                        .convertToFormat(QImage::Format_RGB888);
    ASSERT_FALSE(oracle.isNull());

    QImage picture;
    ASSERT_EQ(ConvertWhole(*converter, pixFormat(V4L2_PIX_FMT_MJPEG, 64, 48, 0, jpeg.size()),
                           jpeg.data(), jpeg.size(), picture),
              0);
    ASSERT_EQ(picture.size(), oracle.size());
    int worst = 0;
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) {
            const QColor a = picture.pixelColor(x, y), b = oracle.pixelColor(x, y);
            worst = std::max({worst, std::abs(a.red() - b.red()), std::abs(a.green() - b.green()),
                              std::abs(a.blue() - b.blue())});
        }
    EXPECT_LE(worst, 6); // IDCT and upsampling differ slightly between decoders

    jpeg.resize(jpeg.size() / 3);
    EXPECT_NE(ConvertWhole(*converter, pixFormat(V4L2_PIX_FMT_MJPEG, 64, 48, 0, jpeg.size()),
                           jpeg.data(), jpeg.size(), picture),
              0);
}

} // namespace
