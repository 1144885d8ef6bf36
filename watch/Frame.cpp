// Frame storage: sizing, the bounds-checked pixel read, and moves that leave the source empty.
// SPDX-License-Identifier: MIT
#include "watch/Frame.h"

#include <utility>

namespace watch {

Frame::Frame(Frame&& other) noexcept
    : FWidth(std::exchange(other.FWidth, 0)), FHeight(std::exchange(other.FHeight, 0)),
      FPixels(std::move(other.FPixels)) {
    other.FPixels.clear();
}

Frame& Frame::operator=(Frame&& other) noexcept {
    if (this != &other) {
        FWidth = std::exchange(other.FWidth, 0);
        FHeight = std::exchange(other.FHeight, 0);
        FPixels = std::move(other.FPixels);
        other.FPixels.clear();
    }
    return *this;
}

void swap(Frame& a, Frame& b) noexcept {
    std::swap(a.FWidth, b.FWidth);
    std::swap(a.FHeight, b.FHeight);
    a.FPixels.swap(b.FPixels);
}

void Frame::SetSize(int width, int height) {
    if (width <= 0 || height <= 0) {
        FWidth = 0;
        FHeight = 0;
        FPixels.clear(); // keeps the capacity for the next sizing
        return;
    }
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    if (count > FPixels.capacity()) {
        // A fresh buffer: growing in place would first copy pixels that are about to be
        // overwritten anyway.
        std::vector<TColor> fresh(count);
        FPixels.swap(fresh);
    } else {
        FPixels.resize(count);
    }
    FWidth = width;
    FHeight = height;
}

TColor Frame::Read(int x, int y) const {
    if (x < 0 || y < 0 || x >= FWidth || y >= FHeight)
        return kInvalidColor;
    return FPixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(FWidth) +
                   static_cast<std::size_t>(x)];
}

} // namespace watch
