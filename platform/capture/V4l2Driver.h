// The capture driver over a V4L2 video-capture node, reached through libv4l2.
// SPDX-License-Identifier: MIT
#pragma once

#include "platform/capture/CaptureDriver.h"
#include "platform/capture/FrameSizes.h"

#include <memory>
#include <string>
#include <vector>

namespace capture {

// The nodes dir/videoN, in numeric order of N (video2 before video10).
std::vector<std::string> ListVideoNodes(const std::string& dir);

// Opens the index-th node under dir whose capabilities include video capture, through
// libv4l2 (frames then arrive as RGB24 whatever the camera's format), set to the frame size
// ChooseFrameSize picks for the window. nullptr and *error = -errno on failure: -ENODEV when
// there is no such node, -EBUSY when another program holds the device.
std::unique_ptr<CaptureDriver> OpenV4l2Driver(int index, int width, int height, int* error,
                                              const std::string& dir = "/dev");

} // namespace capture
