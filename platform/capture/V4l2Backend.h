// The V4L2 cameras: the video-capture nodes under /dev, in the order of their numbers.
// SPDX-License-Identifier: MIT
#pragma once

#include "platform/capture/CameraBackend.h"

#include <memory>
#include <string>
#include <vector>

namespace capture {

// The nodes dir/videoN, in numeric order of N (video2 before video10).
std::vector<std::string> ListVideoNodes(const std::string& dir);

// Lists the nodes under dir whose own capabilities include video capture (a webcam's
// metadata node is not a camera), and those another program holds so that they cannot be
// opened (EBUSY): most likely cameras, and counting them keeps the cameras after them at
// their numbers.
std::unique_ptr<CameraBackend> MakeV4l2Backend(const std::string& dir = "/dev");

} // namespace capture
