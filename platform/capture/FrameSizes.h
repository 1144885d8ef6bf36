// Frame sizes, the rule that picks one for a window, and fourcc text: pure, shared by the
// drivers and the dialog.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace capture {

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

// "YUYV" for V4L2_PIX_FMT_YUYV; non-printable bytes as '?'.
std::string FourccText(std::uint32_t fourcc);

} // namespace capture
