// Decodes one JPEG camera frame with libjpeg-turbo, straight into rows of 0xffRRGGBB.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>

namespace capture {

// Decodes the JPEG of bytes at data, which must be width x height, into rows of 0xffRRGGBB
// (libjpeg-turbo's BGRA: B, G, R, 255 in memory) stride bytes apart. Chroma is upsampled
// smoothly, as libjpeg does by default. 0, or -EBADMSG for a frame of another size, a corrupt
// one or one whose data ran out (libjpeg would fill the rest with grey).
int DecodeJpeg(const unsigned char* data, std::size_t bytes, unsigned char* out, std::size_t stride,
               int width, int height);

} // namespace capture
