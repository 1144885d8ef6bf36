// Tests of the Connect rule both drivers follow: which format, size and rate a camera opens in.
// SPDX-License-Identifier: MIT
#include "platform/capture/FrameSizes.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <ostream>
#include <string>
#include <vector>

namespace {

using capture::FrameInterval;
using capture::FrameSizeChoice;
using capture::PixelFormatChoice;
using capture::VideoFormat;

// One format at the sizes 320x240, 640x480 and 1280x720, each at 30 fps.
PixelFormatChoice format(std::uint32_t fourcc) {
    return {fourcc,
            capture::FourccText(fourcc),
            {{320, 240, {{1, 30}}}, {640, 480, {{1, 30}}}, {1280, 720, {{1, 30}}}}};
}

struct ConnectCase {
    const char* name;
    std::vector<PixelFormatChoice> formats; // in the camera's order
    std::uint32_t width, height;            // the window
    VideoFormat expected;
};

void PrintTo(const ConnectCase& c, std::ostream* os) {
    *os << c.name;
}

class ChooseConnectModeTest : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(ChooseConnectModeTest, PicksTheCheapestFormatAtTheCoveringSizeAndItsHighestRate) {
    const ConnectCase& c = GetParam();
    EXPECT_EQ(capture::ChooseConnectMode(c.formats, c.width, c.height), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChooseConnectModeTest,
    ::testing::Values(
        // Catches the camera's first format (or RGB24, which libv4l2 emulates) taken over a
        // raw YUV format our own code scales before converting.
        ConnectCase{
            "RawYuvBeforeRgbAndMjpeg",
            {format(V4L2_PIX_FMT_MJPEG), format(V4L2_PIX_FMT_RGB24), format(V4L2_PIX_FMT_YUYV)},
            352,
            288,
            {V4L2_PIX_FMT_YUYV, 640, 480, {1, 30}}},
        // Catches the raw YUV formats taken in the camera's order instead of by their cost.
        ConnectCase{
            "RawYuvByCost",
            {format(V4L2_PIX_FMT_YUV420), format(V4L2_PIX_FMT_NV12), format(V4L2_PIX_FMT_UYVY)},
            352,
            288,
            {V4L2_PIX_FMT_UYVY, 640, 480, {1, 30}}},
        // Catches MJPEG (a decode per frame) taken over RGB24 (a copy).
        ConnectCase{"Rgb24BeforeMjpeg",
                    {format(V4L2_PIX_FMT_MJPEG), format(V4L2_PIX_FMT_RGB24)},
                    352,
                    288,
                    {V4L2_PIX_FMT_RGB24, 640, 480, {1, 30}}},
        // Catches a format only libv4lconvert shows taken over one our code converts.
        ConnectCase{"MjpegBeforeLibv4lconvertFormats",
                    {format(V4L2_PIX_FMT_SBGGR8), format(V4L2_PIX_FMT_MJPEG)},
                    352,
                    288,
                    {V4L2_PIX_FMT_MJPEG, 640, 480, {1, 30}}},
        // Catches a camera with none of ours left unconnected: its first format.
        ConnectCase{"OtherwiseTheCamerasFirst",
                    {format(V4L2_PIX_FMT_GREY), format(V4L2_PIX_FMT_SBGGR8)},
                    352,
                    288,
                    {V4L2_PIX_FMT_GREY, 640, 480, {1, 30}}},
        // Catches a size that does not cover the window, or no fallback to the largest.
        ConnectCase{"LargestWhenNoneCovers",
                    {format(V4L2_PIX_FMT_YUYV)},
                    1920,
                    1080,
                    {V4L2_PIX_FMT_YUYV, 1280, 720, {1, 30}}},
        // Catches the first or the slowest rate taken, or rates compared by their numerators
        // alone: 1001/30000 s (29.97 fps) is shorter than 1/25 s.
        ConnectCase{
            "HighestRateOfTheSize",
            {{V4L2_PIX_FMT_YUYV,
              "YUYV",
              {{640, 480, {{1, 5}, {1, 25}, {1001, 30000}, {1, 15}}}, {1280, 720, {{1, 60}}}}}},
            352,
            288,
            {V4L2_PIX_FMT_YUYV, 640, 480, {1001, 30000}}},
        // Catches a format that lists no sizes left without one: the window's, for the driver
        // to adjust, and no rate.
        ConnectCase{"NoSizesTakesTheWindow",
                    {{V4L2_PIX_FMT_YUYV, "YUYV", {}}},
                    352,
                    288,
                    {V4L2_PIX_FMT_YUYV, 352, 288, {}}},
        ConnectCase{"NoFormats", {}, 352, 288, {}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
