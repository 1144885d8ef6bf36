// TFrameImage: draws a frame's pixels scaled to the widget's box, without copying them.
// SPDX-License-Identifier: MIT
#include "ui/FrameImage.h"

#include "ui/FrameImageFormat.h"
#include "watch/Frame.h"

#include <QImage>
#include <QPainter>

TFrameImage::TFrameImage(QWidget* parent) : QWidget(parent) {}

void TFrameImage::SetFrame(const watch::Frame* frame) {
    FFrame = frame;
    update();
}

void TFrameImage::paintEvent(QPaintEvent*) {
    if (FFrame == nullptr || FFrame->Width() <= 0 || FFrame->Height() <= 0)
        return; // an empty image leaves the window's background showing
    // The frame's packed TColor rows are R, G, B, 0 bytes in memory: Qt's RGBX8888 layout,
    // which ignores the fourth byte. The image only borrows the pixels for this paint.
    const QImage pixels(reinterpret_cast<const uchar*>(FFrame->Scanline(0)), FFrame->Width(),
                        FFrame->Height(), FFrame->Width() * static_cast<int>(sizeof(watch::TColor)),
                        kFrameImageFormat);
    QPainter painter(this);
    painter.drawImage(rect(), pixels);
}
