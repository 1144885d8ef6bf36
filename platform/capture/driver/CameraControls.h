// A camera's picture controls as the drivers describe them and the format dialog shows them,
// whatever the backend (V4L2 controls, a PipeWire node's properties).
// SPDX-License-Identifier: MIT
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace capture {

enum class ControlType {
    Integer,     // a slider from minimum to maximum in steps of step
    Boolean,     // a check box
    Menu,        // a list of named entries (items)
    IntegerMenu, // a list of numbers (items, their names the numbers as text)
    Button,      // an action: setting any value triggers it
    // A real number (libcamera's brightness, contrast, saturation): minimum, maximum, step,
    // defaultValue and value are in millionths (FloatControlUnits), so that it is set,
    // compared and remembered as the integers are; a slider in steps of step.
    Float,
};

// A float control's number as the int64 its fields and setControl carry, and back: whole
// millionths, exact for every value on a slider's steps and for the camera's own defaults.
inline constexpr std::int64_t kFloatControlUnits = 1000000;
inline std::int64_t FloatControlUnits(double value) {
    return std::llround(value * static_cast<double>(kFloatControlUnits));
}
inline double FloatControlValue(std::int64_t units) {
    return static_cast<double>(units) / static_cast<double>(kFloatControlUnits);
}

struct ControlMenuItem {
    std::int64_t value = 0; // what setControl takes for this entry (its index for a V4L2 menu)
    std::string name;
    friend bool operator==(const ControlMenuItem&, const ControlMenuItem&) = default;
};

struct CameraControl {
    std::uint32_t id = 0; // the driver's id (a V4L2 control id)
    std::string name;
    ControlType type = ControlType::Integer;
    std::int64_t minimum = 0;
    std::int64_t maximum = 0;
    std::int64_t step = 1;
    std::int64_t defaultValue = 0;
    std::int64_t value = 0;
    std::vector<ControlMenuItem> items; // Menu and IntegerMenu only
    // Inactive: it has no effect now (exposure time while auto exposure is on); shown greyed.
    bool inactive = false;
    // Volatile: its value changes on its own (the gain while auto gain is on), so a value read
    // back is the camera's, not one a user chose.
    bool isVolatile = false;
    bool readOnly = false;
    // The group the control belongs to ("User Controls", "Camera Controls").
    std::uint32_t group = 0;
    std::string groupName;
};

// A control that may govern others (an auto mode, a menu of modes): set before the values it
// governs, which a driver refuses (uvcvideo: EACCES) or ignores while they are inactive.
inline bool IsSwitch(const CameraControl& control) {
    return control.type == ControlType::Boolean || control.type == ControlType::Menu;
}

// The control of id in controls, or nullptr.
inline const CameraControl* FindControl(const std::vector<CameraControl>& controls,
                                        std::uint32_t id) {
    for (const CameraControl& control : controls) {
        if (control.id == id)
            return &control;
    }
    return nullptr;
}

// Whether a user could give control this value in the format dialog: a writable control that
// is not a button, the value within its range or on its menu.
inline bool AcceptsValue(const CameraControl& control, std::int64_t value) {
    if (control.readOnly || control.type == ControlType::Button)
        return false;
    if (control.type == ControlType::Menu || control.type == ControlType::IntegerMenu) {
        for (const ControlMenuItem& item : control.items) {
            if (item.value == value)
                return true;
        }
        return false;
    }
    if (control.type == ControlType::Boolean)
        return value == 0 || value == 1;
    return value >= control.minimum && value <= control.maximum;
}

} // namespace capture
