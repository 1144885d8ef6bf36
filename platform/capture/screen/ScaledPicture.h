// The picture as a capture window shows it: scaled to fit its place, aspect kept, bars black.
// SPDX-License-Identifier: MIT
#pragma once

#include <QImage>

class QPainter;
class QRect;

namespace capture {

// Draws a picture into a target rectangle: 1:1 when the sizes agree, else scaled to fit with
// its aspect kept, centred, the bars beside it black. The scaled copy is kept, so painting the
// same picture again (as each watch cycle's render of the window does) only copies pixels.
class ScaledPicture {
public:
    void paint(QPainter& painter, const QImage& picture, const QRect& target);
    // The same over the whole of image, whose device pixel ratio is the widget's: the rows
    // copied straight when the picture is already the size it is shown at (the frame path
    // scales camera frames to it), through a painter otherwise.
    void paintInto(QImage& image, const QImage& picture);

private:
    QImage scaled_;
    qint64 sourceKey_ = 0; // the picture's cacheKey when scaled_ was made; it changes on write
};

} // namespace capture
