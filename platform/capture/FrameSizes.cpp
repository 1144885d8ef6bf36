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

} // namespace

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
