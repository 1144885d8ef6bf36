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

// Writes bytes to a temporary file beside the target and renames it over the target, so a
// failure never leaves a half-written file behind nor destroys an existing one. The target is
// path, or the file a symbolic link at path leads to; an existing target keeps its mode (and
// its owner where the process may change it). False, with nothing written, on any failure: an
// empty path, a target that is not a regular file or that the user may not write to.
bool WriteFileReplacing(const char* path, std::string_view bytes);

} // namespace capture
