// Tests of reading a PipeWire node's PropInfo params as picture controls, on pods built here
// the way PipeWire's V4L2 source builds them.
// SPDX-License-Identifier: MIT
#include "platform/capture/pipewire/PipeWireControls.h"

#include <cmath>
#include <gtest/gtest.h>
#include <spa/param/props.h>
#include <spa/pod/builder.h>
#include <string>
#include <vector>

namespace {

using capture::ControlType;

struct PodBuffer {
    std::uint8_t bytes[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(bytes, sizeof bytes);
};

// PropInfo { id, description, type } with the type added by addType (key and value).
template <typename AddType>
const spa_pod* propInfo(PodBuffer& buffer, std::uint32_t id, const char* description,
                        AddType addType, bool withLabels = false) {
    spa_pod_builder* b = &buffer.builder;
    spa_pod_frame object;
    spa_pod_builder_push_object(b, &object, SPA_TYPE_OBJECT_PropInfo, SPA_PARAM_PropInfo);
    spa_pod_builder_add(b, SPA_PROP_INFO_id, SPA_POD_Id(id), SPA_PROP_INFO_description,
                        SPA_POD_String(description), 0);
    addType(b);
    if (withLabels) {
        spa_pod_frame labels;
        spa_pod_builder_prop(b, SPA_PROP_INFO_labels, 0);
        spa_pod_builder_push_struct(b, &labels);
        spa_pod_builder_int(b, 0);
        spa_pod_builder_string(b, "Disabled");
        spa_pod_builder_int(b, 1);
        spa_pod_builder_string(b, "50 Hz");
        spa_pod_builder_int(b, 2);
        spa_pod_builder_string(b, "60 Hz");
        spa_pod_builder_pop(b, &labels);
    }
    return static_cast<const spa_pod*>(spa_pod_builder_pop(b, &object));
}

// Catches PropInfo params misread: a range taken as something else, the default or the step
// lost, a boolean or a menu (with or without labels) not recognised, and the node's own
// properties (its device path) offered as controls.
TEST(PipeWireControls, PropInfoBecomesAControlOfItsType) {
    PodBuffer a, b, c, d, e;
    const auto brightness = capture::ParsePropInfo(
        propInfo(a, SPA_PROP_brightness, "Brightness", [](spa_pod_builder* p) {
            spa_pod_builder_add(p, SPA_PROP_INFO_type, SPA_POD_CHOICE_STEP_Int(128, 0, 255, 2), 0);
        }));
    ASSERT_TRUE(brightness.has_value());
    EXPECT_EQ(brightness->type, ControlType::Integer);
    EXPECT_EQ(brightness->name, "Brightness");
    EXPECT_EQ(brightness->minimum, 0);
    EXPECT_EQ(brightness->maximum, 255);
    EXPECT_EQ(brightness->step, 2);
    EXPECT_EQ(brightness->defaultValue, 128);

    const auto flip = capture::ParsePropInfo(
        propInfo(b, SPA_PROP_START_CUSTOM + 0x980914, "Horizontal Flip", [](spa_pod_builder* p) {
            spa_pod_builder_add(p, SPA_PROP_INFO_type, SPA_POD_CHOICE_Bool(true), 0);
        }));
    ASSERT_TRUE(flip.has_value());
    EXPECT_EQ(flip->type, ControlType::Boolean);
    EXPECT_EQ(flip->value, 1);

    const auto mains = capture::ParsePropInfo(propInfo(
        c, SPA_PROP_START_CUSTOM + 0x980918, "Power Line Frequency",
        [](spa_pod_builder* p) {
            spa_pod_builder_add(p, SPA_PROP_INFO_type, SPA_POD_CHOICE_ENUM_Int(4, 2, 0, 1, 2), 0);
        },
        true));
    ASSERT_TRUE(mains.has_value());
    EXPECT_EQ(mains->type, ControlType::Menu);
    ASSERT_EQ(mains->items.size(), 3u);
    EXPECT_EQ(mains->items[2], (capture::ControlMenuItem{2, "60 Hz"}));
    EXPECT_EQ(mains->value, 2);

    const auto numbers = capture::ParsePropInfo(
        propInfo(d, SPA_PROP_START_CUSTOM + 1, "Numbers", [](spa_pod_builder* p) {
            spa_pod_builder_add(p, SPA_PROP_INFO_type, SPA_POD_CHOICE_ENUM_Int(3, 10, 10, 30), 0);
        }));
    ASSERT_TRUE(numbers.has_value());
    EXPECT_EQ(numbers->type, ControlType::IntegerMenu);
    ASSERT_EQ(numbers->items.size(), 2u);
    EXPECT_EQ(numbers->items[1].name, "30");

    EXPECT_FALSE(capture::ParsePropInfo(propInfo(e, SPA_PROP_device, "The V4L2 device",
                                                 [](spa_pod_builder* p) {
                                                     spa_pod_builder_add(
                                                         p, SPA_PROP_INFO_type,
                                                         SPA_POD_String("/dev/video0"), 0);
                                                 }))
                     .has_value());
}

// Catches libcamera's float controls (its own ids, below the node's properties) dropped or
// misread: the range and default in millionths as the dialog and the settings file take them,
// and a float range with its ends swapped or not finite refused. The rows are the ranges
// libcamera's source publishes for vimc.
TEST(PipeWireControls, LibcameraFloatsBecomeFloatControls) {
    struct FloatCase {
        const char* name;
        std::uint32_t id;
        float def, min, max;
        bool listed;
        std::int64_t minimum, maximum, defaultValue;
    };
    const FloatCase cases[] = {
        {"Brightness", 9, 0.0f, -1.0f, 1.0f, true, -1000000, 1000000, 0},
        {"Contrast", 10, 1.0f, 0.0f, 2.0f, true, 0, 2000000, 1000000},
        {"Saturation", 17, 1.0f, 0.0f, 2.0f, true, 0, 2000000, 1000000},
        {"Sharpness, a tenth", 31, 0.1f, 0.0f, 16.0f, true, 0, 16000000, 100000},
        {"ends swapped", 12, 0.0f, 1.0f, -1.0f, false, 0, 0, 0},
        {"not finite", 13, 0.0f, 0.0f, INFINITY, false, 0, 0, 0},
        {"in the node's own properties", SPA_PROP_START_Device + 9, 0.0f, -1.0f, 1.0f, false, 0, 0,
         0},
    };
    for (const FloatCase& c : cases) {
        PodBuffer buffer;
        const auto control =
            capture::ParsePropInfo(propInfo(buffer, c.id, c.name, [&](spa_pod_builder* p) {
                spa_pod_builder_add(p, SPA_PROP_INFO_type,
                                    SPA_POD_CHOICE_RANGE_Float(c.def, c.min, c.max), 0);
            }));
        ASSERT_EQ(control.has_value(), c.listed) << c.name;
        if (!control)
            continue;
        EXPECT_EQ(control->type, ControlType::Float) << c.name;
        EXPECT_EQ(control->id, c.id) << c.name;
        EXPECT_EQ(control->minimum, c.minimum) << c.name;
        EXPECT_EQ(control->maximum, c.maximum) << c.name;
        EXPECT_EQ(control->defaultValue, c.defaultValue) << c.name;
        EXPECT_EQ(control->value, c.defaultValue) << c.name;
        // What is set goes back to the camera as the float it came as.
        EXPECT_EQ(static_cast<float>(capture::FloatControlValue(control->defaultValue)), c.def)
            << c.name;
    }
}

} // namespace

#include "platform/capture/pipewire/PipeWireBackend.h"
#include "tests/common/TempDir.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

// Catches libpipewire set up (and its errors printed on stderr, two lines at every Connect on
// a system without PipeWire's client modules) where no daemon's socket exists.
TEST(PipeWireWithoutASocket, ListsNothingAndPrintsNothing) {
    testing_support::TempDir runtime{"webcam-runtime"};
    testing_support::TempDir log{"webcam-stderr"};
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    unsetenv("PIPEWIRE_RUNTIME_DIR");
    unsetenv("PIPEWIRE_REMOTE");
    // As on a system without libpipewire-0.3-modules.
    setenv("PIPEWIRE_MODULE_DIR", "/nonexistent", 1);
    setenv("SPA_PLUGIN_DIR", "/nonexistent", 1);
    const std::string errors = (log.path() / "stderr").string();
    std::fflush(stderr);
    const int saved = ::dup(2);
    const int file = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    ::dup2(file, 2);
    ::close(file);
    const auto backend = capture::MakePipeWireBackend();
    const bool empty = backend->cameras().empty();
    const bool stalled = backend->stalled();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::stringstream printed;
    printed << std::ifstream(errors).rdbuf();
    EXPECT_TRUE(empty);
    EXPECT_FALSE(stalled);
    EXPECT_EQ(printed.str(), "");
}

} // namespace
