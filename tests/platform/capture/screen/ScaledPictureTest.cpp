// Tests of the picture as a capture window shows it: the scaled copy it keeps.
// SPDX-License-Identifier: MIT
#include "platform/capture/screen/ScaledPicture.h"
#include "platform/capture/driver/CaptureDriver.h"

#include <QColor>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <gtest/gtest.h>

// Catches a stale scaled copy, the frozen picture a cache keyed on too little would show: the
// kept copy must follow a picture rewritten in place (as the converter fills the spare one),
// a picture swapped in for another of the same size, and a new target size or aspect.
TEST(ScaledPictureCache, FollowsThePictureAndTheTarget) {
    capture::ScaledPicture shown;
    QImage picture(64, 48, capture::kPictureFormat), spare(64, 48, capture::kPictureFormat);
    picture.fill(QColor(Qt::red));
    spare.fill(QColor(Qt::green));
    const auto paintInto = [&](QSize size) {
        QImage target(size, QImage::Format_RGB32);
        target.fill(Qt::magenta);
        QPainter painter(&target);
        shown.paint(painter, picture, target.rect());
        painter.end();
        return target;
    };
    const auto centre = [](const QImage& image) {
        return image.pixelColor(image.width() / 2, image.height() / 2);
    };
    EXPECT_EQ(centre(paintInto({32, 24})), QColor(Qt::red));

    std::fill_n(reinterpret_cast<QRgb*>(picture.bits()), 64 * 48, qRgb(0, 0, 255));
    EXPECT_EQ(centre(paintInto({32, 24})), QColor(Qt::blue)) << "rewritten in place";

    picture.swap(spare);
    EXPECT_EQ(centre(paintInto({32, 24})), QColor(Qt::green)) << "swapped in";

    const QImage wide = paintInto({40, 10}); // 13 x 10 in the middle, black bars beside it
    EXPECT_EQ(centre(wide), QColor(Qt::green)) << "new target";
    EXPECT_EQ(wide.pixelColor(2, 5), QColor(Qt::black));
    EXPECT_EQ(wide.pixelColor(37, 5), QColor(Qt::black));
}
