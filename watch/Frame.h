// A frame of the motion watch (packed rows of TColor pixels) and the change count.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace watch {

// A pixel: red in bits 0-7, green in 8-15, blue in 16-23, bits 24-31 zero.
// 0xFFFFFFFF is the invalid colour read outside a frame (all three channels 255).
using TColor = std::uint32_t;

inline constexpr TColor kInvalidColor = 0xFFFFFFFFu;

class Frame {
public:
    Frame() = default; // empty, 0 x 0

    // Copying is deep: the copy has its own pixels. A moved-from frame is empty.
    Frame(const Frame&) = default;
    Frame& operator=(const Frame&) = default;
    Frame(Frame&& other) noexcept;
    Frame& operator=(Frame&& other) noexcept;

    // Exchanges size and pixels without copying any pixel.
    friend void swap(Frame& a, Frame& b) noexcept;

    // Gives the frame width x height pixels; their content is undefined until filled.
    // A size of 0 (or less) in either direction makes the frame empty.
    void SetSize(int width, int height);

    int Width() const { return FWidth; }
    int Height() const { return FHeight; }

    // The pixel at (x, y); kInvalidColor outside the frame and for an empty frame.
    TColor Read(int x, int y) const;

    // Row y (0 = top), Width() packed pixels. y must be within 0..Height()-1.
    TColor* Scanline(int y) { return FPixels.data() + static_cast<std::size_t>(y) * FWidth; }
    const TColor* Scanline(int y) const {
        return FPixels.data() + static_cast<std::size_t>(y) * FWidth;
    }

private:
    int FWidth = 0;
    int FHeight = 0;
    std::vector<TColor> FPixels;
};

// The number of pixels, over width x height, whose red, green and blue all differ by 16 or
// more between current and previous; reads outside either frame count as 255, 255, 255.
// 0 when width or height is 0 or less.
std::int32_t CountChangedPixels(const Frame& current, const Frame& previous, int width, int height);

} // namespace watch
