// Shows a capture window's pictures through the toolkit's own painting of the widget.
// SPDX-License-Identifier: MIT
#include "platform/capture/screen/WidgetPresenter.h"

#include <QWidget>

namespace capture {

// The widget paints its current picture, which this is: nothing to hand over.
void WidgetPresenter::present(const QImage&) {
    widget_.update();
}

} // namespace capture
