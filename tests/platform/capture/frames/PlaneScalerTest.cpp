// Tests of the bilinear plane scaler the frame path scales camera frames with.
// SPDX-License-Identifier: MIT
#include "platform/capture/frames/PlaneScaler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <libyuv/scale.h>
#include <ostream>
#include <vector>

namespace {

// A plane with detail at every scale: a gradient, fine stripes and noise.
std::vector<std::uint8_t> DetailedPlane(int width, int height) {
    std::vector<std::uint8_t> plane(static_cast<std::size_t>(width) * height);
    std::uint32_t noise = 12345;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            noise = noise * 1103515245u + 12345u;
            const int value = (x * 255 / std::max(1, width - 1) + ((x / 3 + y / 2) % 2) * 60 +
                               static_cast<int>((noise >> 16) % 40)) %
                              256;
            plane[static_cast<std::size_t>(y) * width + x] = static_cast<std::uint8_t>(value);
        }
    return plane;
}

struct Sizes {
    int sourceWidth, sourceHeight, targetWidth, targetHeight;
    bool shuffles; // whether the ratio is one the shuffle filter takes
};

void PrintTo(const Sizes& s, std::ostream* out) {
    *out << s.sourceWidth << "x" << s.sourceHeight << " to " << s.targetWidth << "x"
         << s.targetHeight;
}

class PlaneScalerSizes : public ::testing::TestWithParam<Sizes> {};

// Catches shuffles that sample the wrong source pixels (a block or a tail pixel off its place,
// the wrong rows blended), reads past the end of a plane whose rows are exactly its width
// (ASan), and a ratio the filter cannot take handled by it anyway: every pixel within 2 levels
// of libyuv's own bilinear scaling of the same plane.
TEST_P(PlaneScalerSizes, MatchesLibyuvBilinear) {
    const Sizes s = GetParam();
    const std::vector<std::uint8_t> source = DetailedPlane(s.sourceWidth, s.sourceHeight);
    std::vector<std::uint8_t> ours(static_cast<std::size_t>(s.targetWidth) * s.targetHeight);
    std::vector<std::uint8_t> theirs(ours.size());
    capture::PlaneScaler scaler;
    scaler.scale(source.data(), s.sourceWidth, s.sourceWidth, s.sourceHeight, ours.data(),
                 s.targetWidth, s.targetWidth, s.targetHeight);
    EXPECT_EQ(scaler.lastUsedShuffles(), s.shuffles && __builtin_cpu_supports("ssse3"));
    libyuv::ScalePlane(source.data(), s.sourceWidth, s.sourceWidth, s.sourceHeight, theirs.data(),
                       s.targetWidth, s.targetWidth, s.targetHeight, libyuv::kFilterBilinear);
    int worst = 0;
    for (std::size_t i = 0; i < ours.size(); ++i)
        worst = std::max(worst, std::abs(ours[i] - theirs[i]));
    EXPECT_LE(worst, 2);
    // Again with the same widths (the shuffles kept from the first call) and other content.
    std::vector<std::uint8_t> inverted(source);
    for (auto& v : inverted)
        v = static_cast<std::uint8_t>(255 - v);
    scaler.scale(inverted.data(), s.sourceWidth, s.sourceWidth, s.sourceHeight, ours.data(),
                 s.targetWidth, s.targetWidth, s.targetHeight);
    libyuv::ScalePlane(inverted.data(), s.sourceWidth, s.sourceWidth, s.sourceHeight, theirs.data(),
                       s.targetWidth, s.targetWidth, s.targetHeight, libyuv::kFilterBilinear);
    worst = 0;
    for (std::size_t i = 0; i < ours.size(); ++i)
        worst = std::max(worst, std::abs(ours[i] - theirs[i]));
    EXPECT_LE(worst, 2) << "second call";
}

INSTANTIATE_TEST_SUITE_P(
    Ratios, PlaneScalerSizes,
    ::testing::Values(Sizes{640, 480, 352, 264, true},    // a VGA frame's luma into the window
                      Sizes{320, 240, 176, 132, true},    // its chroma
                      Sizes{1280, 720, 704, 396, true},   // a window twice as large
                      Sizes{641, 481, 353, 265, true},    // odd sizes: a tail after the blocks
                      Sizes{17, 9, 9, 5, true},           // one block and a tail
                      Sizes{15, 8, 7, 8, true},           // a block of 4 and a tail
                      Sizes{5, 4, 3, 2, true},            // the tail alone
                      Sizes{1280, 960, 352, 264, true},   // past half size: blocks of 4
                      Sizes{704, 576, 352, 288, true},    // half: 8 take all of their 16 bytes
                      Sizes{720, 576, 352, 288, true},    // just past: 8 would need a 17th
                      Sizes{720, 480, 352, 240, true},    // the same from NTSC
                      Sizes{1280, 720, 352, 198, true},   // a 720p frame into the window
                      Sizes{1283, 723, 353, 199, true},   // blocks of 4 and a tail
                      Sizes{1920, 1080, 352, 198, true},  // past a quarter: blocks of 2
                      Sizes{1923, 1081, 353, 199, true},  // blocks of 2 and a tail
                      Sizes{4096, 2160, 256, 135, false}, // past 1/14: the plain filter
                      Sizes{352, 264, 352, 264, false},   // the same size
                      Sizes{400, 300, 399, 300, true}),   // barely smaller
    [](const auto& info) {
        const Sizes& s = info.param;
        return std::to_string(s.sourceWidth) + "x" + std::to_string(s.sourceHeight) + "to" +
               std::to_string(s.targetWidth) + "x" + std::to_string(s.targetHeight);
    });

// Catches weights that do not add up (a solid 255 turning into 253, as 7-bit weights in a
// signed byte make it): a solid plane stays exactly its value.
TEST(PlaneScaler, SolidPlaneStaysExact) {
    capture::PlaneScaler scaler;
    for (const int value : {0, 1, 16, 128, 235, 254, 255}) {
        const std::vector<std::uint8_t> source(640 * 480, static_cast<std::uint8_t>(value));
        std::vector<std::uint8_t> target(352 * 264, 7);
        scaler.scale(source.data(), 640, 640, 480, target.data(), 352, 352, 264);
        EXPECT_TRUE(std::all_of(target.begin(), target.end(), [&](auto v) { return v == value; }))
            << value;
    }
}

} // namespace
