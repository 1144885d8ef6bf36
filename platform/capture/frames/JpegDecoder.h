// Decodes one JPEG camera frame with libjpeg-turbo, straight into rows of 0xffRRGGBB.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>

namespace capture {

// Decodes the JPEG of bytes at data, which must be width x height, into rows of 0xffRRGGBB
// (libjpeg-turbo's BGRA: B, G, R, 255 in memory) stride bytes apart, at eighths/8 of its size
// in each direction (JpegScaledLength of each; libjpeg-turbo's scaled inverse DCT, which skips
// the coefficients a smaller picture cannot show). Chroma is upsampled smoothly, as libjpeg
// does by default. 0, or -EBADMSG for a frame of another size, a corrupt one or one whose data
// ran out (libjpeg would fill the rest with grey).
int DecodeJpeg(const unsigned char* data, std::size_t bytes, unsigned char* out, std::size_t stride,
               int width, int height, int eighths = 8);

// A side of length pixels decoded at eighths/8 (1 to 8), as libjpeg rounds it: up.
constexpr int JpegScaledLength(int length, int eighths) {
    return (length * eighths + 7) / 8;
}

// The smallest of the scales 1/8, 2/8 and 4/8 at which a width x height JPEG decodes to at
// least coverWidth x coverHeight, in eighths; 8 (full size) when none does.
int JpegScaleToCover(int width, int height, int coverWidth, int coverHeight);

} // namespace capture
