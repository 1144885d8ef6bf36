// A V4L2 camera's picture controls: listed with VIDIOC_QUERY_EXT_CTRL, read and set one by one.
// SPDX-License-Identifier: MIT
#pragma once

#include "platform/capture/driver/CameraControls.h"

#include <cstdint>
#include <vector>

namespace capture {

// The controls of the user and camera classes that the device behind fd lists (brightness,
// contrast, exposure, focus, white balance, the mains-flicker filter), in the driver's order,
// each with its group's name: integers (64-bit ones whose range fits an int), booleans, menus,
// integer menus and buttons. Disabled controls, other classes, strings, bitmasks and compound
// controls are left out. 0 or -errno (-ENODEV when the device is gone).
int EnumerateV4l2Controls(int fd, std::vector<CameraControl>& controls);

// Sets one control (VIDIOC_S_EXT_CTRLS). 0 or -errno.
int SetV4l2Control(int fd, std::uint32_t id, std::int64_t value);

// Reads one control's current value (VIDIOC_G_EXT_CTRLS). 0 or -errno.
int GetV4l2Control(int fd, std::uint32_t id, std::int64_t* value);

} // namespace capture
