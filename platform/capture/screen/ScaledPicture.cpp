// The picture as a capture window shows it: scaled to fit its place, aspect kept, bars black.
// SPDX-License-Identifier: MIT
#include "platform/capture/screen/ScaledPicture.h"

#include <QPainter>
#include <algorithm>
#include <cstring>

namespace capture {

void ScaledPicture::paintInto(QImage& image, const QImage& picture) {
    const qreal ratio = image.devicePixelRatio();
    const QSize size = image.size();
    const QSize fitted = picture.size().scaled(size, Qt::KeepAspectRatio);
    if (ratio != 1.0 || picture.size() != fitted || picture.format() != image.format() ||
        image.depth() != 32) {
        QPainter painter(&image);
        paint(painter, picture, QRect(QPoint(0, 0), (QSizeF(size) / ratio).toSize()));
        return;
    }
    // Where paint puts it at a ratio of 1, the bars black.
    const int left = (size.width() - fitted.width()) / 2;
    const int top = (size.height() - fitted.height()) / 2;
    const QRgb black = qRgb(0, 0, 0);
    const auto rowBytes = static_cast<std::size_t>(fitted.width()) * 4;
    for (int y = 0; y < size.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        if (y < top || y >= top + fitted.height()) {
            std::fill(row, row + size.width(), black);
            continue;
        }
        std::fill(row, row + left, black);
        std::memcpy(row + left, picture.constScanLine(y - top), rowBytes);
        std::fill(row + left + fitted.width(), row + size.width(), black);
    }
}

void ScaledPicture::paint(QPainter& painter, const QImage& picture, const QRect& target) {
    if (picture.isNull() || target.isEmpty())
        return;
    if (picture.size() == target.size()) {
        painter.drawImage(target.topLeft(), picture);
        return;
    }
    const QSize fitted = picture.size().scaled(target.size(), Qt::KeepAspectRatio);
    const QRect shown(target.x() + (target.width() - fitted.width()) / 2,
                      target.y() + (target.height() - fitted.height()) / 2, fitted.width(),
                      fitted.height());
    // The bars beside the picture: above/below or left/right of it.
    painter.fillRect(QRect(target.left(), target.top(), target.width(), shown.top() - target.top()),
                     Qt::black);
    painter.fillRect(
        QRect(target.left(), shown.bottom() + 1, target.width(), target.bottom() - shown.bottom()),
        Qt::black);
    painter.fillRect(
        QRect(target.left(), shown.top(), shown.left() - target.left(), shown.height()), Qt::black);
    painter.fillRect(
        QRect(shown.right() + 1, shown.top(), target.right() - shown.right(), shown.height()),
        Qt::black);

    // Scaled once per picture, in device pixels (more than the rectangle's on a scaled
    // screen), with Qt's smooth (bilinear) transform into an image kept from frame to frame.
    // libyuv's filtered scaling of RGB was tried: its 7-bit weights turn a solid 255 into 253.
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const QSize pixels = (QSizeF(fitted) * ratio).toSize().expandedTo(QSize(1, 1));
    if (picture.size() == pixels) { // already scaled to fit, by the driver
        painter.drawImage(QRectF(shown), picture);
        return;
    }
    if (scaled_.size() != pixels || sourceKey_ != picture.cacheKey()) {
        if (scaled_.size() != pixels)
            scaled_ = QImage(pixels, picture.format());
        if (scaled_.isNull())
            return;
        scaled_.setDevicePixelRatio(1.0);
        QPainter scaler(&scaled_);
        scaler.setCompositionMode(QPainter::CompositionMode_Source);
        scaler.setRenderHint(QPainter::SmoothPixmapTransform);
        scaler.drawImage(scaled_.rect(), picture);
        scaler.end();
        scaled_.setDevicePixelRatio(ratio);
        sourceKey_ = picture.cacheKey();
    }
    painter.drawImage(shown.topLeft(), scaled_);
}

} // namespace capture
