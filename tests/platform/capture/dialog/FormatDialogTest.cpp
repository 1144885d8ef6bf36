// Tests of the format dialog's choice when the pixel format changes under a chosen size and rate.
// SPDX-License-Identifier: MIT
#include "platform/capture/dialog/FormatDialog.h"

#include <QComboBox>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <string>
#include <vector>

namespace {

using capture::ChoiceIndex;
using capture::FrameInterval;
using capture::FrameSizeChoice;
using capture::PixelFormatChoice;
using capture::VideoFormat;

PixelFormatChoice uyvy() {
    PixelFormatChoice format{V4L2_PIX_FMT_UYVY, "UYVY 4:2:2", {}};
    format.sizes = {FrameSizeChoice{320, 180, {{1, 1}, {1, 5}}},
                    FrameSizeChoice{640, 360, {{1, 5}, {1, 30}, {1, 25}}},
                    FrameSizeChoice{640, 480, {{1, 5}, {1, 25}}},
                    FrameSizeChoice{1280, 720, {{1, 5}, {1, 10}}}, FrameSizeChoice{1600, 1200, {}}};
    return format;
}

struct NearestCase {
    const char* name;
    VideoFormat previous;
    ChoiceIndex expected;
};

void PrintTo(const NearestCase& c, std::ostream* os) {
    *os << c.name;
}

class NearestChoiceTest : public ::testing::TestWithParam<NearestCase> {};

TEST_P(NearestChoiceTest, KeepsSizeAndRateElseNearest) {
    const ChoiceIndex got = capture::NearestChoice(uyvy(), GetParam().previous);
    EXPECT_EQ(got.size, GetParam().expected.size);
    EXPECT_EQ(got.rate, GetParam().expected.rate);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NearestChoiceTest,
    ::testing::Values(
        // Catches the first size and rate taken whatever was chosen before.
        NearestCase{"SizeAndRateKept", {V4L2_PIX_FMT_YUYV, 640, 480, {1, 25}}, {2, 1}},
        // Catches the slowest (first) rate taken when the old one is not offered, and a
        // "highest" rate read from the list's order instead of its values.
        NearestCase{"MissingRateGivesTheHighest", {V4L2_PIX_FMT_YUYV, 640, 360, {1, 15}}, {1, 1}},
        // Catches a missing size replaced by a smaller one or by the first.
        NearestCase{
            "MissingSizeGivesTheSmallestCovering", {V4L2_PIX_FMT_YUYV, 800, 600, {1, 25}}, {3, 1}},
        NearestCase{
            "NothingCoversGivesTheLargest", {V4L2_PIX_FMT_YUYV, 3840, 2160, {1, 5}}, {4, -1}}),
    [](const auto& info) { return std::string(info.param.name); });

// Catches the dialog itself resetting size and rate to the new format's first entries when
// only the pixel format is changed, as a user does with the combo box.
TEST(FormatDialog, ChangingThePixelFormatKeepsSizeAndRate) {
    PixelFormatChoice yuyv = uyvy();
    yuyv.fourcc = V4L2_PIX_FMT_YUYV;
    yuyv.description = "YUYV 4:2:2";
    capture::FormatDialog dialog({yuyv, uyvy()}, {V4L2_PIX_FMT_YUYV, 640, 480, {1, 25}}, nullptr);
    ASSERT_EQ(dialog.chosen(), (VideoFormat{V4L2_PIX_FMT_YUYV, 640, 480, {1, 25}}));
    auto* format = dialog.findChild<QComboBox*>("pixelFormat");
    auto* size = dialog.findChild<QComboBox*>("frameSize");
    ASSERT_NE(format, nullptr);
    ASSERT_NE(size, nullptr);
    format->setCurrentIndex(1);
    EXPECT_EQ(dialog.chosen(), (VideoFormat{V4L2_PIX_FMT_UYVY, 640, 480, {1, 25}}));
    // A size change keeps the rate where the new size offers it.
    size->setCurrentIndex(1);
    EXPECT_EQ(dialog.chosen(), (VideoFormat{V4L2_PIX_FMT_UYVY, 640, 360, {1, 25}}));
    size->setCurrentIndex(3);
    EXPECT_EQ(dialog.chosen(), (VideoFormat{V4L2_PIX_FMT_UYVY, 1280, 720, {1, 10}}));
}

// Catches the rates listed in the driver's order (vivid slowest first, uvcvideo fastest first),
// which makes the same keys pick 10 fps on one camera and 30 on another, and a list whose
// entries no longer match the rate chosen; the sizes stay in the driver's order.
TEST(FormatDialog, RatesComeFastestFirstWhateverTheDriversOrder) {
    PixelFormatChoice vivid{V4L2_PIX_FMT_YUYV, "YUYV 4:2:2", {}};
    vivid.sizes = {FrameSizeChoice{640, 480, {{1, 1}, {2, 5}, {1, 5}, {2, 25}, {1, 25}}},
                   FrameSizeChoice{320, 180, {{1, 5}, {1, 25}}}};
    PixelFormatChoice uvc{V4L2_PIX_FMT_MJPEG, "Motion-JPEG", {}};
    uvc.sizes = {FrameSizeChoice{1280, 720, {{1, 30}, {1, 15}, {1, 10}}},
                 FrameSizeChoice{640, 480, {{1, 15}, {1, 30}, {1000, 7500}}}};
    capture::FormatDialog dialog({vivid, uvc}, {V4L2_PIX_FMT_YUYV, 640, 480, {2, 5}}, nullptr);
    auto* format = dialog.findChild<QComboBox*>("pixelFormat");
    auto* size = dialog.findChild<QComboBox*>("frameSize");
    auto* rate = dialog.findChild<QComboBox*>("frameRate");
    ASSERT_TRUE(format && size && rate);
    const auto texts = [](QComboBox* list) {
        std::vector<std::string> all;
        for (int i = 0; i < list->count(); ++i)
            all.push_back(list->itemText(i).toStdString());
        return all;
    };
    EXPECT_EQ(texts(size), (std::vector<std::string>{"640 x 480", "320 x 180"}));
    EXPECT_EQ(texts(rate),
              (std::vector<std::string>{"25 fps", "12.5 fps", "5 fps", "2.5 fps", "1 fps"}));
    EXPECT_EQ(rate->currentText(), "2.5 fps");
    rate->setCurrentIndex(0);
    EXPECT_EQ(dialog.chosen(), (VideoFormat{V4L2_PIX_FMT_YUYV, 640, 480, {1, 25}}));

    format->setCurrentIndex(1);
    EXPECT_EQ(texts(size), (std::vector<std::string>{"1280 x 720", "640 x 480"}));
    size->setCurrentIndex(1);
    EXPECT_EQ(texts(rate), (std::vector<std::string>{"30 fps", "15 fps", "7.5 fps"}));
    rate->setCurrentIndex(2);
    EXPECT_EQ(dialog.chosen(), (VideoFormat{V4L2_PIX_FMT_MJPEG, 640, 480, {1000, 7500}}));
    ASSERT_TRUE(dialog.select({V4L2_PIX_FMT_MJPEG, 1280, 720, {1, 10}}));
    EXPECT_EQ(rate->currentText(), "10 fps");
}

} // namespace
