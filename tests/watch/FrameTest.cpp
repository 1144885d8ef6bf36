// Tests of Frame: the read rule, row layout, sizing, deep copies and moves.
// SPDX-License-Identifier: MIT
#include "watch/Frame.h"

#include <gtest/gtest.h>

#include <utility>

using watch::Frame;
using watch::kInvalidColor;
using watch::TColor;

namespace {

Frame Numbered(int w, int h) {
    Frame f;
    f.SetSize(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            f.Scanline(y)[x] = static_cast<TColor>(y * 1000 + x);
    return f;
}

// Catches reads that leak outside the frame or misplace rows: Read and Scanline must agree,
// and every coordinate outside yields the invalid colour.
TEST(Frame, ReadFollowsRowsAndIsInvalidOutside) {
    const Frame f = Numbered(5, 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            EXPECT_EQ(f.Read(x, y), static_cast<TColor>(y * 1000 + x));
    const int outside[][2] = {{-1, 0}, {0, -1}, {5, 0}, {0, 3}, {5, 3}, {-1, -1}, {1 << 30, 1}};
    for (const auto& p : outside)
        EXPECT_EQ(f.Read(p[0], p[1]), kInvalidColor) << p[0] << "," << p[1];
    EXPECT_EQ(Frame().Read(0, 0), kInvalidColor);
}

// Catches a half-empty frame: a zero or negative size in either direction empties it fully.
TEST(Frame, NonPositiveSizeMakesItEmpty) {
    const int sizes[][2] = {{0, 4}, {4, 0}, {-3, 4}, {4, -3}, {0, 0}};
    for (const auto& s : sizes) {
        Frame f = Numbered(4, 4);
        f.SetSize(s[0], s[1]);
        EXPECT_EQ(f.Width(), 0);
        EXPECT_EQ(f.Height(), 0);
        EXPECT_EQ(f.Read(0, 0), kInvalidColor);
    }
}

// Catches shallow copies and moved-from frames that keep a size without pixels.
TEST(Frame, CopyIsDeepAndMovedFromIsEmpty) {
    Frame a = Numbered(3, 2);
    Frame b = a;
    a.Scanline(1)[2] = 77;
    EXPECT_EQ(b.Read(2, 1), 1002u);

    Frame c = std::move(b);
    EXPECT_EQ(c.Width(), 3);
    EXPECT_EQ(c.Read(2, 1), 1002u);
    EXPECT_EQ(b.Width(), 0);
    EXPECT_EQ(b.Height(), 0);
    EXPECT_EQ(b.Read(0, 0), kInvalidColor);

    Frame d;
    d = std::move(c);
    EXPECT_EQ(d.Read(1, 1), 1001u);
    EXPECT_EQ(c.Width(), 0);
    EXPECT_EQ(c.Read(0, 0), kInvalidColor);

    Frame e;
    swap(d, e);
    EXPECT_EQ(d.Width(), 0);
    EXPECT_EQ(e.Read(2, 1), 1002u);
}

} // namespace
