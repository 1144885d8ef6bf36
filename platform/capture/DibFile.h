// Device-independent bitmap files: the picture as a 24-bit BMP, replaced on disk in one step.
// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>

class QImage;

namespace capture {

// The picture as an uncompressed 24-bit BMP: 14-byte file header, 40-byte info header, then
// bottom-up rows of blue, green, red padded to 4 bytes. Empty for an empty picture.
std::string EncodeDib(const QImage& picture);

// Writes bytes to a temporary file in path's folder and renames it over path, so a failure
// never leaves a half-written file behind nor destroys an existing one. False on any failure
// (empty path included), with nothing written.
bool WriteFileReplacing(const char* path, std::string_view bytes);

} // namespace capture
