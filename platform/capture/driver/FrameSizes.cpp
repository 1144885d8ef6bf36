// Frame sizes and the rules that pick a size, a rate and a Connect mode: pure, shared by the
// drivers and the dialog.
// SPDX-License-Identifier: MIT
#include "platform/capture/driver/FrameSizes.h"

#include <algorithm>
#include <linux/videodev2.h>
#include <optional>
#include <string>

namespace capture {

namespace {

// The smallest value min + k * step that is >= wanted and <= max.
std::optional<std::uint32_t> smallestCovering(std::uint32_t min, std::uint32_t max,
                                              std::uint32_t step, std::uint32_t wanted) {
    if (wanted <= min)
        return min;
    if (wanted > max)
        return std::nullopt;
    if (step == 0)
        return min == max ? std::optional<std::uint32_t>(min) : std::nullopt;
    const std::uint64_t steps = (std::uint64_t{wanted} - min + step - 1) / step;
    const std::uint64_t value = min + steps * step;
    // The range's own maximum is one of its sizes even where the steps do not land on it.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, max));
}

std::uint64_t area(const FrameSize& size) {
    return std::uint64_t{size.width} * std::uint64_t{size.height};
}

// Common sizes and rates, offered in the format dialog when a device gives a range instead of
// a list.
constexpr FrameSize kCommonSizes[] = {{160, 120},  {320, 240},   {352, 288},   {640, 360},
                                      {640, 480},  {800, 600},   {1024, 768},  {1280, 720},
                                      {1280, 960}, {1920, 1080}, {2560, 1440}, {3840, 2160}};
constexpr std::uint32_t kCommonRates[] = {5, 10, 15, 20, 25, 30, 60};

bool fits(std::uint32_t value, std::uint32_t min, std::uint32_t max, std::uint32_t step) {
    return value >= min && value <= max && (step <= 1 || (value - min) % step == 0);
}

// Whether 1/rate lies on the grid fastest + k * step (k >= 0). With fastest = a/b and
// step = c/d: 1/rate - a/b = (b - a * rate) / (b * rate), a multiple of c/d when
// (b - a * rate) * d is a multiple of c * b * rate (products of up to three 32-bit factors,
// hence 128-bit arithmetic).
bool onIntervalGrid(std::uint32_t rate, const FrameInterval& fastest, const FrameInterval& step) {
    if (!step.known())
        return true;
    const std::uint64_t a = fastest.numerator, b = fastest.denominator;
    const std::uint64_t difference = b - a * rate; // >= 0: 1/rate is not faster than fastest
    const unsigned __int128 lhs = static_cast<unsigned __int128>(difference) * step.denominator;
    const unsigned __int128 unit =
        static_cast<unsigned __int128>(step.numerator) * b * static_cast<std::uint64_t>(rate);
    return lhs % unit == 0;
}

} // namespace

std::vector<FrameSize> ExpandSizeOffer(const SizeOffer& offer) {
    const FrameSize smallest{offer.minWidth, offer.minHeight};
    const FrameSize largest{offer.maxWidth, offer.maxHeight};
    std::vector<FrameSize> sizes{smallest};
    if (largest == smallest)
        return sizes;
    for (const FrameSize& common : kCommonSizes) {
        if (common == smallest || common == largest)
            continue;
        if (fits(common.width, offer.minWidth, offer.maxWidth, offer.stepWidth) &&
            fits(common.height, offer.minHeight, offer.maxHeight, offer.stepHeight))
            sizes.push_back(common);
    }
    sizes.push_back(largest);
    return sizes;
}

std::vector<FrameInterval> ExpandIntervalOffer(const IntervalOffer& offer) {
    const FrameInterval fast = offer.fastest;
    const FrameInterval slow = offer.slowest;
    std::vector<FrameInterval> intervals{slow};
    if (fast == slow)
        return intervals;
    for (std::uint32_t rate : kCommonRates) {
        // 1/rate lies strictly inside (fast, slow) when fast < 1/rate < slow.
        const FrameInterval common{1, rate};
        if (fast.known() && slow.known() && ShorterInterval(fast, common) &&
            ShorterInterval(common, slow) && onIntervalGrid(rate, fast, offer.step))
            intervals.push_back({1, rate});
    }
    intervals.push_back(fast);
    return intervals;
}

bool ShorterInterval(const FrameInterval& a, const FrameInterval& b) {
    // a/b < c/d when a * d < c * b.
    return std::uint64_t{a.numerator} * b.denominator < std::uint64_t{b.numerator} * a.denominator;
}

int FastestInterval(const std::vector<FrameInterval>& intervals) {
    int fastest = intervals.empty() ? -1 : 0;
    for (std::size_t r = 0; r < intervals.size(); ++r) {
        const FrameInterval& candidate = intervals[r];
        const FrameInterval& best = intervals[static_cast<std::size_t>(fastest)];
        if (!candidate.known())
            continue;
        if (!best.known() || ShorterInterval(candidate, best))
            fastest = static_cast<int>(r);
    }
    return fastest;
}

VideoFormat ChooseMode(const PixelFormatChoice& format, std::uint32_t width, std::uint32_t height) {
    std::vector<SizeOffer> offers;
    for (const FrameSizeChoice& size : format.sizes)
        offers.push_back(SizeOffer::discrete(size.width, size.height));
    const FrameSize chosen = ChooseFrameSize(offers, width, height);
    VideoFormat mode;
    mode.fourcc = format.fourcc;
    mode.width = chosen.width;
    mode.height = chosen.height;
    for (const FrameSizeChoice& size : format.sizes) {
        if (size.width != chosen.width || size.height != chosen.height)
            continue;
        const int fastest = FastestInterval(size.intervals);
        if (fastest >= 0 && size.intervals[static_cast<std::size_t>(fastest)].known())
            mode.interval = size.intervals[static_cast<std::size_t>(fastest)];
        break;
    }
    return mode;
}

// Measured with bench/capture (framePath: a frame converted into a 352x288 window and painted,
// 640x480 and 1280x720): YU12 0.15 ms, NV12 0.16-0.18, YUYV and UYVY 0.18-0.21, RGB24
// 0.30-0.51 (converted whole, scaled by the paint), MJPEG 1.3-3.0. The other YUV orders cost
// the window as much as their twins within the run's noise (0.17-0.28 ms), so each follows
// its twin: YV12 the same code as YU12, NV21 one libyuv pass as NV12; then the ones with more
// chroma or a step before the conversion (422P; NV16, NV61 split into planes; YVYU and VYUY
// unpacked, 0.43-0.46 ms a whole 1280x720 frame against YUYV's 0.15; NV24, NV42), and last
// those with the least colour (4:1:1, 4:1:0).
const std::uint32_t kConnectPreference[19] = {
    V4L2_PIX_FMT_YUV420, V4L2_PIX_FMT_YVU420,  V4L2_PIX_FMT_NV12,    V4L2_PIX_FMT_NV21,
    V4L2_PIX_FMT_YUYV,   V4L2_PIX_FMT_UYVY,    V4L2_PIX_FMT_YUV422P, V4L2_PIX_FMT_NV16,
    V4L2_PIX_FMT_NV61,   V4L2_PIX_FMT_YVYU,    V4L2_PIX_FMT_VYUY,    V4L2_PIX_FMT_NV24,
    V4L2_PIX_FMT_NV42,   V4L2_PIX_FMT_YUV411P, V4L2_PIX_FMT_YUV410,  V4L2_PIX_FMT_YVU410,
    V4L2_PIX_FMT_RGB24,  V4L2_PIX_FMT_MJPEG,   V4L2_PIX_FMT_JPEG,
};

VideoFormat ChooseConnectMode(const std::vector<PixelFormatChoice>& formats, std::uint32_t width,
                              std::uint32_t height) {
    if (formats.empty())
        return {};
    const PixelFormatChoice* chosen = &formats.front();
    for (const std::uint32_t fourcc : kConnectPreference) {
        const auto it =
            std::find_if(formats.begin(), formats.end(),
                         [&](const PixelFormatChoice& f) { return f.fourcc == fourcc; });
        if (it != formats.end()) {
            chosen = &*it;
            break;
        }
    }
    width = std::max<std::uint32_t>(width, 1);
    height = std::max<std::uint32_t>(height, 1);
    if (chosen->sizes.empty())
        return {chosen->fourcc, width, height, {}};
    return ChooseMode(*chosen, width, height);
}

FrameSize ChooseFrameSize(const std::vector<SizeOffer>& offers, std::uint32_t width,
                          std::uint32_t height) {
    std::optional<FrameSize> smallestCover;
    std::optional<FrameSize> largest;
    for (const SizeOffer& offer : offers) {
        const FrameSize biggest{offer.maxWidth, offer.maxHeight};
        if (!largest || area(biggest) > area(*largest))
            largest = biggest;
        const auto w = smallestCovering(offer.minWidth, offer.maxWidth, offer.stepWidth, width);
        const auto h = smallestCovering(offer.minHeight, offer.maxHeight, offer.stepHeight, height);
        if (!w || !h)
            continue;
        const FrameSize cover{*w, *h};
        if (!smallestCover || area(cover) < area(*smallestCover) ||
            (area(cover) == area(*smallestCover) && cover.width < smallestCover->width)) {
            smallestCover = cover;
        }
    }
    if (smallestCover)
        return *smallestCover;
    return largest.value_or(FrameSize{});
}

} // namespace capture
