// Frame sizes, the rule that picks one for a window, and fourcc text: pure, shared by the
// drivers and the dialog.
// SPDX-License-Identifier: MIT
#pragma once

#include "platform/capture/CaptureDriver.h"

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

// The sizes the format dialog lists for one offer: a discrete size as it is; a range as its
// smallest size, the common sizes (160x120 ... 3840x2160) that lie on its grid, and its
// largest size.
std::vector<FrameSize> ExpandSizeOffer(const SizeOffer& offer);

// Frame intervals a device offers for one size: a discrete interval has fastest == slowest;
// a range runs from fastest (the shortest interval) to slowest in steps of step, any value
// between them when step is 0/0 (continuous).
struct IntervalOffer {
    FrameInterval fastest;
    FrameInterval slowest;
    FrameInterval step;
    static IntervalOffer discrete(FrameInterval interval) { return {interval, interval, {}}; }
};

// The intervals the format dialog lists for one offer, slowest first: a discrete interval as
// it is; a range as its slowest end, the common rates (5 ... 60 fps) strictly inside it and
// on its grid, and its fastest end.
std::vector<FrameInterval> ExpandIntervalOffer(const IntervalOffer& offer);

// The index of the highest rate (the shortest interval) among intervals; intervals of 0/0 or
// n/0 count only when nothing else is there. -1 when intervals is empty.
int FastestInterval(const std::vector<FrameInterval>& intervals);

// "YUYV" for V4L2_PIX_FMT_YUYV; non-printable bytes as '?'.
std::string FourccText(std::uint32_t fourcc);

} // namespace capture
