// Tests of the frame path: the layouts a driver reports, checked before any converter sees them;
// YUV frames scaled before they convert, MJPEG frames decoded at a smaller scale, and the frame
// kept for Save DIB.
// SPDX-License-Identifier: MIT
#include "platform/capture/frames/FramePath.h"
#include "platform/capture/frames/FrameConverter.h"
#include "tests/common/MjpegFixture.h"
#include "tests/platform/capture/frames/ConvertFrame.h"
#include "tests/platform/capture/frames/YuvFrames.h"

#include "platform/capture/driver/FormatText.h"

#include <QImage>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <iterator>
#include <libyuv/convert.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>
#include <linux/videodev2.h>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using capture::testing::ConvertToFit;
using capture::testing::ConvertWhole;
using capture::testing::pack;
using capture::testing::pixFormat;
using capture::testing::YuvFormat;
using capture::testing::YuvPicture;

struct LayoutCase {
    const char* name;
    capture::FrameLayout layout; // as the driver reports it
    std::size_t bytes;           // the frame holds
    int expected;
};

void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << c.name;
}

class ReportedLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(ReportedLayoutTest, IsCheckedAgainstItsFormatsOwnMinimum) {
    const LayoutCase& c = GetParam();
    // Exactly the frame's bytes on the heap: a read past them is a sanitizer's report.
    const std::vector<unsigned char> bytes(c.bytes, 0x60);
    capture::FramePath path(capture::FrameConverter::createStandalone());
    QImage picture;
    EXPECT_EQ(path.show({c.layout, bytes.data(), bytes.size()}, {}, picture), c.expected);
    if (c.expected == 0) {
        EXPECT_EQ(picture.width(), static_cast<int>(c.layout.width));
        EXPECT_EQ(picture.height(), static_cast<int>(c.layout.height));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReportedLayoutTest,
    ::testing::Values(
        // Catches a stride of 0 handed to libv4lconvert as it came: it takes it literally (a
        // Bayer frame so reported crashed it under AddressSanitizer); packed rows are meant.
        LayoutCase{"BayerWithoutStride", {V4L2_PIX_FMT_SBGGR8, 64, 48, 0}, 64 * 48, 0},
        // Catches a stride shorter than a row of pixels passed on (rows would overlap and
        // the last one run past the frame).
        LayoutCase{
            "YuyvStrideShorterThanARow", {V4L2_PIX_FMT_YUYV, 64, 48, 100}, 128 * 48, -EBADMSG},
        LayoutCase{"Bgr24StrideShorterThanARow",
                   {V4L2_PIX_FMT_BGR24, 64, 48, 64 * 2},
                   64 * 3 * 48,
                   -EBADMSG},
        // Catches a frame one byte short of its last plane converted.
        LayoutCase{
            "Nv12OneByteShort", {V4L2_PIX_FMT_NV12, 64, 48, 0}, 64 * 48 * 3 / 2 - 1, -EBADMSG},
        // Catches padded rows refused: a stride above the row is a layout cameras use.
        LayoutCase{"Rgb24PaddedRows", {V4L2_PIX_FMT_RGB24, 64, 48, 256}, 256 * 47 + 192, 0},
        // Catches a size no camera has reaching the converter.
        LayoutCase{"ZeroHeight", {V4L2_PIX_FMT_YUYV, 64, 0, 0}, 128, -EBADMSG}),
    [](const auto& info) { return std::string(info.param.name); });

// A frame of four solid quadrants, 4:2:0 chroma constant on each: top left white (Y 235,
// which is 255 in RGB: filtering that loses a level shows there), top right red, bottom left
// blue, bottom right mid grey.
YuvPicture quadrants(int width, int height) {
    const int ys[4] = {235, 81, 41, 126}, us[4] = {128, 90, 240, 128}, vs[4] = {128, 240, 110, 128};
    YuvPicture p{width, height, {}, {}, {}};
    const auto quadrant = [&](int x, int row) {
        return (x < width / 2 ? 0 : 1) + (row < height / 2 ? 0 : 2);
    };
    for (int row = 0; row < height; ++row)
        for (int x = 0; x < width; ++x)
            p.y.push_back(ys[quadrant(x, row)]);
    for (int row = 0; row < height; row += 2)
        for (int x = 0; x < width; x += 2) {
            p.u.push_back(us[quadrant(x, row)]);
            p.v.push_back(vs[quadrant(x, row)]);
        }
    return p;
}

class FramePathToFit : public ::testing::TestWithParam<YuvFormat> {};

// Catches the scaled path reading a plane at the wrong place, swapping chroma or channels,
// turning the picture over, rounding a solid colour off (white to 253) or giving the wrong
// size; and the kept frame not being the one last shown: away from the quadrants' edges each
// colour equals the full-size conversion's exactly, Save's full-size picture equals convert's,
// and survives a damaged frame; a frame that fits is not scaled and keeps nothing.
TEST_P(FramePathToFit, ScalesBeforeConvertingAndKeepsTheFrame) {
    constexpr int width = 64, height = 48;
    const std::uint32_t fourcc = GetParam().fourcc;
    const std::vector<unsigned char> frame = pack(quadrants(width, height), fourcc);
    const v4l2_pix_format format = pixFormat(fourcc, width, height, frame.size());
    auto converter = capture::FrameConverter::createStandalone();
    capture::FramePath path(capture::FrameConverter::createStandalone());
    ASSERT_NE(converter, nullptr);
    QImage full, scaled, kept;
    ASSERT_EQ(ConvertWhole(*converter, format, frame.data(), frame.size(), full), 0);
    EXPECT_EQ(path.lastFrameAtFullSize(kept), -ENODATA) << "nothing scaled yet";

    ASSERT_EQ(ConvertToFit(path, format, frame.data(), frame.size(), QSize(20, 20), scaled), 0);
    ASSERT_EQ(scaled.size(), QSize(20, 15)); // 64 x 48 within 20 x 20, aspect kept
    ASSERT_EQ(scaled.format(), capture::kPictureFormat);
    EXPECT_EQ(qRed(full.pixel(2, 2)), 255) << "white";
    const QPoint inside[4] = {{3, 3}, {16, 3}, {3, 11}, {16, 11}};
    const QPoint fullInside[4] = {{10, 10}, {50, 10}, {10, 40}, {50, 40}};
    for (int q = 0; q < 4; ++q)
        for (int dx = -2; dx <= 2; ++dx)
            for (int dy = -2; dy <= 2; ++dy)
                EXPECT_EQ(QColor(scaled.pixel(inside[q] + QPoint(dx, dy))),
                          QColor(full.pixel(fullInside[q])))
                    << "quadrant " << q << " at " << dx << "," << dy;

    ASSERT_EQ(path.lastFrameAtFullSize(kept), 0);
    EXPECT_EQ(kept, full);

    // A damaged frame leaves the last good one kept, as the window keeps its picture.
    std::vector<unsigned char> other(frame.size(), 0x80);
    QImage spare;
    EXPECT_EQ(ConvertToFit(path, format, other.data(), frame.size() / 2, QSize(20, 20), spare),
              -EBADMSG);
    ASSERT_EQ(path.lastFrameAtFullSize(kept), 0);
    EXPECT_EQ(kept, full);

    // A frame that fits comes out whole, as convert gives it; nothing stays kept.
    ASSERT_EQ(ConvertToFit(path, format, frame.data(), frame.size(), QSize(64, 64), scaled), 0);
    EXPECT_EQ(scaled, full);
    EXPECT_EQ(path.lastFrameAtFullSize(kept), -ENODATA);
}

INSTANTIATE_TEST_SUITE_P(Formats, FramePathToFit,
                         ::testing::Values(YuvFormat{"YUYV", V4L2_PIX_FMT_YUYV, 0},
                                           YuvFormat{"UYVY", V4L2_PIX_FMT_UYVY, 0},
                                           YuvFormat{"NV12", V4L2_PIX_FMT_NV12, 0},
                                           YuvFormat{"YU12", V4L2_PIX_FMT_YUV420, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Bytes of any value: every one is a valid sample of a packed 4:2:2 or NV12 frame, clipping
// included.
std::vector<unsigned char> randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<unsigned char> bytes(size);
    for (unsigned char& b : bytes)
        b = static_cast<unsigned char>(rng());
    return bytes;
}

struct PackedCase {
    const char* name;
    std::uint32_t fourcc;
    int width, height;
    std::uint32_t bytesPerLine; // as the driver reports it; 0: packed rows
};

void PrintTo(const PackedCase& c, std::ostream* os) {
    *os << c.name;
}

class KeptPlanesTest : public ::testing::TestWithParam<PackedCase> {};

// Catches Save DIB of a packed 4:2:2 frame shown scaled differing from the frame converted at
// full size: the kept frame read in another layout (its reported stride lost, or its bytes cut
// at the packed size), U and V swapped for a V-first order, or the scaled path's scratch taken
// for the frame. Random bytes at a size of libyuv's whole SIMD runs, an odd width and padded
// rows; every pixel equal.
TEST_P(KeptPlanesTest, SaveDibIsTheFrameConvertedAtFullSizeBitForBit) {
    const PackedCase& c = GetParam();
    const std::size_t line = static_cast<std::size_t>((c.width + 1) / 2) * 4;
    const std::size_t stride = c.bytesPerLine ? c.bytesPerLine : line;
    const std::vector<unsigned char> frame =
        randomBytes(stride * static_cast<std::size_t>(c.height - 1) + line, c.fourcc);
    v4l2_pix_format format = pixFormat(c.fourcc, c.width, c.height, frame.size());
    format.bytesperline = c.bytesPerLine;
    auto converter = capture::FrameConverter::createStandalone();
    capture::FramePath path(capture::FrameConverter::createStandalone());
    QImage full, scaled, kept;
    ASSERT_EQ(ConvertWhole(*converter, format, frame.data(), frame.size(), full), 0);
    const QSize fit(c.width / 2, c.height / 2);
    ASSERT_EQ(ConvertToFit(path, format, frame.data(), frame.size(), fit, scaled), 0);
    ASSERT_LT(scaled.width(), c.width) << "not shown scaled: nothing would be kept";
    ASSERT_EQ(path.lastFrameAtFullSize(kept), 0);
    ASSERT_EQ(kept.size(), full.size());
    EXPECT_EQ(kept, full);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeptPlanesTest,
    ::testing::Values(PackedCase{"Yuyv640x480", V4L2_PIX_FMT_YUYV, 640, 480, 0},
                      PackedCase{"Uyvy640x480", V4L2_PIX_FMT_UYVY, 640, 480, 0},
                      PackedCase{"Yvyu640x480", V4L2_PIX_FMT_YVYU, 640, 480, 0},
                      PackedCase{"Vyuy640x480", V4L2_PIX_FMT_VYUY, 640, 480, 0},
                      PackedCase{"YuyvOddWidth", V4L2_PIX_FMT_YUYV, 37, 5, 0},
                      PackedCase{"UyvyOddWidth", V4L2_PIX_FMT_UYVY, 37, 5, 0},
                      PackedCase{"YuyvPaddedRows", V4L2_PIX_FMT_YUYV, 66, 10, 66 * 2 + 12},
                      PackedCase{"UyvyPaddedRows", V4L2_PIX_FMT_UYVY, 66, 10, 66 * 2 + 12},
                      PackedCase{"VyuyPaddedRows", V4L2_PIX_FMT_VYUY, 66, 10, 66 * 2 + 12}),
    [](const auto& info) { return std::string(info.param.name); });

// One frame shown through a frame path, as the driver hands it over.
struct ShownFrame {
    const char* what; // what the step checks
    std::uint32_t fourcc;
    int width, height;
    bool damaged;
    int keptAfter; // the step whose frame Save DIB gives after this one; -1: none
};

// A frame of the step: random samples for the raw formats, a JPEG of a gradient for MJPEG; a
// damaged one cut short (a raw one by a byte, within its last row).
std::vector<unsigned char> frameOf(const ShownFrame& step, unsigned seed) {
    if (step.fourcc == V4L2_PIX_FMT_MJPEG) {
        QImage source(step.width, step.height, QImage::Format_RGB888);
        for (int y = 0; y < step.height; ++y)
            for (int x = 0; x < step.width; ++x)
                source.setPixelColor(x, y, QColor(x * 3, y * 4, 90));
        std::vector<unsigned char> jpeg = EncodeMjpeg(source, 85);
        if (step.damaged)
            jpeg.resize(jpeg.size() / 2);
        return jpeg;
    }
    const std::size_t pixels = static_cast<std::size_t>(step.width) * step.height;
    std::vector<unsigned char> bytes =
        randomBytes(step.fourcc == V4L2_PIX_FMT_NV12 ? pixels * 3 / 2 : pixels * 2, seed);
    if (step.damaged)
        bytes.pop_back();
    return bytes;
}

// Catches the kept frame not being the last one shown scaled: a damaged frame after a good one
// (a JPEG that fails to decode, a raw frame too short) replacing it, the layout left at an
// earlier frame's size or format, or a frame shown whole still giving an older one. After each
// frame Save DIB must be the full-size conversion of the frame named in its row.
TEST(KeptFrameTest, FollowsTheLastFrameShownScaled) {
    const ShownFrame steps[] = {
        {"a YUYV frame shown scaled", V4L2_PIX_FMT_YUYV, 64, 48, false, 0},
        {"an MJPEG frame that fails to decode", V4L2_PIX_FMT_MJPEG, 64, 48, true, 0},
        {"a YUYV frame a byte short", V4L2_PIX_FMT_YUYV, 64, 48, true, 0},
        {"an NV12 frame: its bytes copied", V4L2_PIX_FMT_NV12, 64, 48, false, 3},
        {"a YUYV frame of another size after a copy", V4L2_PIX_FMT_YUYV, 96, 72, false, 4},
        {"a UYVY frame, smaller", V4L2_PIX_FMT_UYVY, 48, 36, false, 5},
        {"a UYVY frame too short", V4L2_PIX_FMT_UYVY, 48, 36, true, 5},
        {"a YUYV frame of the same size", V4L2_PIX_FMT_YUYV, 48, 36, false, 7},
        {"a YUYV frame that fits: shown whole", V4L2_PIX_FMT_YUYV, 32, 24, false, -1},
    };
    const QSize fit(32, 32);
    std::vector<std::vector<unsigned char>> frames;
    auto converter = capture::FrameConverter::createStandalone();
    capture::FramePath path(capture::FrameConverter::createStandalone());
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const ShownFrame& step = steps[i];
        frames.push_back(frameOf(step, static_cast<unsigned>(i) + 1));
        const std::vector<unsigned char>& frame = frames.back();
        const v4l2_pix_format format =
            pixFormat(step.fourcc, step.width, step.height, frame.size());
        QImage shown, kept;
        EXPECT_EQ(ConvertToFit(path, format, frame.data(), frame.size(), fit, shown),
                  step.damaged ? -EBADMSG : 0)
            << step.what;
        if (step.keptAfter < 0) {
            EXPECT_EQ(path.lastFrameAtFullSize(kept), -ENODATA) << step.what;
            continue;
        }
        const ShownFrame& source = steps[step.keptAfter];
        const std::vector<unsigned char>& bytes = frames[static_cast<std::size_t>(step.keptAfter)];
        QImage full;
        ASSERT_EQ(ConvertWhole(*converter,
                               pixFormat(source.fourcc, source.width, source.height, bytes.size()),
                               bytes.data(), bytes.size(), full),
                  0);
        ASSERT_EQ(path.lastFrameAtFullSize(kept), 0) << step.what;
        EXPECT_EQ(kept, full) << step.what;
    }
}

// Catches a format the converter cannot scale being scaled or dropped: a Bayer frame comes out
// at full size, as the window then scales it itself.
TEST(FramePathToFitOthers, FormatsItDoesNotScaleComeOutWhole) {
    const std::vector<unsigned char> bayer = randomBytes(64 * 48, 7);
    capture::FramePath path(capture::FrameConverter::createStandalone());
    QImage picture, kept;
    ASSERT_EQ(ConvertToFit(path, pixFormat(V4L2_PIX_FMT_SBGGR8, 64, 48, bayer.size()), bayer.data(),
                           bayer.size(), QSize(20, 20), picture),
              0);
    EXPECT_EQ(picture.size(), QSize(64, 48));
    EXPECT_EQ(path.lastFrameAtFullSize(kept), -ENODATA);
}

struct JpegScaleCase {
    QSize frame, fit, decoded; // decoded: what the window gets; frame when it is not scaled
};

void PrintTo(const JpegScaleCase& c, std::ostream* os) {
    *os << c.frame.width() << 'x' << c.frame.height() << " in " << c.fit.width() << 'x'
        << c.fit.height();
}

class JpegScaleTest : public ::testing::TestWithParam<JpegScaleCase> {};

// Catches an MJPEG frame decoded whole for a small window (1920x1080 costs 6.4 ms a frame
// whole, 4.1 ms at 2/8), one decoded smaller than the window shows it (a blurred picture), a
// slow odd scale chosen (3/8 to 7/8 run in plain C), wrong colours at a scale, and Save DIB
// without the camera's whole frame.
TEST_P(JpegScaleTest, DecodesAtTheSmallestHalvingThatCoversTheWindow) {
    const JpegScaleCase& c = GetParam();
    QImage source(c.frame, QImage::Format_RGB888);
    source.fill(QColor(200, 30, 60));
    const std::vector<unsigned char> jpeg = EncodeMjpeg(source, 90);
    capture::FramePath path(capture::FrameConverter::createStandalone());
    QImage picture, kept;
    ASSERT_EQ(
        ConvertToFit(path,
                     pixFormat(V4L2_PIX_FMT_MJPEG, static_cast<std::uint32_t>(c.frame.width()),
                               static_cast<std::uint32_t>(c.frame.height()), jpeg.size()),
                     jpeg.data(), jpeg.size(), c.fit, picture),
        0);
    EXPECT_EQ(picture.size(), c.decoded);
    const QColor centre = picture.pixelColor(picture.width() / 2, picture.height() / 2);
    EXPECT_NEAR(centre.red(), 200, 6);
    EXPECT_NEAR(centre.green(), 30, 6);
    EXPECT_NEAR(centre.blue(), 60, 6);
    if (c.decoded == c.frame) {
        EXPECT_EQ(path.lastFrameAtFullSize(kept), -ENODATA);
        return;
    }
    ASSERT_EQ(path.lastFrameAtFullSize(kept), 0);
    EXPECT_EQ(kept.size(), c.frame);
    EXPECT_NEAR(kept.pixelColor(kept.width() / 2, kept.height() / 2).red(), 200, 6);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, JpegScaleTest,
    ::testing::Values(JpegScaleCase{{1920, 1080}, {352, 288}, {480, 270}}, // 2/8 covers 352x198
                      JpegScaleCase{{1280, 720}, {352, 288}, {640, 360}},  // 2/8 is 320 wide
                      JpegScaleCase{{640, 480}, {352, 288}, {640, 480}},   // 4/8 is 320 wide
                      JpegScaleCase{{64, 48}, {20, 20}, {32, 24}},         // 20x15 fitted
                      JpegScaleCase{{64, 48}, {8, 6}, {8, 6}},             // 1/8
                      JpegScaleCase{{66, 50}, {8, 6}, {9, 7}},             // rounded up
                      JpegScaleCase{{64, 48}, {100, 100}, {64, 48}}, // smaller than the window
                      JpegScaleCase{{64, 48}, {}, {64, 48}}));       // full size asked

} // namespace

namespace {

struct TwinCase {
    const char* name;
    std::uint32_t fourcc; // interleaved: packed 4:2:2 or semi-planar
    std::uint32_t twin;   // the planar format of the same samples
    int width, height;
    QSize fit;
};

void PrintTo(const TwinCase& c, std::ostream* os) {
    *os << c.name;
}

// The frame's samples as its planar twin lays them out: Y, then the first and second chroma
// planes (a semi-planar V-first frame's twin is V-first too).
std::vector<unsigned char> planarTwin(const TwinCase& c, const std::vector<unsigned char>& frame) {
    const int w = c.width, h = c.height, cw = (w + 1) / 2;
    const bool packed = c.fourcc == V4L2_PIX_FMT_YUYV || c.fourcc == V4L2_PIX_FMT_YVYU ||
                        c.fourcc == V4L2_PIX_FMT_UYVY || c.fourcc == V4L2_PIX_FMT_VYUY;
    const int ch =
        packed || c.fourcc == V4L2_PIX_FMT_NV16 || c.fourcc == V4L2_PIX_FMT_NV61 ? h : (h + 1) / 2;
    std::vector<unsigned char> twin(static_cast<std::size_t>(w) * h +
                                    2 * static_cast<std::size_t>(cw) * ch);
    unsigned char* y = twin.data();
    unsigned char* a = y + static_cast<std::size_t>(w) * h;
    unsigned char* b = a + static_cast<std::size_t>(cw) * ch;
    if (packed) {
        // 422P is U first: a V-first frame's second chroma sample is its U.
        const bool lumaFirst = c.fourcc == V4L2_PIX_FMT_YUYV || c.fourcc == V4L2_PIX_FMT_YVYU;
        const bool vFirst = c.fourcc == V4L2_PIX_FMT_YVYU || c.fourcc == V4L2_PIX_FMT_VYUY;
        (lumaFirst ? libyuv::YUY2ToI422 : libyuv::UYVYToI422)(
            frame.data(), cw * 4, y, w, vFirst ? b : a, cw, vFirst ? a : b, cw, w, h);
    } else {
        std::memcpy(y, frame.data(), static_cast<std::size_t>(w) * h);
        libyuv::SplitUVPlane(frame.data() + static_cast<std::size_t>(w) * h, cw * 2, a, cw, b, cw,
                             cw, ch);
    }
    return twin;
}

class InterleavedTwinTest : public ::testing::TestWithParam<TwinCase> {};

// Catches the interleaved formats, now scaled straight from the frame, coming out otherwise than
// the same samples laid out in planes (which are scaled where they lie): a sample taken from a
// neighbouring channel, a row pair blended at the wrong height (luma and 4:2:2 chroma rows are
// sampled at their own heights), U and V swapped, the tail of an odd width or the last row read
// wrongly. Random bytes, window sizes, odd sizes, ratios past a quarter; every pixel equal.
TEST_P(InterleavedTwinTest, ScaledPictureEqualsItsPlanarTwinsBitForBit) {
    const TwinCase& c = GetParam();
    const auto layout = capture::LayoutOf(
        {c.fourcc, static_cast<std::uint32_t>(c.width), static_cast<std::uint32_t>(c.height), 0});
    ASSERT_TRUE(layout.has_value());
    const std::vector<unsigned char> frame = randomBytes(layout->bytes, c.fourcc + c.twin);
    const std::vector<unsigned char> twin = planarTwin(c, frame);
    capture::FramePath path(capture::FrameConverter::createStandalone());
    QImage ours, theirs;
    ASSERT_EQ(ConvertToFit(path, pixFormat(c.fourcc, c.width, c.height, frame.size()), frame.data(),
                           frame.size(), c.fit, ours),
              0);
    ASSERT_EQ(ConvertToFit(path, pixFormat(c.twin, c.width, c.height, twin.size()), twin.data(),
                           twin.size(), c.fit, theirs),
              0);
    ASSERT_LT(ours.width(), c.width) << "not scaled";
    ASSERT_EQ(ours.size(), theirs.size());
    EXPECT_EQ(ours, theirs);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InterleavedTwinTest,
    ::testing::Values(
        TwinCase{"Yuyv640x480", V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_YUV422P, 640, 480, {352, 288}},
        TwinCase{"Yuyv1280x720", V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_YUV422P, 1280, 720, {352, 288}},
        TwinCase{"Yuyv1920x1080", V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_YUV422P, 1920, 1080, {352, 288}},
        TwinCase{"Uyvy1280x720", V4L2_PIX_FMT_UYVY, V4L2_PIX_FMT_YUV422P, 1280, 720, {352, 288}},
        TwinCase{"Yvyu640x480", V4L2_PIX_FMT_YVYU, V4L2_PIX_FMT_YUV422P, 640, 480, {352, 288}},
        TwinCase{"Vyuy640x480", V4L2_PIX_FMT_VYUY, V4L2_PIX_FMT_YUV422P, 640, 480, {352, 288}},
        TwinCase{"YuyvOddSize", V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_YUV422P, 37, 9, {20, 20}},
        TwinCase{"UyvyOddSize", V4L2_PIX_FMT_UYVY, V4L2_PIX_FMT_YUV422P, 37, 9, {20, 20}},
        TwinCase{"Nv12_1280x720", V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_YUV420, 1280, 720, {352, 288}},
        TwinCase{"Nv21_640x480", V4L2_PIX_FMT_NV21, V4L2_PIX_FMT_YVU420, 640, 480, {352, 288}},
        TwinCase{"Nv16_640x480", V4L2_PIX_FMT_NV16, V4L2_PIX_FMT_YUV422P, 640, 480, {352, 288}},
        TwinCase{"Nv12OddSize", V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_YUV420, 38, 10, {20, 20}}),
    [](const auto& info) { return std::string(info.param.name); });

struct ChromaRowsCase {
    const char* name;
    std::uint32_t fourcc; // packed 4:2:2
    int width, height;
    QSize fit;
};

void PrintTo(const ChromaRowsCase& c, std::ostream* os) {
    *os << c.name;
}

class PackedChromaRowsTest : public ::testing::TestWithParam<ChromaRowsCase> {};

// Catches packed 4:2:2 chroma taken from other rows than the two luma rows each picture chroma
// row covers (sampled at its own height as before, one luma row off, the pair not averaged, the
// last row of an odd height read past the picture): against libyuv's bilinear scaling of the
// same samples laid out in planes, the chroma scaled to the picture's full height and then
// averaged in pairs of rows. Chroma that changes from every row to the next (rows alternating
// far from neutral) so that any other rows come out tens of levels off; every channel within
// the plane filters' 2 levels, carried through the colour conversion.
TEST_P(PackedChromaRowsTest, AreTheAverageOfTheTwoLumaRowsTheyCover) {
    const ChromaRowsCase& c = GetParam();
    const int w = c.width, h = c.height, cw = (w + 1) / 2;
    std::vector<unsigned char> y(static_cast<std::size_t>(w) * h),
        u(static_cast<std::size_t>(cw) * h), v(u.size());
    std::uint32_t noise = 777;
    for (int row = 0; row < h; ++row) {
        for (int x = 0; x < w; ++x) {
            noise = noise * 1103515245u + 12345u;
            y[static_cast<std::size_t>(row) * w + x] =
                static_cast<unsigned char>(80 + (x * 60) / w + (noise >> 16) % 24);
        }
        for (int x = 0; x < cw; ++x) {
            u[static_cast<std::size_t>(row) * cw + x] =
                static_cast<unsigned char>(row % 2 ? 104 + (x * 8) / cw : 152 - (row % 7));
            v[static_cast<std::size_t>(row) * cw + x] =
                static_cast<unsigned char>(row % 3 ? 108 + (row * 5) % 40 : 150);
        }
    }
    std::vector<unsigned char> frame(static_cast<std::size_t>(cw) * 4 * h);
    // The V-first orders: the planes handed over swapped.
    const bool vFirst = c.fourcc == V4L2_PIX_FMT_YVYU || c.fourcc == V4L2_PIX_FMT_VYUY;
    (c.fourcc == V4L2_PIX_FMT_YUYV || c.fourcc == V4L2_PIX_FMT_YVYU
         ? libyuv::I422ToYUY2
         : libyuv::I422ToUYVY)(y.data(), w, vFirst ? v.data() : u.data(), cw,
                               vFirst ? u.data() : v.data(), cw, frame.data(), cw * 4, w, h);
    capture::FramePath path(capture::FrameConverter::createStandalone());
    QImage ours;
    ASSERT_EQ(ConvertToFit(path, pixFormat(c.fourcc, w, h, frame.size()), frame.data(),
                           frame.size(), c.fit, ours),
              0);
    const int ow = ours.width(), oh = ours.height(), ocw = (ow + 1) / 2, och = (oh + 1) / 2;
    ASSERT_LT(oh, h) << "not scaled";
    std::vector<unsigned char> sy(static_cast<std::size_t>(ow) * oh);
    std::vector<unsigned char> tall(static_cast<std::size_t>(ocw) * oh);
    std::vector<unsigned char> su(static_cast<std::size_t>(ocw) * och), sv(su.size());
    libyuv::ScalePlane(y.data(), w, w, h, sy.data(), ow, ow, oh, libyuv::kFilterBilinear);
    for (auto [plane, out] : {std::pair{&u, &su}, std::pair{&v, &sv}}) {
        libyuv::ScalePlane(plane->data(), cw, cw, h, tall.data(), ocw, ocw, oh,
                           libyuv::kFilterBilinear);
        for (int row = 0; row < och; ++row)
            for (int x = 0; x < ocw; ++x) {
                const int upper = tall[static_cast<std::size_t>(2 * row) * ocw + x];
                const int lower = 2 * row + 1 < oh
                                      ? tall[static_cast<std::size_t>(2 * row + 1) * ocw + x]
                                      : upper;
                (*out)[static_cast<std::size_t>(row) * ocw + x] =
                    static_cast<unsigned char>((upper + lower + 1) / 2);
            }
    }
    QImage theirs(ow, oh, capture::kPictureFormat);
    ASSERT_EQ(libyuv::I420ToARGB(sy.data(), ow, su.data(), ocw, sv.data(), ocw, theirs.bits(),
                                 static_cast<int>(theirs.bytesPerLine()), ow, oh),
              0);
    int worst = 0;
    for (int row = 0; row < oh; ++row)
        for (int x = 0; x < ow; ++x) {
            const QRgb a = ours.pixel(x, row), b = theirs.pixel(x, row);
            worst = std::max({worst, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                              std::abs(qBlue(a) - qBlue(b))});
        }
    EXPECT_LE(worst, 8);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PackedChromaRowsTest,
    ::testing::Values(ChromaRowsCase{"Yuyv640x480", V4L2_PIX_FMT_YUYV, 640, 480, {352, 288}},
                      ChromaRowsCase{"Yuyv1280x720", V4L2_PIX_FMT_YUYV, 1280, 720, {352, 288}},
                      ChromaRowsCase{"Uyvy1920x1080", V4L2_PIX_FMT_UYVY, 1920, 1080, {352, 288}},
                      ChromaRowsCase{"Yvyu640x480", V4L2_PIX_FMT_YVYU, 640, 480, {352, 288}},
                      // 37 x 9 into 20 x 5: an odd width's tail, and the last chroma row from
                      // the last luma row alone
                      ChromaRowsCase{"YuyvOddSize", V4L2_PIX_FMT_YUYV, 37, 9, {20, 20}}),
    [](const auto& info) { return std::string(info.param.name); });

// Catches 24-bit RGB scaled in the wrong channel order (red and blue swapped for one of the two
// orders), the wrong neighbours sampled, a tail past the last group of four filtered wrongly or
// read past the row, or a picture other than the whole one scaled: each channel within 2 levels
// of libyuv's bilinear scaling of that channel of the whole picture (as the plane scaler's), and
// Save DIB's picture the whole one. Quadrants of colour with fine noise, at a window
// size, an odd size with a tail, and past a quarter.
TEST(FramePathToFitRgb, Rgb24AndBgr24ScaleBeforeWidening) {
    const QRgb colours[4] = {qRgb(255, 255, 255), qRgb(250, 20, 5), qRgb(10, 30, 240),
                             qRgb(128, 127, 0)};
    struct Case {
        int width, height;
        QSize fit, shown;
    };
    for (const Case& c : {Case{640, 480, {352, 288}, {352, 264}}, Case{37, 9, {23, 20}, {23, 5}},
                          Case{1920, 1080, {352, 288}, {352, 198}}})
        for (const std::uint32_t fourcc : {V4L2_PIX_FMT_RGB24, V4L2_PIX_FMT_BGR24}) {
            const bool bgr = fourcc == V4L2_PIX_FMT_BGR24;
            std::vector<unsigned char> frame;
            for (int y = 0; y < c.height; ++y)
                for (int x = 0; x < c.width; ++x) {
                    const QRgb q = colours[(x < c.width / 2 ? 0 : 1) + (y < c.height / 2 ? 0 : 2)];
                    const int noise = (x * 7 + y * 13) % 5; // detail the filter must carry
                    const int r = std::max(0, qRed(q) - noise), b = std::max(0, qBlue(q) - noise);
                    frame.push_back(static_cast<unsigned char>(bgr ? b : r));
                    frame.push_back(static_cast<unsigned char>(qGreen(q)));
                    frame.push_back(static_cast<unsigned char>(bgr ? r : b));
                }
            const std::string what = capture::FourccText(fourcc) + " " + std::to_string(c.width) +
                                     "x" + std::to_string(c.height);
            auto converter = capture::FrameConverter::createStandalone();
            capture::FramePath path(capture::FrameConverter::createStandalone());
            QImage full, scaled, kept;
            const v4l2_pix_format format = pixFormat(fourcc, c.width, c.height, frame.size());
            ASSERT_EQ(ConvertWhole(*converter, format, frame.data(), frame.size(), full), 0);
            const QRgb topRight = full.pixel(c.width - 1, 0);
            EXPECT_TRUE(qRed(topRight) > 200 && qBlue(topRight) < 10) << what << ": red is red";
            ASSERT_EQ(ConvertToFit(path, format, frame.data(), frame.size(), c.fit, scaled), 0);
            ASSERT_EQ(scaled.size(), c.shown) << what;
            const int w = c.shown.width(), h = c.shown.height();
            int worst = 0;
            for (int channel = 0; channel < 3; ++channel) {
                std::vector<unsigned char> plane, reference(static_cast<std::size_t>(w) * h);
                for (int y = 0; y < c.height; ++y)
                    for (int x = 0; x < c.width; ++x)
                        plane.push_back(full.constScanLine(y)[4 * x + channel]);
                libyuv::ScalePlane(plane.data(), c.width, c.width, c.height, reference.data(), w, w,
                                   h, libyuv::kFilterBilinear);
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x)
                        worst = std::max(worst, std::abs(scaled.constScanLine(y)[4 * x + channel] -
                                                         reference[static_cast<std::size_t>(y) * w +
                                                                   static_cast<std::size_t>(x)]));
            }
            EXPECT_LE(worst, 2) << what;
            ASSERT_EQ(path.lastFrameAtFullSize(kept), 0) << what;
            EXPECT_EQ(kept, full) << what;
        }
}

} // namespace
