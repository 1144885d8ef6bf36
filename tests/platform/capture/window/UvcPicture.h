// Test helper for the USB camera of the test machine (uvc-camera.sh): judges a picture of its
// pattern. Every row of a frame holds the same colour bars (they move left from frame to
// frame), a neutral grey square goes round over them, and the top rows carry a frame counter.
// A frame that arrived broken and was shown anyway gives itself away: below a cut the rows
// hold an older frame's bars (torn), or libjpeg's mid-grey fill where the data ran out.
// SPDX-License-Identifier: MIT
#pragma once

#include <QColor>
#include <QImage>
#include <algorithm>
#include <cstdlib>

struct PictureVerdict {
    double torn = 0; // the largest share of columns in which two rows of the picture disagree
    double grey = 0; // the share of sampled pixels that are mid-grey
    bool bad() const { return torn > 0.08 || grey > 0.15; }
};

// The square is neutral grey, lighter than libjpeg's fill and darker than the white bar.
inline bool IsSquareGrey(QRgb pixel) {
    const int r = qRed(pixel), g = qGreen(pixel), b = qBlue(pixel);
    return std::abs(r - g) < 16 && std::abs(g - b) < 16 && r > 138 && r < 176;
}

// libjpeg fills the blocks of a frame whose data ran out with zero coefficients: mid-grey.
inline bool IsFillGrey(QRgb pixel) {
    const int r = qRed(pixel), g = qGreen(pixel), b = qBlue(pixel);
    return std::abs(r - g) < 16 && std::abs(g - b) < 16 && r > 96 && r <= 138;
}

// Compares four rows between a quarter and nine tenths of the height (below the counter,
// above any black bar a fitted picture has), pixel by pixel, leaving out the square. A column
// counts as differing only when the rows three above and below each sampled row differ too, so
// that a row through the square's blended edge does not count as torn.
inline PictureVerdict JudgeUvcPicture(const QImage& input) {
    PictureVerdict verdict;
    if (input.isNull() || input.width() < 16 || input.height() < 32)
        return verdict;
    const QImage picture = input.convertToFormat(QImage::Format_RGB32);
    const int width = picture.width();
    const int rows[] = {picture.height() * 25 / 100, picture.height() * 45 / 100,
                        picture.height() * 65 / 100, picture.height() * 88 / 100};
    const auto row = [&](int y) { return reinterpret_cast<const QRgb*>(picture.constScanLine(y)); };
    const auto differ = [](QRgb a, QRgb b) {
        if (IsSquareGrey(a) || IsSquareGrey(b))
            return false;
        return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                         std::abs(qBlue(a) - qBlue(b))}) > 48;
    };
    int greyPixels = 0, sampled = 0;
    for (int a = 0; a < 4; ++a) {
        for (int x = 0; x < width; ++x, ++sampled)
            greyPixels += IsFillGrey(row(rows[a])[x]);
        for (int b = a + 1; b < 4; ++b) {
            int differing = 0;
            for (int x = 0; x < width; ++x) {
                bool all = true;
                for (int da = -3; da <= 3 && all; da += 3)
                    for (int db = -3; db <= 3 && all; db += 3)
                        all = differ(row(rows[a] + da)[x], row(rows[b] + db)[x]);
                differing += all;
            }
            verdict.torn = std::max(verdict.torn, double(differing) / width);
        }
    }
    verdict.grey = sampled ? double(greyPixels) / sampled : 0;
    return verdict;
}
