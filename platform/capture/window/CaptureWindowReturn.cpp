// A capture window's camera lost and awaited: the watch for its return, the connection made
// again in the mode and with the controls it had, and the notice the preview area shows.
// SPDX-License-Identifier: MIT
#include "platform/capture/window/CaptureWindow.h"

#include "platform/capture/connect/CameraSettings.h"
#include "platform/capture/connect/DriverFactory.h"
#include "platform/capture/driver/FormatText.h"
#include "platform/capture/driver/Logging.h"
#include "platform/capture/window/CameraReturn.h"

#include <QColor>
#include <QFontMetrics>
#include <QPainter>
#include <QString>
#include <algorithm>
#include <utility>

namespace capture {

namespace {

// How much of the last picture shows under a notice: half, dimmed towards black.
constexpr int kDimAlpha = 128;

} // namespace

// The controls as they are now, to set again on the camera if it is lost and comes back (a USB
// camera plugged in again starts at its defaults).
void CaptureWindow::keepControls() {
    if (!driver_ || driver_->enumerateControls(controls_) != 0)
        controls_.clear();
}

// The connected camera is gone (Gone: unplugged, its node removed) or failing (Failing: an I/O
// error, its stream stalled or every frame broken): torn down, the last picture kept, and, where it
// has a lasting identity, watched for until it comes back or the user connects or disconnects.
void CaptureWindow::cameraLost(Loss loss) {
    if (!driver_) {
        teardown();
        return;
    }
    AwaitedCamera had;
    had.camera = driver_->camera();
    had.format = driver_->currentFormat();
    had.controls = std::move(controls_);
    had.preview = notifier_ != nullptr;
    controls_.clear();
    teardown();
    if (had.camera.id.empty())
        return; // nothing to know it again by
    endWaiting();
    const std::string id = had.camera.id;
    qCInfo(lcWindow, "waiting for %s (%s) to come back", had.camera.label.c_str(), id.c_str());
    awaited_ = std::move(had);
    // A camera that went may be back before the watch listened (a quick USB reset): one try at
    // once. One that was failing is still there, and would fail again at once.
    return_ = std::make_unique<CameraReturn>([id] { return WatchForCamera(id); },
                                             [this] { return connectAgain(); }, loss == Loss::Gone);
    setNotice(Notice::Waiting);
}

// One try: the awaited camera listed again (by its lasting id, whatever its node or driver
// number now), opened, set to what it had, and previewing when the preview was on.
bool CaptureWindow::connectAgain() {
    if (!awaited_ || driver_)
        return false;
    const std::string id = awaited_->camera.id;
    const std::vector<CameraInfo> cameras = ListDriverCameras();
    const auto it = std::find_if(cameras.begin(), cameras.end(),
                                 [&](const CameraInfo& camera) { return camera.id == id; });
    if (it == cameras.end()) {
        qCDebug(lcWindow, "%s is not back yet (%zu other camera(s))", id.c_str(), cameras.size());
        return false;
    }
    const auto index = static_cast<unsigned>(it - cameras.begin());
    int error = 0;
    auto driver = CurrentDriverFactory()(static_cast<int>(index), width(), height(), &error);
    if (!driver) {
        qCDebug(lcWindow, "%s is listed but does not open yet: %s", id.c_str(),
                qUtf8Printable(ErrnoText(-error)));
        return false;
    }
    if (driver->camera().id != id) {
        qCDebug(lcWindow, "driver %u is another camera now (%s)", index,
                driver->camera().id.c_str());
        return false;
    }
    const AwaitedCamera had = *awaited_;
    if (!attachDriver(std::move(driver), index))
        return false;
    restoreSettings(had);
    keepControls();
    const VideoFormat format = driver_->currentFormat();
    qCInfo(lcWindow, "camera back, connected again: %s, %s %ux%u%s", had.camera.label.c_str(),
           FourccText(format.fourcc).c_str(), format.width, format.height,
           had.preview ? ", previewing" : "");
    if (had.preview)
        setPreview(true);
    return true;
}

// The mode the camera streamed and the controls it had when it went; a value the camera now
// refuses is logged and left at what the camera has.
void CaptureWindow::restoreSettings(const AwaitedCamera& had) {
    if (had.format.fourcc != 0 && !(driver_->currentFormat() == had.format)) {
        if (int rc = driver_->setFormat(had.format))
            qCWarning(lcWindow, "camera back: its mode %s %ux%u refused: %s",
                      FourccText(had.format.fourcc).c_str(), had.format.width, had.format.height,
                      qUtf8Printable(ErrnoText(-rc)));
    }
    // A button has no value to restore; an inactive or volatile control's value was not the
    // user's. The rest goes back as Connect sets remembered controls: the switches first.
    std::map<std::uint32_t, std::int64_t> values;
    for (const CameraControl& control : had.controls) {
        if (control.type != ControlType::Button && !control.readOnly && !control.inactive &&
            !control.isVolatile)
            values[control.id] = control.value;
    }
    if (!values.empty())
        ApplyControls(*driver_, had.camera.id, values);
}

// No camera is awaited any more; from inside a try the watch goes once the try returns.
void CaptureWindow::endWaiting() {
    awaited_.reset();
    if (!return_)
        return;
    return_->stop();
    if (return_->trying())
        return_.release()->deleteLater();
    else
        return_.reset();
}

void CaptureWindow::setNotice(Notice notice) {
    if (notice == notice_)
        return;
    notice_ = notice;
    switch (notice) {
    case Notice::None:
        setAccessibleDescription(QString());
        break;
    case Notice::NoCamera:
        setAccessibleDescription(QString::fromLatin1(kNoCameraText));
        break;
    case Notice::Waiting:
        setAccessibleDescription(QString::fromLatin1(kWaitingText));
        break;
    }
    update();
}

// One line in the lower part of the preview area, below the panel's own caption: over the last
// picture dimmed in white, over the panel in its text colour.
void CaptureWindow::paintNotice(QPainter& painter) {
    if (notice_ == Notice::None)
        return;
    const QString text =
        QString::fromLatin1(notice_ == Notice::NoCamera ? kNoCameraText : kWaitingText);
    const QRect area = rect();
    if (!picture_.isNull()) {
        painter.fillRect(area, QColor(0, 0, 0, kDimAlpha));
        painter.setPen(Qt::white);
    } else {
        painter.setPen(palette().color(QPalette::WindowText));
    }
    painter.setFont(font());
    const QFontMetrics metrics(font());
    const int margin = metrics.averageCharWidth();
    const QRect line(area.left() + margin,
                     area.top() + area.height() * 3 / 4 - metrics.height() / 2,
                     std::max(0, area.width() - 2 * margin), metrics.height());
    painter.drawText(line, Qt::AlignCenter, metrics.elidedText(text, Qt::ElideRight, line.width()));
}

} // namespace capture
