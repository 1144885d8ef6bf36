// Pixel formats and modes as text, and back.
// SPDX-License-Identifier: MIT
#include "platform/capture/driver/FormatText.h"

#include "platform/capture/driver/CaptureDriver.h"

namespace capture {

// Takes the lowest byte first, so 0x56595559 gives "YUYV". A '?' put in for a non-printable byte
// loses it, so ParseFourcc cannot restore such a code.
std::string FourccText(std::uint32_t fourcc) {
    std::string text;
    for (int shift = 0; shift < 32; shift += 8) {
        const char c = static_cast<char>((fourcc >> shift) & 0xFF);
        // Bytes from 0x80 up become '?' whether char is signed or not.
        text.push_back(c >= 0x20 && c < 0x7F ? c : '?');
    }
    return text;
}

std::optional<std::uint32_t> ParseFourcc(std::string_view text) {
    if (text.size() != 4)
        return std::nullopt;
    std::uint32_t fourcc = 0;
    // Without the unsigned char step, a negative char would sign-extend and set the higher bytes
    // too.
    for (int i = 0; i < 4; ++i)
        fourcc |= static_cast<std::uint32_t>(static_cast<unsigned char>(text[i])) << (8 * i);
    return fourcc;
}

std::string ModeText(const VideoFormat& mode) {
    std::string text = FourccText(mode.fourcc) + " " + std::to_string(mode.width) + "x" +
                       std::to_string(mode.height);
    if (mode.interval.known())
        text += " at " + std::to_string(mode.interval.numerator) + "/" +
                std::to_string(mode.interval.denominator) + " s";
    return text;
}

} // namespace capture
