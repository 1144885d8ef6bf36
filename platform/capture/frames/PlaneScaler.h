// Bilinear down-scaling of one 8-bit image plane, for the camera frames shown in the window.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <vector>

namespace capture {

// Scales a plane down bilinearly, sampling at pixel centres as libyuv's bilinear filter does.
// Down to a quarter across (a 640- or 1280-pixel frame into the 352-pixel window, its chroma
// into 176) each row is filtered with byte shuffles worked out once per pair of widths:
// libyuv's general column filter computes every output pixel's position as it goes and took
// half of the frame path's time. Smaller ratios, and processors without SSSE3, go to libyuv.
// A solid plane stays exact; positions are kept to 1/64 of a pixel.
class PlaneScaler {
public:
    void scale(const std::uint8_t* source, int sourceStride, int sourceWidth, int sourceHeight,
               std::uint8_t* target, int targetStride, int targetWidth, int targetHeight);

    // Whether the last scale took the shuffle filter (for tests and benchmarks).
    bool lastUsedShuffles() const { return lastUsedShuffles_; }
    // Off: every ratio goes to libyuv (for comparison in benchmarks and tests).
    void setShufflesAllowed(bool allowed) { shufflesAllowed_ = allowed; }

private:
    bool prepare(int sourceWidth, int targetWidth);
    bool prepareBlocks(int sourceWidth, int targetWidth, int perBlock);

    int sourceWidth_ = 0;
    int targetWidth_ = 0;
    int perBlock_ = 0; // output pixels a block makes: 8, 4, or 0 when no shuffle fits
    // Per block: where its 16 source bytes start, then 16 shuffle indices (each output's left
    // and right neighbour) and 16 weights (64 - fraction, fraction).
    std::vector<int> blockStart_;
    std::vector<std::uint8_t> shuffles_;
    std::vector<std::int8_t> weights_;
    // The tail past the last whole block: each output's left neighbour and fraction.
    std::vector<int> tailIndex_;
    std::vector<int> tailFraction_;
    std::vector<std::uint8_t> row_; // one source row, blended vertically, with room to read on
    bool lastUsedShuffles_ = false;
    bool shufflesAllowed_ = true;
};

} // namespace capture
