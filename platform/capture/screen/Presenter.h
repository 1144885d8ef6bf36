// The way a capture window's pictures reach the screen: the interface each way implements.
// SPDX-License-Identifier: MIT
#pragma once

#include <memory>

class QImage;
class QWidget;

namespace capture {

class ScaledPicture;

// One way for a widget's pictures to reach the screen. The widget paints its current picture
// itself whatever the way (the watch renders it to read the preview); a presenter decides
// only how a new picture shows. It knows the widget's place and nothing else of it, and
// reports back by asking the widget to paint.
class Presenter {
public:
    virtual ~Presenter() = default;

    // The preview starts: the pictures presented until stop() are its, one after another.
    virtual void start() = 0;
    // Shows picture, the widget's current one, as the widget paints it.
    virtual void present(const QImage& picture) = 0;
    // The preview stopped: the widget's own painting shows its picture from now on.
    virtual void stop() = 0;
    // The widget was hidden.
    virtual void hide() = 0;
};

// The way that can run for widget: its pictures put on the X server from shared memory (X11
// with MIT-SHM that this machine's memory reaches, a 32-bit xRGB screen), else the toolkit's
// painting. Made once the widget is on the screen, whose top-level window the X way goes
// into. painting is how the widget paints its picture, shared so that a picture is scaled
// once for the screen and the widget.
std::unique_ptr<Presenter> ChoosePresenter(QWidget& widget, ScaledPicture& painting);

} // namespace capture
