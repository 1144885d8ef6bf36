// Frame sizes, the rule that picks one for a window, and fourcc text: pure, shared by the
// drivers and the dialog.
// SPDX-License-Identifier: MIT
#include "platform/capture/FrameSizes.h"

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
    if (value > max)
        return std::nullopt;
    return static_cast<std::uint32_t>(value);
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

bool valid(const FrameInterval& interval) {
    return interval.numerator != 0 && interval.denominator != 0;
}

// Whether 1/rate lies on the grid fastest + k * step (k >= 0). With fastest = a/b and
// step = c/d: 1/rate - a/b = (b - a * rate) / (b * rate), a multiple of c/d when
// (b - a * rate) * d is a multiple of c * b * rate (products of up to three 32-bit factors,
// hence 128-bit arithmetic).
bool onIntervalGrid(std::uint32_t rate, const FrameInterval& fastest, const FrameInterval& step) {
    if (!valid(step))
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
        const std::uint64_t lhsFast = std::uint64_t{fast.numerator} * rate;
        const std::uint64_t lhsSlow = std::uint64_t{slow.numerator} * rate;
        if (lhsFast < fast.denominator && lhsSlow > slow.denominator &&
            onIntervalGrid(rate, fast, offer.step))
            intervals.push_back({1, rate});
    }
    intervals.push_back(fast);
    return intervals;
}

int FastestInterval(const std::vector<FrameInterval>& intervals) {
    int fastest = intervals.empty() ? -1 : 0;
    for (std::size_t r = 0; r < intervals.size(); ++r) {
        const FrameInterval& candidate = intervals[r];
        const FrameInterval& best = intervals[static_cast<std::size_t>(fastest)];
        if (!candidate.numerator || !candidate.denominator)
            continue;
        // a/b < c/d when a * d < c * b.
        if (!best.numerator || !best.denominator ||
            std::uint64_t{candidate.numerator} * best.denominator <
                std::uint64_t{best.numerator} * candidate.denominator)
            fastest = static_cast<int>(r);
    }
    return fastest;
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

std::string FourccText(std::uint32_t fourcc) {
    std::string text;
    for (int shift = 0; shift < 32; shift += 8) {
        const char c = static_cast<char>((fourcc >> shift) & 0xFF);
        text.push_back(c >= 0x20 && c < 0x7F ? c : '?');
    }
    return text;
}

} // namespace capture
