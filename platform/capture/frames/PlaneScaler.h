// Bilinear down-scaling of one 8-bit image plane, for the camera frames shown in the window.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <vector>

namespace capture {

// Which source rows a target row blends, as libyuv's bilinear filter picks them (pixel centres,
// 16.16 fixed point): upper and lower (the same row at the bottom edge) and lower's weight in
// 256ths.
struct RowBlend {
    int upper = 0;
    int lower = 0;
    int fraction = 0;
};

// The source rows of each target row in turn, for a plane of sourceHeight rows scaled to
// targetHeight (no more than sourceHeight).
class RowSteps {
public:
    RowSteps(int sourceHeight, int targetHeight);
    RowBlend next();

private:
    int sourceHeight_;
    std::int64_t y_;
    std::int64_t step_;
    std::int64_t lastRow_;
};

// Blends two rows of bytes as libyuv's bilinear filter blends rows (256 steps): out may be
// filled from upper alone (fraction 0) or from both.
void BlendRows(const std::uint8_t* upper, const std::uint8_t* lower, std::uint8_t* out, int bytes,
               int fraction);

// Scales a plane down bilinearly, sampling at pixel centres as libyuv's bilinear filter does:
// each target row is two source rows blended, then filtered across. Rows are filtered with byte
// shuffles worked out once per pair of widths (8 target pixels per 16-byte load down to half
// size, 4 down to a quarter, 2 beyond: a 1920-pixel frame into the 352-pixel window); libyuv's
// general column filter computes every output pixel's position as it goes and took half of the
// frame path's time. Processors without SSSE3 take the same filter in plain code. A solid plane
// stays exact; positions are kept to 1/64 of a pixel.
//
// A plane that lies interleaved with others (the luma and chroma of packed 4:2:2, the chroma of
// a semi-planar frame, a channel of RGB24) is scaled row by row: its caller blends the two
// source rows of all the channels at once, splits the blended row into row(), and filters it.
class PlaneScaler {
public:
    void scale(const std::uint8_t* source, int sourceStride, int sourceWidth, int sourceHeight,
               std::uint8_t* target, int targetStride, int targetWidth, int targetHeight);

    // Row by row: prepare once per frame for the widths (targetWidth no more than sourceWidth),
    // then for each target row fill row()'s first sourceWidth bytes and filter them into out.
    void prepareRows(int sourceWidth, int targetWidth);
    std::uint8_t* row() { return row_.data(); }
    void filterRow(std::uint8_t* out);
    // The same for a row of the caller's: sourceWidth bytes followed by kRowRoom more that may
    // be read (their values do not reach out).
    void filterRow(const std::uint8_t* row, std::uint8_t* out) const;
    static constexpr int kRowRoom = 16;

    // 24-bit RGB (or BGR, bgr) rows straight into 32-bit 0xffRRGGBB ones, filtering the three
    // channels across together: prepare once per frame, then fill rgbRow()'s first
    // 3 * sourceWidth bytes with a blended row and filter it into out (targetWidth pixels).
    void prepareRgbRows(int sourceWidth, int targetWidth);
    std::uint8_t* rgbRow() { return row_.data(); }
    void filterRgbRow(std::uint8_t* out, bool bgr);

    // Whether the last scale or prepareRows took the shuffle filter (for tests and benchmarks).
    bool lastUsedShuffles() const { return lastUsedShuffles_; }
    // Off: every ratio goes to the plain filter (scale: to libyuv), for comparison in benchmarks
    // and tests.
    void setShufflesAllowed(bool allowed) { shufflesAllowed_ = allowed; }

private:
    void prepare(int sourceWidth, int targetWidth);
    bool prepareBlocks(int sourceWidth, int targetWidth, int perBlock);

    // What the tables were last made for: the widths, with or without shuffles, for planes or
    // for RGB rows (a frame of the same kind and size as the last reuses them).
    int sourceWidth_ = -1;
    int targetWidth_ = -1;
    bool preparedShuffles_ = false;
    bool preparedRgb_ = false;
    int perBlock_ = 0; // output pixels a block makes: 8, 4, 2, or 0 when no shuffle fits
    // Per block: where its 16 source bytes start, then 16 shuffle indices (each output's left
    // and right neighbour) and 16 weights (64 - fraction, fraction).
    std::vector<int> blockStart_;
    std::vector<std::uint8_t> shuffles_;
    std::vector<std::int8_t> weights_;
    // The tail past the last whole block (every pixel, without shuffles): each output's left
    // neighbour and fraction.
    std::vector<int> tailIndex_;
    std::vector<int> tailFraction_;
    std::vector<std::int8_t> pairWeights_; // RGB rows: (64 - f, f) four times per output pixel
    std::vector<std::uint8_t> row_; // one source row, blended vertically, with room to read on
    bool lastUsedShuffles_ = false;
    bool shufflesAllowed_ = true;
};

} // namespace capture
