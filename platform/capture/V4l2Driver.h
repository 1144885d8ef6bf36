// The capture driver over a V4L2 video-capture node, reached through libv4l2.
// SPDX-License-Identifier: MIT
#pragma once

#include "platform/capture/CaptureDriver.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace capture {

// The nodes dir/videoN, in numeric order of N (video2 before video10).
std::vector<std::string> ListVideoNodes(const std::string& dir);

// Frame sizes a device offers: a discrete size has min == max; a stepwise or continuous
// range has steps (1 for continuous).
struct SizeOffer {
    std::uint32_t minWidth = 0, maxWidth = 0, stepWidth = 0;
    std::uint32_t minHeight = 0, maxHeight = 0, stepHeight = 0;
    static SizeOffer discrete(std::uint32_t width, std::uint32_t height) {
        return {width, width, 0, height, height, 0};
    }
};

struct FrameSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const FrameSize&, const FrameSize&) = default;
};

// The smallest offered size that covers width x height, else the largest offered one;
// {0, 0} when nothing is offered.
FrameSize ChooseFrameSize(const std::vector<SizeOffer>& offers, std::uint32_t width,
                          std::uint32_t height);

// Opens the index-th node under dir whose capabilities include video capture, through
// libv4l2 (frames then arrive as RGB24 whatever the camera's format), set to the frame size
// ChooseFrameSize picks for the window. nullptr and *error = -errno on failure: -ENODEV when
// there is no such node, -EBUSY when another program holds the device.
std::unique_ptr<CaptureDriver> OpenV4l2Driver(int index, int width, int height, int* error,
                                              const std::string& dir = "/dev");

} // namespace capture
