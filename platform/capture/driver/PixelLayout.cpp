// How the bytes of a camera frame lie, for every pixel format the program knows.
// SPDX-License-Identifier: MIT
#include "platform/capture/driver/PixelLayout.h"

#include <linux/videodev2.h>

namespace capture {

namespace {

// Rows longer than this are no camera's: it keeps every offset and libyuv's int strides far
// from overflowing.
constexpr std::size_t kMaxStride = std::size_t{1} << 20;
constexpr std::uint32_t kMaxSide = 16384;

enum class Kind {
    Packed,     // one plane
    SemiPlanar, // luma, then one plane of interleaved chroma pairs
    Planar,     // luma, then two chroma planes
};

// A format's shape: bytes per pixel of its first plane in eighths (a pair of YUYV pixels is 4
// bytes: 16 eighths per pixel, rounded up to whole pairs), and its chroma subsampling.
struct Shape {
    Kind kind = Kind::Packed;
    std::size_t eighthsPerPixel = 0;
    std::size_t pixelsPerGroup = 1; // rows are whole groups: 2 for YUYV's pixel pairs
    std::size_t chromaDivX = 1, chromaDivY = 1;
    // A YUV format's order, for the converter: none for RGB, Bayer, grey and macroblocks.
    std::optional<YuvOrder> yuv = std::nullopt;
};

constexpr YuvOrder kUV{}, kVU{.vFirst = true};
constexpr YuvOrder kLumaUV{}, kLumaVU{.vFirst = true}, kUVLuma{.lumaFirst = false},
    kVULuma{.vFirst = true, .lumaFirst = false};

std::optional<Shape> shapeOf(std::uint32_t fourcc) {
    switch (fourcc) {
    case V4L2_PIX_FMT_GREY:
    case V4L2_PIX_FMT_SBGGR8:
    case V4L2_PIX_FMT_SGBRG8:
    case V4L2_PIX_FMT_SGRBG8:
    case V4L2_PIX_FMT_SRGGB8:
        return Shape{Kind::Packed, 8};
    case V4L2_PIX_FMT_HM12: // NV12 in macroblocks: luma and chroma in one run of 12 bits a pixel
        return Shape{Kind::Packed, 12};
    case V4L2_PIX_FMT_YUYV:
        return Shape{Kind::Packed, 16, 2, 2, 1, kLumaUV};
    case V4L2_PIX_FMT_YVYU:
        return Shape{Kind::Packed, 16, 2, 2, 1, kLumaVU};
    case V4L2_PIX_FMT_UYVY:
        return Shape{Kind::Packed, 16, 2, 2, 1, kUVLuma};
    case V4L2_PIX_FMT_VYUY:
        return Shape{Kind::Packed, 16, 2, 2, 1, kVULuma};
    case V4L2_PIX_FMT_RGB565:
    case V4L2_PIX_FMT_XRGB555:
    case V4L2_PIX_FMT_XRGB555X:
    case V4L2_PIX_FMT_Y16:
    case V4L2_PIX_FMT_Y16_BE:
        return Shape{Kind::Packed, 16};
    case V4L2_PIX_FMT_RGB24:
    case V4L2_PIX_FMT_BGR24:
        return Shape{Kind::Packed, 24};
    case V4L2_PIX_FMT_RGB32:
    case V4L2_PIX_FMT_BGR32:
    case V4L2_PIX_FMT_ABGR32:
    case V4L2_PIX_FMT_XBGR32:
    case V4L2_PIX_FMT_ARGB32:
    case V4L2_PIX_FMT_XRGB32:
        return Shape{Kind::Packed, 32};
    case V4L2_PIX_FMT_NV12:
        return Shape{Kind::SemiPlanar, 8, 1, 2, 2, kUV};
    case V4L2_PIX_FMT_NV21:
        return Shape{Kind::SemiPlanar, 8, 1, 2, 2, kVU};
    case V4L2_PIX_FMT_NV16:
        return Shape{Kind::SemiPlanar, 8, 1, 2, 1, kUV};
    case V4L2_PIX_FMT_NV61:
        return Shape{Kind::SemiPlanar, 8, 1, 2, 1, kVU};
    case V4L2_PIX_FMT_NV24:
        return Shape{Kind::SemiPlanar, 8, 1, 1, 1, kUV};
    case V4L2_PIX_FMT_NV42:
        return Shape{Kind::SemiPlanar, 8, 1, 1, 1, kVU};
    case V4L2_PIX_FMT_YUV420:
        return Shape{Kind::Planar, 8, 1, 2, 2, kUV};
    case V4L2_PIX_FMT_YVU420:
        return Shape{Kind::Planar, 8, 1, 2, 2, kVU};
    case V4L2_PIX_FMT_YUV422P:
        return Shape{Kind::Planar, 8, 1, 2, 1, kUV};
    case V4L2_PIX_FMT_YUV411P:
        return Shape{Kind::Planar, 8, 1, 4, 1, kUV};
    case V4L2_PIX_FMT_YUV410:
        return Shape{Kind::Planar, 8, 1, 4, 4, kUV};
    case V4L2_PIX_FMT_YVU410:
        return Shape{Kind::Planar, 8, 1, 4, 4, kVU};
    default:
        return std::nullopt;
    }
}

std::size_t divideUp(std::size_t value, std::size_t by) {
    return (value + by - 1) / by;
}

} // namespace

bool IsCompressedFormat(std::uint32_t fourcc) {
    return fourcc == V4L2_PIX_FMT_MJPEG || fourcc == V4L2_PIX_FMT_JPEG;
}

bool HasPixelLayout(std::uint32_t fourcc) {
    return shapeOf(fourcc).has_value();
}

std::optional<YuvSampling> YuvSamplingOf(std::uint32_t fourcc) {
    const auto shape = shapeOf(fourcc);
    if (!shape || !shape->yuv)
        return std::nullopt;
    return YuvSampling{shape->chromaDivX, shape->chromaDivY, *shape->yuv};
}

std::optional<PixelLayout> LayoutOf(const FrameLayout& frame) {
    const auto shape = shapeOf(frame.fourcc);
    if (!shape || frame.width == 0 || frame.height == 0 || frame.width > kMaxSide ||
        frame.height > kMaxSide)
        return std::nullopt;
    const std::size_t w = frame.width, h = frame.height;
    PixelLayout layout;
    PlaneLayout& luma = layout.plane[0];
    luma.line =
        divideUp(w, shape->pixelsPerGroup) * shape->pixelsPerGroup * shape->eighthsPerPixel / 8;
    luma.stride = frame.bytesPerLine ? frame.bytesPerLine : luma.line;
    luma.rows = h;
    if (luma.stride < luma.line || luma.stride > kMaxStride)
        return std::nullopt;
    layout.planes = 1;
    const std::size_t chromaWidth = divideUp(w, shape->chromaDivX);
    const std::size_t chromaRows = divideUp(h, shape->chromaDivY);
    if (shape->kind == Kind::SemiPlanar) {
        // U, V pairs; a stride that scales with the luma's (NV24's pairs are twice as long).
        PlaneLayout& chroma = layout.plane[1];
        chroma.line = chromaWidth * 2;
        chroma.stride = luma.stride * 2 / shape->chromaDivX;
        chroma.rows = chromaRows;
        layout.planes = 2;
    } else if (shape->kind == Kind::Planar) {
        for (std::size_t p = 1; p < 3; ++p) {
            PlaneLayout& chroma = layout.plane[p];
            chroma.line = chromaWidth;
            // Rounded up, as the kernel lays out an odd luma row's chroma (4:1:1 at a width of
            // 38: rows of 10 samples under a luma stride of 38).
            chroma.stride =
                frame.bytesPerLine ? divideUp(luma.stride, shape->chromaDivX) : chromaWidth;
            chroma.rows = chromaRows;
        }
        layout.planes = 3;
    }
    std::size_t offset = 0;
    for (std::size_t p = 0; p < layout.planes; ++p) {
        PlaneLayout& plane = layout.plane[p];
        if (plane.stride < plane.line)
            return std::nullopt;
        plane.offset = offset;
        offset += plane.stride * plane.rows;
    }
    const PlaneLayout& last = layout.plane[layout.planes - 1];
    layout.bytes = last.offset + last.stride * (last.rows - 1) + last.line;
    return layout;
}

} // namespace capture
