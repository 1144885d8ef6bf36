// Pixel formats and modes as text, for the log, the dialog and the settings file, and back.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace capture {

struct VideoFormat;

// "YUYV" for V4L2_PIX_FMT_YUYV; non-printable bytes as '?'.
std::string FourccText(std::uint32_t fourcc);

// The fourcc of four characters ("YUYV"), FourccText's inverse; nullopt for any other length.
std::optional<std::uint32_t> ParseFourcc(std::string_view text);

// "YUYV 640x480 at 1/30 s"; "YUYV 640x480" where the interval is not known.
std::string ModeText(const VideoFormat& mode);

} // namespace capture
