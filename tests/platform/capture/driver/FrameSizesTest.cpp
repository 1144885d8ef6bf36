// Tests of the frame-size and rate rules: the size for a window, the dialog's lists of sizes
// and rates, and the Connect rule both drivers follow.
// SPDX-License-Identifier: MIT
#include "platform/capture/driver/FrameSizes.h"
#include "platform/capture/driver/FormatText.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <ostream>
#include <string>
#include <vector>

namespace {

using capture::ChooseFrameSize;
using capture::FrameInterval;
using capture::FrameSize;
using capture::FrameSizeChoice;
using capture::PixelFormatChoice;
using capture::SizeOffer;
using capture::VideoFormat;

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
            {format(V4L2_PIX_FMT_UYVY), format(V4L2_PIX_FMT_NV12), format(V4L2_PIX_FMT_YUYV)},
            352,
            288,
            {V4L2_PIX_FMT_NV12, 640, 480, {1, 30}}},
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
