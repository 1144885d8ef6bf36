// Tests of the frame path: the layouts a driver reports, checked before any converter sees them;
// YUV frames scaled before they convert, MJPEG frames decoded at a smaller scale, and the frame
// kept for Save DIB.
// SPDX-License-Identifier: MIT
#include "platform/capture/FramePath.h"
#include "platform/capture/FrameConverter.h"
#include "tests/capture/ConvertFrame.h"
#include "tests/capture/MjpegFixture.h"
#include "tests/capture/YuvFrames.h"

#include <QImage>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <ostream>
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

// Catches a format the converter cannot scale being scaled or dropped: RGB24 comes out at full
// size, as the window then scales it itself.
TEST(FramePathToFitOthers, FormatsItDoesNotScaleComeOutWhole) {
    QImage source(64, 48, QImage::Format_RGB888);
    source.fill(QColor(200, 30, 60));
    const std::vector<unsigned char> rgb(source.constBits(), source.constBits() + 64 * 48 * 3);
    capture::FramePath path(capture::FrameConverter::createStandalone());
    QImage picture, kept;
    ASSERT_EQ(ConvertToFit(path, pixFormat(V4L2_PIX_FMT_RGB24, 64, 48, rgb.size()), rgb.data(),
                           rgb.size(), QSize(20, 20), picture),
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
