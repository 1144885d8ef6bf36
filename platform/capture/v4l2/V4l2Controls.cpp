// A V4L2 camera's picture controls: listed with VIDIOC_QUERY_EXT_CTRL, read and set one by one.
// SPDX-License-Identifier: MIT
#include "platform/capture/v4l2/V4l2Controls.h"

#include "platform/capture/v4l2/V4l2Io.h"

#include <climits>
#include <linux/videodev2.h>
#include <map>
#include <optional>
#include <string>

namespace capture {

namespace {

// Turns the controls a V4L2 device lists into CameraControl entries, and reads or writes a single
// control by id. The enumeration walks the driver's list by id, filters each entry by class,
// flags, dimensions and type, then adds menu items and the current value through the same
// descriptor. Class headings met on the way are kept in a map, which a second pass uses to name
// each control's group. Errors travel back as negative errno values, some of which mean the end of
// the list or an absent menu item.
bool shownClass(std::uint32_t controlClass) {
    return controlClass == V4L2_CTRL_CLASS_USER || controlClass == V4L2_CTRL_CLASS_CAMERA;
}

// An empty result means the control is left out of the list. A 64-bit integer is shown as a plain
// Integer once its whole range fits an int.
std::optional<ControlType> shownType(const v4l2_query_ext_ctrl& query) {
    switch (query.type) {
    case V4L2_CTRL_TYPE_INTEGER:
        return ControlType::Integer;
    case V4L2_CTRL_TYPE_INTEGER64:
        // A slider holds an int.
        if (query.minimum < INT_MIN || query.maximum > INT_MAX)
            return std::nullopt;
        return ControlType::Integer;
    case V4L2_CTRL_TYPE_BOOLEAN:
        return ControlType::Boolean;
    case V4L2_CTRL_TYPE_MENU:
        return ControlType::Menu;
    case V4L2_CTRL_TYPE_INTEGER_MENU:
        return ControlType::IntegerMenu;
    case V4L2_CTRL_TYPE_BUTTON:
        return ControlType::Button;
    default:
        return std::nullopt;
    }
}

// Tries each index from minimum to maximum, both included, since menus may have gaps. An error
// other than -EINVAL ends the listing.
int menuItems(int fd, const v4l2_query_ext_ctrl& query, CameraControl& control) {
    for (std::int64_t index = query.minimum; index <= query.maximum; ++index) {
        v4l2_querymenu item = {};
        item.id = query.id;
        item.index = static_cast<std::uint32_t>(index);
        const int rc = V4l2Ioctl(fd, VIDIOC_QUERYMENU, &item);
        if (rc == -EINVAL) // an index the driver skips
            continue;
        if (rc)
            return rc;
        ControlMenuItem entry;
        // The value is the menu index, also for an integer menu: index 2 standing for 400 gives
        // value 2 and name "400".
        entry.value = index;
        if (control.type == ControlType::IntegerMenu)
            entry.name = std::to_string(static_cast<long long>(item.value));
        else
            entry.name = FixedText(item.name);
        control.items.push_back(std::move(entry));
    }
    return 0;
}

} // namespace

// Queries the control first, because its type decides which union member holds the result. On
// failure *value is left untouched.
int GetV4l2Control(int fd, std::uint32_t id, std::int64_t* value) {
    // A 32-bit control comes back in the union's `value`, a 64-bit one in `value64`.
    v4l2_query_ext_ctrl query = {};
    query.id = id;
    if (int rc = V4l2Ioctl(fd, VIDIOC_QUERY_EXT_CTRL, &query))
        return rc;
    v4l2_ext_control control = {};
    control.id = id;
    v4l2_ext_controls controls = {};
    controls.which = V4L2_CTRL_WHICH_CUR_VAL;
    controls.count = 1;
    controls.controls = &control;
    if (int rc = V4l2Ioctl(fd, VIDIOC_G_EXT_CTRLS, &controls))
        return rc;
    *value = query.type == V4L2_CTRL_TYPE_INTEGER64 ? control.value64 : control.value;
    return 0;
}

int SetV4l2Control(int fd, std::uint32_t id, std::int64_t value) {
    v4l2_ext_control control = {};
    control.id = id;
    control.value64 = value;
    v4l2_ext_controls controls = {};
    controls.which = V4L2_CTRL_WHICH_CUR_VAL;
    controls.count = 1;
    controls.controls = &control;
    return V4l2Ioctl(fd, VIDIOC_S_EXT_CTRLS, &controls);
}

// On an error the vector may hold the controls gathered so far, their group names not yet filled
// in.
int EnumerateV4l2Controls(int fd, std::vector<CameraControl>& controls) {
    controls.clear();
    std::map<std::uint32_t, std::string> classNames;
    // The flag with id 0 asks for the first control.
    std::uint32_t next = V4L2_CTRL_FLAG_NEXT_CTRL;
    for (;;) {
        v4l2_query_ext_ctrl query = {};
        query.id = next;
        const int rc = V4l2Ioctl(fd, VIDIOC_QUERY_EXT_CTRL, &query);
        if (rc == -EINVAL || rc == -ENOTTY) // the end of the list, or no controls at all
            break;
        if (rc)
            return rc;
        // Advanced before any filter can skip the entry; otherwise the loop would query the same
        // control forever. After 0x00980900 the next query is 0x80980900, which yields the next
        // higher id.
        next = query.id | V4L2_CTRL_FLAG_NEXT_CTRL;
        const std::uint32_t controlClass = V4L2_CTRL_ID2CLASS(query.id);
        if (query.type == V4L2_CTRL_TYPE_CTRL_CLASS) {
            classNames[controlClass] = FixedText(query.name);
            continue;
        }
        // Arrays are dropped here because GetV4l2Control reads a single value.
        if (!shownClass(controlClass) || (query.flags & V4L2_CTRL_FLAG_DISABLED) ||
            query.nr_of_dims > 0)
            continue;
        const auto type = shownType(query);
        if (!type)
            continue;
        CameraControl control;
        control.id = query.id;
        control.name = FixedText(query.name);
        control.type = *type;
        control.minimum = query.minimum;
        control.maximum = query.maximum;
        // A step of 0 becomes 1, so the stored step is never zero.
        control.step = query.step ? static_cast<std::int64_t>(query.step) : 1;
        control.defaultValue = query.default_value;
        // A grabbed control, one temporarily locked against changes, counts as inactive too.
        control.inactive = (query.flags & (V4L2_CTRL_FLAG_INACTIVE | V4L2_CTRL_FLAG_GRABBED)) != 0;
        control.isVolatile = (query.flags & V4L2_CTRL_FLAG_VOLATILE) != 0;
        control.readOnly = (query.flags & V4L2_CTRL_FLAG_READ_ONLY) != 0;
        control.group = controlClass;
        if (control.type == ControlType::Menu || control.type == ControlType::IntegerMenu) {
            if (int items = menuItems(fd, query, control))
                return items;
        }
        // A button has no value; a write-only control cannot be read back.
        if (control.type != ControlType::Button && !(query.flags & V4L2_CTRL_FLAG_WRITE_ONLY)) {
            // Device loss or an I/O error ends the enumeration; after other read failures the
            // control stays listed with its default value.
            const int got = GetV4l2Control(fd, query.id, &control.value);
            if (got == -ENODEV || got == -EIO)
                return got;
            if (got)
                control.value = control.defaultValue;
        }
        controls.push_back(std::move(control));
    }
    // Names are assigned after the walk, so a class heading may come before or after its controls.
    // The fallback needs just two names because shownClass admits two classes.
    for (CameraControl& control : controls) {
        const auto it = classNames.find(control.group);
        if (it != classNames.end())
            control.groupName = it->second;
        else
            control.groupName =
                control.group == V4L2_CTRL_CLASS_CAMERA ? "Camera Controls" : "User Controls";
    }
    return 0;
}

} // namespace capture
