// The QImage format whose memory layout equals a Frame's packed TColor rows.
// SPDX-License-Identifier: MIT
#pragma once

#include "watch/Frame.h"

#include <QImage>

#include <bit>
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// TColor keeps red in bits 0-7, green in 8-15 and blue in 16-23, so on a little-endian machine
// a pixel's bytes are R, G, B, 0 in memory, which is QImage::Format_RGBX8888 (fourth byte
// ignored when read, written as 0xFF).
static_assert(std::endian::native == std::endian::little,
              "Frame pixels are handed to Qt as RGBX8888, which needs a little-endian machine");
static_assert(sizeof(watch::TColor) == 4);

inline constexpr QImage::Format kFrameImageFormat = QImage::Format_RGBX8888;

// Copies n pixels of a QImage::Format_RGB32 row (0xffRRGGBB) into TColors: red to bits 0-7,
// green stays in 8-15, blue to 16-23, the top byte cleared. Four pixels a step with SSE2
// (every x86-64 has it), the rest one by one.
inline void Rgb32ToTColors(const QRgb* in, watch::TColor* out, std::size_t n) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i low = _mm_set1_epi32(0xFF);
    const __m128i green = _mm_set1_epi32(0xFF00);
    for (; i + 4 <= n; i += 4) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128i red = _mm_and_si128(_mm_srli_epi32(c, 16), low);
        const __m128i blue = _mm_slli_epi32(_mm_and_si128(c, low), 16);
        const __m128i pixel = _mm_or_si128(_mm_or_si128(red, blue), _mm_and_si128(c, green));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), pixel);
    }
#endif
    for (; i < n; ++i) {
        const QRgb c = in[i];
        out[i] = ((c >> 16) & 0xFFu) | (c & 0xFF00u) | ((c & 0xFFu) << 16);
    }
}
