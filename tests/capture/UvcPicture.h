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
// above any black bar a fitted picture has), pixel by pixel, leaving out the square.
inline PictureVerdict JudgeUvcPicture(const QImage& input) {
    PictureVerdict verdict;
    if (input.isNull() || input.width() < 16 || input.height() < 16)
        return verdict;
    const QImage picture = input.convertToFormat(QImage::Format_RGB32);
    const int width = picture.width();
    const int rows[] = {picture.height() * 25 / 100, picture.height() * 45 / 100,
                        picture.height() * 65 / 100, picture.height() * 88 / 100};
    int greyPixels = 0, sampled = 0;
    for (int a = 0; a < 4; ++a) {
        const auto* top = reinterpret_cast<const QRgb*>(picture.constScanLine(rows[a]));
        for (int x = 0; x < width; ++x, ++sampled)
            greyPixels += IsFillGrey(top[x]);
        for (int b = a + 1; b < 4; ++b) {
            const auto* bottom = reinterpret_cast<const QRgb*>(picture.constScanLine(rows[b]));
            int compared = 0, differing = 0;
            for (int x = 0; x < width; ++x) {
                if (IsSquareGrey(top[x]) || IsSquareGrey(bottom[x]))
                    continue;
                ++compared;
                const int d = std::max({std::abs(qRed(top[x]) - qRed(bottom[x])),
                                        std::abs(qGreen(top[x]) - qGreen(bottom[x])),
                                        std::abs(qBlue(top[x]) - qBlue(bottom[x]))});
                differing += d > 48;
            }
            if (compared > 0)
                verdict.torn = std::max(verdict.torn, double(differing) / compared);
        }
    }
    verdict.grey = sampled ? double(greyPixels) / sampled : 0;
    return verdict;
}
