// Tests of the frame path: the layouts a driver reports, checked before any converter sees them.
// SPDX-License-Identifier: MIT
#include "platform/capture/FramePath.h"
#include "platform/capture/FrameConverter.h"

#include <QImage>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <ostream>
#include <string>
#include <vector>

namespace {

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

} // namespace
