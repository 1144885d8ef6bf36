// The way a capture window's pictures reach the screen: the choice of one that can run.
// SPDX-License-Identifier: MIT
#include "platform/capture/screen/Presenter.h"

#include "platform/capture/screen/WidgetPresenter.h"
#include "platform/capture/screen/X11Presenter.h"

namespace capture {

std::unique_ptr<Presenter> ChoosePresenter(QWidget& widget, ScaledPicture& painting) {
    if (auto x11 = X11Presenter::create(widget, painting))
        return x11; // the reason for any other way was logged
    return std::make_unique<WidgetPresenter>(widget);
}

} // namespace capture
