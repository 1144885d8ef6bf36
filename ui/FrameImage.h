// TFrameImage: a thumbnail that draws a watch frame stretched to its box.
// SPDX-License-Identifier: MIT
#pragma once

#include <QWidget>

namespace watch {
class Frame;
}

class TFrameImage : public QWidget {
    Q_OBJECT

public:
    explicit TFrameImage(QWidget* parent = nullptr);

    // Draws frame from now on, at each paint, so it shows whatever the frame holds by then;
    // nullptr (the start) draws nothing. The frame must outlive its use here.
    void SetFrame(const watch::Frame* frame);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    const watch::Frame* FFrame = nullptr;
};
