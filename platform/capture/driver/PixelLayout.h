// How the bytes of a camera frame lie, for every pixel format the program knows: the one table
// the converter, the frame path's checks and the PipeWire chunk check read.
// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace capture {

// A frame's format as a driver reports it: fourcc, size, and the bytes per line of its first
// plane (0 when the driver gives none: packed rows).
struct FrameLayout {
    std::uint32_t fourcc = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bytesPerLine = 0;
    friend bool operator==(const FrameLayout&, const FrameLayout&) = default;
};

// One frame as a driver hands it over: its format and its bytes, valid while the driver holds
// the buffer (bytesUsed is within the buffer).
struct RawFrame {
    FrameLayout layout;
    const unsigned char* data = nullptr;
    std::size_t bytesUsed = 0;
};

// One plane of an uncompressed frame: where it starts, its row stride, the bytes one row of
// pixels needs and its number of rows.
struct PlaneLayout {
    std::size_t offset = 0;
    std::size_t stride = 0;
    std::size_t line = 0;
    std::size_t rows = 0;
};

// The planes of an uncompressed frame and the bytes it spans (every row of every plane at its
// stride, but the last row of the last plane, which needs only its pixels).
struct PixelLayout {
    std::size_t planes = 0;
    std::array<PlaneLayout, 3> plane{};
    std::size_t bytes = 0;
};

// The order of a YUV format's samples: whether V comes before U (in its planes or its pairs)
// and, for a packed 4:2:2 format, whether a pair starts with luma (YUYV, YVYU) or chroma
// (UYVY, VYUY).
struct YuvOrder {
    bool vFirst = false;
    bool lumaFirst = true;
};

// How a YUV format samples its chroma: one U and one V per divX x divY pixels.
struct YuvSampling {
    std::size_t divX = 1, divY = 1;
    YuvOrder order;
};

// Whether fourcc is one of the compressed formats (MJPEG, JPEG), whose frames have no layout:
// their decoder tells a short one.
bool IsCompressedFormat(std::uint32_t fourcc);

// Whether the table knows fourcc's layout.
bool HasPixelLayout(std::uint32_t fourcc);

// The chroma sampling and order of a YUV format the table knows (packed, semi-planar or planar
// by its layout's planes); nullopt for every other format (RGB, Bayer, grey, HM12's macroblocks).
std::optional<YuvSampling> YuvSamplingOf(std::uint32_t fourcc);

// The layout of a frame, with the chroma planes' strides following the first plane's as V4L2
// lays them out. nullopt for a compressed or unknown format, a size of 0 or above 16384, or a
// bytesPerLine that cannot hold a row (or is beyond any camera's).
std::optional<PixelLayout> LayoutOf(const FrameLayout& frame);

} // namespace capture
