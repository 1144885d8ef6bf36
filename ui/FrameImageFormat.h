// The QImage format whose memory layout equals a Frame's packed TColor rows.
// SPDX-License-Identifier: MIT
#pragma once

#include "watch/Frame.h"

#include <QImage>

#include <bit>

// TColor keeps red in bits 0-7, green in 8-15 and blue in 16-23, so on a little-endian machine
// a pixel's bytes are R, G, B, 0 in memory, which is QImage::Format_RGBX8888 (fourth byte
// ignored when read, written as 0xFF).
static_assert(std::endian::native == std::endian::little,
              "Frame pixels are handed to Qt as RGBX8888, which needs a little-endian machine");
static_assert(sizeof(TColor) == 4);

inline constexpr QImage::Format kFrameImageFormat = QImage::Format_RGBX8888;
