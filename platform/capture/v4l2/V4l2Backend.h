// The V4L2 cameras: the video-capture nodes under /dev, in the order of their numbers.
// SPDX-License-Identifier: MIT
#pragma once

#include "platform/capture/driver/CameraBackend.h"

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
// Each camera's id is V4l2CameraId of its bus info, card name and USB serial (read from
// sysfs); they come ordered by bus info, so a replug keeps a camera's place.
std::unique_ptr<CameraBackend> MakeV4l2Backend(const std::string& dir = "/dev",
                                               const std::string& sysfs = "/sys");

// "v4l2:usb-0000:00:14.0-1|HD Webcam|0123": what identifies a V4L2 camera across a replug
// and a reboot; the serial is left out where there is none.
std::string V4l2CameraId(const std::string& busInfo, const std::string& card,
                         const std::string& serial);

// The USB serial number of the device behind nodeName ("video0") under the sysfs root; empty
// for a camera that is not on USB or has none.
std::string UsbSerial(const std::string& sysfs, const std::string& nodeName);

} // namespace capture
