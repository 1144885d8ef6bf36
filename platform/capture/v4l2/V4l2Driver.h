// The capture driver over a V4L2 video-capture node, reached through libv4l2.
// SPDX-License-Identifier: MIT
#pragma once

#include "platform/capture/driver/CaptureDriver.h"
#include "platform/capture/driver/FrameSizes.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace capture {

// The capabilities of the node behind fd itself (its device_caps where the driver reports
// them), or nothing when it is no V4L2 device.
std::optional<std::uint32_t> NodeCapabilities(int fd);

// Opens the video-capture node at path through libv4l2, set to the mode ChooseConnectMode picks
// among the camera's own formats for the window (its frames then arrive as the camera sends
// them, converted by us; libv4l2 converts only for cameras it knows to need it). nullptr
// and *error = -errno on failure: -EBUSY when another program holds the device, -ENODEV when
// it is gone or no capture node, -ENOTSUP when it cannot stream, else the failed call's.
std::unique_ptr<CaptureDriver> OpenV4l2Node(const std::string& path, int width, int height,
                                            int* error);

} // namespace capture
