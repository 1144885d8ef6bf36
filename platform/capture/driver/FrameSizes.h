// Frame sizes and the rules that pick a size, a rate and a Connect mode: pure, shared by the
// drivers and the dialog.
// SPDX-License-Identifier: MIT
#pragma once

#include "platform/capture/driver/CaptureDriver.h"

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

// Whether interval a is shorter than b (a higher rate): a/b < c/d, compared without division.
// Both must be valid (no zero numerator or denominator).
bool ShorterInterval(const FrameInterval& a, const FrameInterval& b);

// The index of the highest rate (the shortest interval) among intervals; intervals of 0/0 or
// n/0 count only when nothing else is there. -1 when intervals is empty.
int FastestInterval(const std::vector<FrameInterval>& intervals);

// The mode to run one format in for a window of width x height: the size ChooseFrameSize
// picks among the format's sizes, at that size's highest rate (0/0 when it lists none).
VideoFormat ChooseMode(const PixelFormatChoice& format, std::uint32_t width, std::uint32_t height);

// The mode a camera is set to at Connect, the same for every driver: the first format of
// kConnectPreference the camera lists (the formats our own code converts straight, cheapest
// per pixel first), else the first format it lists (libv4lconvert's), by ChooseMode. formats
// are the camera's own, each one that can be shown. A format listed with no sizes gets the
// window's size, for the driver to adjust. {} when formats is empty.
VideoFormat ChooseConnectMode(const std::vector<PixelFormatChoice>& formats, std::uint32_t width,
                              std::uint32_t height);

// The formats converted by our own code, in the order Connect prefers them: by what a frame
// costs the window, measured with bench/capture: the raw YUV formats (scaled before their
// colours convert), then RGB24 (converted whole), then JPEG (decoded whole).
extern const std::uint32_t kConnectPreference[19];

} // namespace capture
