// Shows a capture window's pictures through the toolkit's own painting of the widget.
// SPDX-License-Identifier: MIT
#pragma once

#include "platform/capture/screen/Presenter.h"

namespace capture {

// The way that runs everywhere (Wayland, the offscreen platform, an X server that cannot share
// this machine's memory or whose pixels are not 32-bit xRGB): every picture repaints the
// widget, and the toolkit puts it on the screen with the rest of the window.
class WidgetPresenter final : public Presenter {
public:
    explicit WidgetPresenter(QWidget& widget) : widget_(widget) {}

    void start() override {}
    void present(const QImage& picture) override;
    void stop() override {}
    void hide() override {}

private:
    QWidget& widget_;
};

} // namespace capture
