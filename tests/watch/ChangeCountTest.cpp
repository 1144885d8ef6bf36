// Tests of CountChangedPixels: edge cases as a table, every path against the literal algorithm.
// SPDX-License-Identifier: MIT
#include "watch/CountPath.h"
#include "watch/Frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <tuple>

using watch::CountChangedPixels;
using watch::CountPath;
using watch::Frame;
using watch::TColor;

namespace {

// The reference: the literal per-pixel algorithm, through the bounds-checked read, x outer,
// y inner, channels tested red, blue, green with early exit.
std::int32_t LiteralCount(const Frame& current, const Frame& previous, int width, int height) {
    std::int32_t count = 0;
    for (int x = 0; x <= width - 1; ++x) {
        for (int y = 0; y <= height - 1; ++y) {
            const TColor a = current.Read(x, y);
            const TColor b = previous.Read(x, y);
            const auto ch = [](TColor c, int shift) {
                return static_cast<int>((c >> shift) & 0xFF);
            };
            if (std::abs(ch(a, 0) - ch(b, 0)) <= 15)
                continue;
            if (std::abs(ch(a, 16) - ch(b, 16)) <= 15)
                continue;
            if (std::abs(ch(a, 8) - ch(b, 8)) <= 15)
                continue;
            ++count;
        }
    }
    return count;
}

TColor Rgb(int r, int g, int b) {
    return static_cast<TColor>(r) | static_cast<TColor>(g) << 8 | static_cast<TColor>(b) << 16;
}

Frame Filled(int w, int h, TColor c) {
    Frame f;
    f.SetSize(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            f.Scanline(y)[x] = c;
    return f;
}

const char* PathName(CountPath p) {
    switch (p) {
    case CountPath::Automatic:
        return "Automatic";
    case CountPath::Scalar:
        return "Scalar";
    case CountPath::Sse2:
        return "Sse2";
    case CountPath::Avx2:
        return "Avx2";
    case CountPath::Avx512:
        return "Avx512";
    }
    return "?";
}

const auto kPaths = ::testing::Values(CountPath::Scalar, CountPath::Sse2, CountPath::Avx2,
                                      CountPath::Avx512, CountPath::Automatic);

// Forces one path for the test and restores the run-time choice after it.
class ForcedPath {
public:
    explicit ForcedPath(CountPath p) : FOk(watch::ForceCountPath(p)) {}
    ~ForcedPath() { watch::ForceCountPath(CountPath::Automatic); }
    bool Ok() const { return FOk; }

private:
    bool FOk;
};

struct EdgeCase {
    const char* name;
    std::function<Frame()> current;
    std::function<Frame()> previous;
    int width;
    int height;
    std::int32_t expected;
};

// A 40 x 3 pair that differs by (dr, dg, db) at every pixel; 40 is wide enough for the vector
// kernels and leaves a tail.
EdgeCase Differ(const char* name, int dr, int dg, int db, std::int32_t expected) {
    return {name,
            [] { return Filled(40, 3, Rgb(100, 100, 100)); },
            [=] { return Filled(40, 3, Rgb(100 + dr, 100 + dg, 100 + db)); },
            40,
            3,
            expected};
}

void PrintTo(const EdgeCase& c, std::ostream* os) {
    *os << c.name;
}

const EdgeCase kEdgeCases[] = {
    // Catches counting equal pixels.
    {"Identical", [] { return Filled(352, 288, Rgb(1, 2, 3)); },
     [] { return Filled(352, 288, Rgb(1, 2, 3)); }, 352, 288, 0},
    // Catches a counter that wraps when every pixel of a long run changed (the kernels count in
    // narrow lanes between flushes).
    {"EveryPixelChanged", [] { return Filled(352, 288, Rgb(0, 0, 0)); },
     [] { return Filled(352, 288, Rgb(200, 100, 16)); }, 352, 288, 101376},
    // Catches an off-by-one in the step of 16, or a channel left out, or one direction only.
    Differ("All16", 16, 16, 16, 120),
    Differ("AllMinus16", -16, -16, -16, 120),
    Differ("Red15", 15, 16, 16, 0),
    Differ("Green15", 16, 15, 16, 0),
    Differ("Blue15", 16, 16, -15, 0),
    // Catches a count that sums channel differences instead of testing each.
    {"RedBlue255Green15", [] { return Filled(40, 3, Rgb(0, 100, 0)); },
     [] { return Filled(40, 3, Rgb(255, 115, 255)); }, 40, 3, 0},
    // Catches bits 24-31 taking part (the invalid colour's top byte must not count either).
    {"TopByteIgnored", [] { return Filled(40, 3, 0xFF000000u | Rgb(10, 10, 10)); },
     [] { return Filled(40, 3, Rgb(10, 10, 10)); }, 40, 3, 0},
    // Reads of an empty previous frame are 255, 255, 255.
    {"WhiteAgainstEmpty", [] { return Filled(352, 288, Rgb(255, 255, 255)); },
     [] { return Frame(); }, 352, 288, 0},
    {"BlackAgainstEmpty", [] { return Filled(352, 288, 0); }, [] { return Frame(); }, 352, 288,
     101376},
    {"Channels239AgainstEmpty", [] { return Filled(352, 288, Rgb(239, 239, 239)); },
     [] { return Frame(); }, 352, 288, 101376},
    {"OneChannel240AgainstEmpty", [] { return Filled(352, 288, Rgb(0, 240, 0)); },
     [] { return Frame(); }, 352, 288, 0},
    // Catches pixels outside a smaller previous frame being skipped or read out of bounds.
    {"PreviousSmaller", [] { return Filled(37, 9, 0); }, [] { return Filled(20, 4, 0); }, 37, 9,
     37 * 9 - 20 * 4},
    // And the mirror: a larger previous frame counts only within width x height.
    {"PreviousLarger", [] { return Filled(37, 9, 0); }, [] { return Filled(50, 12, 0); }, 37, 9, 0},
    // A region larger than the current frame: the previous frame's own pixels count against
    // the invalid colour there, and nothing counts where neither frame reaches.
    {"RegionBeyondCurrent", [] { return Filled(10, 10, 0); }, [] { return Filled(30, 20, 0); }, 40,
     25, 30 * 20 - 10 * 10},
    // Catches reading pixels when there is nothing to count.
    {"WidthZero", [] { return Filled(8, 8, 0); }, [] { return Frame(); }, 0, 8, 0},
    {"HeightZero", [] { return Filled(8, 8, 0); }, [] { return Frame(); }, 8, 0, 0},
    {"Negative", [] { return Filled(8, 8, 0); }, [] { return Frame(); }, -5, 8, 0},
    {"BothEmpty", [] { return Frame(); }, [] { return Frame(); }, 352, 288, 0},
};

class ChangeCountEdge : public ::testing::TestWithParam<std::tuple<EdgeCase, CountPath>> {};

TEST_P(ChangeCountEdge, GivesTheExpectedCount) {
    const auto& [c, path] = GetParam();
    ForcedPath forced(path);
    if (!forced.Ok())
        GTEST_SKIP() << PathName(path) << " is not available on this processor";
    const Frame cur = c.current();
    const Frame prev = c.previous();
    EXPECT_EQ(LiteralCount(cur, prev, c.width, c.height), c.expected) << "reference disagrees";
    EXPECT_EQ(CountChangedPixels(cur, prev, c.width, c.height), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, ChangeCountEdge,
                         ::testing::Combine(::testing::ValuesIn(kEdgeCases), kPaths),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    PathName(std::get<1>(info.param));
                         });

// Frame sizes for the random comparison: current, previous and the counted region.
struct Geometry {
    const char* name;
    int curW, curH, prevW, prevH, width, height;
};

void PrintTo(const Geometry& g, std::ostream* os) {
    *os << g.name;
}

const Geometry kGeometries[] = {
    {"Equal353x289", 353, 289, 353, 289, 353, 289},
    {"EqualNarrow1x97", 1, 97, 1, 97, 1, 97},
    {"EqualTails19x7", 19, 7, 19, 7, 19, 7},
    {"PreviousSmaller", 131, 67, 77, 41, 131, 67},
    {"PreviousNarrowerTaller", 131, 67, 45, 99, 131, 67},
    {"PreviousLarger", 131, 67, 200, 90, 131, 67},
    {"PreviousEmpty", 97, 53, 0, 0, 97, 53},
    {"RegionBeyondBoth", 33, 21, 27, 29, 41, 37},
    {"RegionInsideBoth", 101, 51, 101, 51, 63, 29},
};

// Pixels close to the thresholds: per channel an offset of 13..18 either way or a random
// value, and random bits 24-31, so every comparison decision occurs many times.
void FillRandomPair(Frame& cur, Frame& prev, std::mt19937& rng) {
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> mode(0, 3);
    std::uniform_int_distribution<int> near(13, 18);
    const auto channel = [&](int base) {
        switch (mode(rng)) {
        case 0:
            return base;
        case 1:
            return std::min(255, base + near(rng));
        case 2:
            return std::max(0, base - near(rng));
        default:
            return byte(rng);
        }
    };
    for (int y = 0; y < prev.Height(); ++y)
        for (int x = 0; x < prev.Width(); ++x)
            prev.Scanline(y)[x] =
                static_cast<TColor>(byte(rng)) << 24 | Rgb(byte(rng), byte(rng), byte(rng));
    for (int y = 0; y < cur.Height(); ++y) {
        for (int x = 0; x < cur.Width(); ++x) {
            // Outside the previous frame the partner is 255, 255, 255.
            const TColor p = prev.Read(x, y);
            cur.Scanline(y)[x] =
                static_cast<TColor>(byte(rng)) << 24 |
                Rgb(channel(p & 0xFF), channel((p >> 8) & 0xFF), channel((p >> 16) & 0xFF));
        }
    }
}

class ChangeCountRandom : public ::testing::TestWithParam<std::tuple<Geometry, CountPath>> {};

// Catches any fast-path fault (tails, row strides, regions one frame does not cover) as a
// difference from the literal algorithm.
TEST_P(ChangeCountRandom, EqualsLiteralAlgorithm) {
    const auto& [g, path] = GetParam();
    ForcedPath forced(path);
    if (!forced.Ok())
        GTEST_SKIP() << PathName(path) << " is not available on this processor";
    std::mt19937 rng(static_cast<unsigned>(g.curW * 7919 + g.prevH));
    for (int round = 0; round < 3; ++round) {
        Frame cur, prev;
        cur.SetSize(g.curW, g.curH);
        prev.SetSize(g.prevW, g.prevH);
        FillRandomPair(cur, prev, rng);
        const std::int32_t expected = LiteralCount(cur, prev, g.width, g.height);
        EXPECT_EQ(CountChangedPixels(cur, prev, g.width, g.height), expected) << "round " << round;
        // Swapping roles exercises the regions only the other frame covers.
        EXPECT_EQ(CountChangedPixels(prev, cur, g.width, g.height),
                  LiteralCount(prev, cur, g.width, g.height))
            << "round " << round << ", swapped";
    }
}

INSTANTIATE_TEST_SUITE_P(Random, ChangeCountRandom,
                         ::testing::Combine(::testing::ValuesIn(kGeometries), kPaths),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    PathName(std::get<1>(info.param));
                         });

} // namespace
