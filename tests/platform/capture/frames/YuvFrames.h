// Test helpers: YUV camera frames made up pixel by pixel, and their V4L2 description.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <linux/videodev2.h>
#include <random>
#include <vector>

namespace capture::testing {

inline v4l2_pix_format pixFormat(std::uint32_t fourcc, int width, int height, std::size_t size) {
    v4l2_pix_format format = {};
    format.pixelformat = fourcc;
    format.width = static_cast<std::uint32_t>(width);
    format.height = static_cast<std::uint32_t>(height);
    format.sizeimage = static_cast<std::uint32_t>(size);
    format.field = V4L2_FIELD_NONE;
    return format;
}

// A YUV picture: luma per pixel, chroma per 2 x 2 block (4:2:2 formats repeat it on both rows).
// Luma 64..160 and chroma within 24 of neutral keep every channel of both converters clear of
// 0 and 255, so neither clips and the two can be compared exactly.
struct YuvPicture {
    int width, height;
    std::vector<int> y, u, v;
    int luma(int x, int row) const { return y[row * width + x]; }
    int cb(int x, int row) const { return u[(row / 2) * (width / 2) + x / 2]; }
    int cr(int x, int row) const { return v[(row / 2) * (width / 2) + x / 2]; }
};

inline YuvPicture randomYuv(int width, int height, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> luma(64, 160), chroma(104, 152);
    YuvPicture p{width, height, {}, {}, {}};
    for (int i = 0; i < width * height; ++i)
        p.y.push_back(luma(rng));
    for (int i = 0; i < width * height / 4; ++i) {
        p.u.push_back(chroma(rng));
        p.v.push_back(chroma(rng));
    }
    return p;
}

inline std::vector<unsigned char> pack(const YuvPicture& p, std::uint32_t fourcc) {
    std::vector<unsigned char> out;
    const auto put = [&](int value) { out.push_back(static_cast<unsigned char>(value)); };
    for (int row = 0; row < p.height; ++row)
        for (int x = 0; x < p.width; x += 2) {
            if (fourcc == V4L2_PIX_FMT_YUYV) {
                put(p.luma(x, row)), put(p.cb(x, row)), put(p.luma(x + 1, row)), put(p.cr(x, row));
            } else if (fourcc == V4L2_PIX_FMT_UYVY) {
                put(p.cb(x, row)), put(p.luma(x, row)), put(p.cr(x, row)), put(p.luma(x + 1, row));
            } else {
                put(p.luma(x, row)), put(p.luma(x + 1, row));
            }
        }
    if (fourcc == V4L2_PIX_FMT_NV12) {
        for (std::size_t i = 0; i < p.u.size(); ++i)
            put(p.u[i]), put(p.v[i]);
    } else if (fourcc == V4L2_PIX_FMT_YUV420) {
        for (int value : p.u)
            put(value);
        for (int value : p.v)
            put(value);
    }
    return out;
}

struct YuvFormat {
    const char* name;
    std::uint32_t fourcc;
    int tolerance; // levels, from the two converters' different fixed-point rounding
};

} // namespace capture::testing
