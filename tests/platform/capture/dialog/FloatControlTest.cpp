// Tests of the format dialog with a camera whose picture controls are floats (libcamera's) and
// whose sizes list no frame rate.
// SPDX-License-Identifier: MIT
#include "platform/capture/dialog/FormatDialog.h"

#include <QComboBox>
#include <QLabel>
#include <QSlider>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <map>
#include <vector>

namespace {

using capture::CameraControl;
using capture::ControlType;
using capture::FloatControlUnits;

// A camera that keeps what is set, as libcamera's source does, and says what it has.
struct FloatCamera {
    std::map<std::uint32_t, std::int64_t> values;
    std::vector<std::int64_t> sets;
    std::vector<CameraControl> controls;

    FloatCamera() {
        controls.push_back(control(9, "Brightness", -1.0, 1.0, 0.0));
        controls.push_back(control(10, "Contrast", 0.0, 2.0, 1.0));
        for (const CameraControl& c : controls)
            values[c.id] = c.value;
    }
    static CameraControl control(std::uint32_t id, const char* name, double min, double max,
                                 double def) {
        CameraControl c;
        c.id = id;
        c.name = name;
        c.type = ControlType::Float;
        c.minimum = FloatControlUnits(min);
        c.maximum = FloatControlUnits(max);
        c.defaultValue = c.value = FloatControlUnits(def);
        return c;
    }
    std::vector<CameraControl> now() const {
        std::vector<CameraControl> out = controls;
        for (CameraControl& c : out)
            c.value = values.at(c.id);
        return out;
    }
    void attach(capture::FormatDialog& dialog) {
        dialog.setControls(
            now(),
            [this](std::uint32_t id, std::int64_t value) {
                sets.push_back(value);
                values[id] = value;
                return 0;
            },
            [this] { return now(); });
    }
};

QSlider* sliderOf(capture::FormatDialog& dialog, std::uint32_t id) {
    return dialog.findChild<QSlider*>(
        QStringLiteral("control_%1").arg(id, 8, 16, QLatin1Char('0')));
}

// The label beside a float's slider.
QString shownValue(QSlider* slider) {
    const auto labels = slider->parentWidget()->findChildren<QLabel*>();
    return labels.isEmpty() ? QString() : labels.front()->text();
}

// Catches a float control shown as an integer slider (over millionths, or over -1..1 with
// nothing between), its value not shown or not set live, and Cancel or Defaults not bringing
// the float back.
TEST(FloatControls, SliderInStepsSetLiveCancelAndDefaults) {
    FloatCamera camera;
    capture::FormatDialog dialog({}, {}, nullptr);
    camera.attach(dialog);
    QSlider* brightness = sliderOf(dialog, 9);
    QSlider* contrast = sliderOf(dialog, 10);
    ASSERT_NE(brightness, nullptr);
    ASSERT_NE(contrast, nullptr);
    // -1 .. 1 in steps of 0.02: 101 positions, 0.0 in the middle.
    EXPECT_EQ(brightness->minimum(), 0);
    EXPECT_EQ(brightness->maximum(), 100);
    EXPECT_EQ(brightness->value(), 50);
    EXPECT_EQ(shownValue(brightness), "0.00");
    EXPECT_EQ(shownValue(contrast), "1.00");

    brightness->setValue(65); // as a drag does
    ASSERT_FALSE(camera.sets.empty());
    EXPECT_EQ(camera.sets.back(), FloatControlUnits(0.3));
    EXPECT_EQ(shownValue(brightness), "0.30");
    contrast->setValue(contrast->maximum());
    EXPECT_EQ(camera.values[10], FloatControlUnits(2.0));
    EXPECT_EQ(dialog.changedControls().count(9), 1u);

    dialog.resetControls();
    EXPECT_EQ(camera.values[9], 0);
    EXPECT_EQ(camera.values[10], FloatControlUnits(1.0));
    EXPECT_EQ(brightness->value(), 50);

    brightness->setValue(0);
    EXPECT_EQ(camera.values[9], FloatControlUnits(-1.0));
    EXPECT_EQ(shownValue(brightness), "-1.00");
    dialog.reject(); // Cancel: back to the values the dialog opened with
    EXPECT_EQ(camera.values[9], 0);
    EXPECT_EQ(camera.values[10], FloatControlUnits(1.0));
}

// Catches a size with the camera's own rate shown as an empty rate list, or chosen with a
// rate the camera never offered.
TEST(FloatControls, RateLessSizeListsTheCamerasOwnRate) {
    capture::PixelFormatChoice rgb{V4L2_PIX_FMT_RGB24, "RGB", {}};
    rgb.sizes = {{636, 480, {{}}}, {1278, 720, {{}}}};
    capture::FormatDialog dialog({rgb}, {V4L2_PIX_FMT_RGB24, 636, 480, {}}, nullptr);
    auto* rate = dialog.findChild<QComboBox*>("frameRate");
    ASSERT_NE(rate, nullptr);
    ASSERT_EQ(rate->count(), 1);
    EXPECT_EQ(rate->itemText(0), "the camera's own");
    EXPECT_EQ(dialog.chosen(), (capture::VideoFormat{V4L2_PIX_FMT_RGB24, 636, 480, {}}));
    ASSERT_TRUE(dialog.select({V4L2_PIX_FMT_RGB24, 1278, 720, {}}));
    EXPECT_EQ(rate->count(), 1);
}

} // namespace
