// A capture window: the child widget that shows a driver's picture and handles the messages.
// SPDX-License-Identifier: MIT
#include "platform/capture/window/CaptureWindow.h"

#include "platform/capture/connect/CameraSettings.h"
#include "platform/capture/connect/DriverFactory.h"
#include "platform/capture/dialog/FormatDialog.h"
#include "platform/capture/driver/FormatText.h"
#include "platform/capture/driver/Logging.h"
#include "platform/capture/frames/FramePath.h"
#include "platform/capture/screen/Presenter.h"
#include "platform/capture/screen/X11Presenter.h"
#include "platform/capture/window/CameraReturn.h"
#include "platform/capture/window/DibFile.h"

#include <QFontMetrics>
#include <QMetaObject>
#include <QPainter>
#include <QPointer>
#include <QScopeGuard>
#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <set>
#include <string>

namespace capture {

namespace {

// Frame intervals to wait for one grabbed frame before giving up, and the bounds of that wait.
constexpr int kGrabIntervals = 3;
constexpr int kGrabMinMs = 2000;
constexpr int kGrabMaxMs = 10000;

// A damaged frame now and then (a broken MJPEG frame, a glitch on the cable) is dropped and
// the last picture stays. A stream none of whose frames can be shown would leave a frozen
// picture that looks live, so a run of failures ends it the way a lost device does: at least
// this many in a row, and for at least this long, so that neither a burst of damage at 30 fps
// nor a single bad frame of a 1 fps camera ends it. A run after which no frame comes at all
// never reaches that count: that is a stalled stream, which the driver's stall watch reports.
constexpr int kFailedFramesForLoss = 5;
constexpr qint64 kFailingMsForLoss = 1000;

} // namespace

CaptureWindow::CaptureWindow(QWidget* parent) : QWidget(parent) {
    // No background of its own: with no picture the parent (the panel and its caption)
    // shows through.
    setAutoFillBackground(false);
    repaintTimer_.setSingleShot(true);
    QObject::connect(&repaintTimer_, &QTimer::timeout, this, [this] { showHeldFrame(); });
}

CaptureWindow::~CaptureWindow() {
    return_.reset();
    // Its window goes first, unpainted: the window under it is being destroyed too.
    presenter_.reset();
    teardown();
}

LRESULT CaptureWindow::handleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_CAP_DRIVER_CONNECT:
        return connectDriver(wParam);
    case WM_CAP_DRIVER_DISCONNECT:
        return disconnectDriver();
    case WM_CAP_SET_PREVIEW:
        return setPreview(wParam != 0);
    case WM_CAP_SET_PREVIEWRATE:
        // Capped at a minute so the repaint arithmetic stays in int.
        previewRateMs_ = static_cast<int>(std::min<WPARAM>(wParam, 60000));
        return TRUE;
    case WM_CAP_GRAB_FRAME:
        return grabFrame();
    case WM_CAP_DLG_VIDEOFORMAT:
        return showFormatDialog();
    case WM_CAP_FILE_SAVEDIB:
        return saveDib(reinterpret_cast<const char*>(lParam));
    default:
        return FALSE;
    }
}

LRESULT CaptureWindow::connectDriver(WPARAM index) {
    if (driver_)
        disconnectDriver();
    if (index > 255) {
        qCWarning(lcWindow, "Connect %llu failed: no such driver",
                  static_cast<unsigned long long>(index));
        return FALSE;
    }
    int error = 0;
    auto driver = CurrentDriverFactory()(static_cast<int>(index), width(), height(), &error);
    if (!driver) {
        qCWarning(lcWindow, "Connect %u failed: %s", static_cast<unsigned>(index),
                  error ? qUtf8Printable(ErrnoText(-error)) : "no such driver");
        // While a lost camera is awaited the waiting goes on; else the panel says why.
        if (!awaited_)
            setNotice(error == 0 || error == -ENODEV ? Notice::NoCamera : Notice::None);
        return FALSE;
    }
    if (!attachDriver(std::move(driver), static_cast<unsigned>(index)))
        return FALSE;
    // The camera's remembered mode where it still offers it (the Connect rule's stays
    // otherwise), then the controls the user changed.
    ApplyRememberedSettings(*driver_);
    keepControls();
    const VideoFormat format = driver_->currentFormat();
    qCInfo(lcWindow, "Connect %u: %s %ux%u", static_cast<unsigned>(index),
           FourccText(format.fourcc).c_str(), format.width, format.height);
    return TRUE;
}

// The driver opened, made the window's: its frame path, and its loss handler. Whatever was
// awaited is not any more, and the notice goes.
bool CaptureWindow::attachDriver(std::unique_ptr<CaptureDriver> driver, unsigned index) {
    auto frames = FramePath::forDriver(*driver);
    if (!frames) {
        qCWarning(lcWindow, "Connect %u: no frame converter could be set up", index);
        return false;
    }
    endWaiting();
    setNotice(Notice::None);
    frames_ = std::move(frames);
    driver_ = std::move(driver);
    // A loss the driver finds between messages (an unplug while idle, a stream that fell
    // silent) tears down as a failed call would, from the event loop: never inside the
    // driver's own callback, and never a later connection's driver.
    const std::uint64_t connection = ++connections_;
    driver_->setLossHandler([this, connection] {
        QMetaObject::invokeMethod(
            this,
            [this, connection] {
                if (!driver_ || connection != connections_)
                    return;
                const bool stalled = driver_->stalled();
                qCWarning(lcWindow, "camera lost while connected%s: disconnected",
                          stalled ? " (its stream stalled)" : "");
                cameraLost(stalled ? Loss::Failing : Loss::Gone);
            },
            Qt::QueuedConnection);
    });
    return true;
}

LRESULT CaptureWindow::disconnectDriver() {
    const bool wasConnected = driver_ != nullptr;
    endWaiting();
    setNotice(Notice::None);
    teardown();
    picture_ = QImage();
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    update();
    return wasConnected ? TRUE : FALSE;
}

LRESULT CaptureWindow::setPreview(bool on) {
    // While the camera is awaited the preview is what the user sets now, started once the
    // camera is back.
    if (!driver_ && awaited_) {
        awaited_->preview = on;
        return TRUE;
    }
    if (!driver_)
        return FALSE;
    if (!on) {
        catchUpWithThePreview(); // the frame kept from here on is the newest, as Save DIB's
        stopPreview();
        return TRUE;
    }
    if (notifier_)
        return TRUE;
    if (int rc = driver_->startStreaming()) {
        if (!lost(rc)) {
            qCWarning(lcWindow, "Preview: the stream did not start: %s",
                      qUtf8Printable(ErrnoText(-rc)));
            return FALSE;
        }
        // Found gone as the preview was asked for: it runs once the camera is back.
        if (!awaited_)
            return FALSE;
        awaited_->preview = true;
        return TRUE;
    }
    endFailedRun();
    driver_->watchPreview(true);
    notifier_ = std::make_unique<QSocketNotifier>(driver_->pollFd(), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, this,
                     [this] { onFrameReady(); });
    if (presenter_)
        presenter_->start();
    return TRUE;
}

void CaptureWindow::onFrameReady() {
    if (!driver_)
        return;
    handlingFrame_ = true;
    const auto done = qScopeGuard([this] { handlingFrame_ = false; });
    // A frame that comes before the next paint is due is only held, and converted when the
    // paint is: of frames that come faster than the preview rate, only those shown convert.
    if (sinceRepaint_.isValid() && sinceRepaint_.elapsed() < previewRateMs_) {
        const int rc = frames_->hold(*driver_);
        if (rc == 0) {
            // The time may have run out while the frame was taken: then at once.
            if (!repaintTimer_.isActive())
                repaintTimer_.start(static_cast<int>(
                    std::max<qint64>(0, previewRateMs_ - sinceRepaint_.elapsed())));
            return;
        }
        afterPreviewRead(classify(rc));
        return;
    }
    afterPreviewRead(readFrame());
}

void CaptureWindow::afterPreviewRead(FrameRead read) {
    switch (read) {
    case FrameRead::Shown:
        setPicture(incoming_);
        repaintNow();
        return;
    case FrameRead::NotYet:
    case FrameRead::Damaged:
    case FrameRead::Lost:
        return;
    case FrameRead::Failed:
        // Any other failure of the stream would fire the notifier again at once: stop the
        // preview, stay connected, keep the picture.
        qCWarning(lcWindow, "Preview stopped, the camera stays connected");
        stopPreview();
        return;
    }
}

// The one reading of a frame, for the preview and for Grab alike: a frame shown ends a run of
// damaged ones; a damaged frame is dropped, and a run of them that keeps failing ends the
// connection as a lost device does.
CaptureWindow::FrameRead CaptureWindow::readFrame() {
    return classify(frames_->readLatest(*driver_, fitPixels(), incoming_));
}

// When the preview rate's time is up: the held frame, if one came, converted and shown, and the
// window repainted.
void CaptureWindow::showHeldFrame() {
    if (frames_) {
        const int rc = frames_->showHeld(fitPixels(), incoming_);
        if (rc != -EAGAIN) {
            const FrameRead read = classify(rc);
            if (read == FrameRead::Lost)
                return;
            if (read == FrameRead::Shown)
                setPicture(incoming_);
        }
    }
    repaintNow();
}

// What the result of reading or converting a frame means.
CaptureWindow::FrameRead CaptureWindow::classify(int rc) {
    if (rc == 0) {
        endFailedRun();
        driver_->frameRead(FrameFate::Shown);
        return FrameRead::Shown;
    }
    if (rc == -EAGAIN) // no frame yet
        return FrameRead::NotYet;
    if (rc == -EBADMSG) {
        if (!keepsFailing()) {
            qCDebug(lcWindow, "a damaged frame dropped (%d in a row)", failedFrames_);
            return FrameRead::Damaged;
        }
        qCWarning(lcWindow,
                  "%d frames in a row over %lld ms could not be shown: the camera is "
                  "disconnected, its last picture kept",
                  failedFrames_, static_cast<long long>(failingSince_.elapsed()));
        cameraLost(Loss::Failing);
        return FrameRead::Lost;
    }
    if (lost(rc))
        return FrameRead::Lost;
    qCWarning(lcWindow, "reading a frame failed: %s", qUtf8Printable(ErrnoText(-rc)));
    return FrameRead::Failed;
}

// The stream's stall watch hears of every failed frame; the count is the window's own rule.
bool CaptureWindow::keepsFailing() {
    driver_->frameRead(FrameFate::Failed);
    if (failedFrames_++ == 0)
        failingSince_.start();
    return failedFrames_ >= kFailedFramesForLoss && failingSince_.elapsed() >= kFailingMsForLoss;
}

void CaptureWindow::endFailedRun() {
    failedFrames_ = 0;
}

void CaptureWindow::repaintNow() {
    repaintTimer_.stop();
    sinceRepaint_.restart();
    if (presenter_) // none before the first show: nothing is on the screen to repaint
        presenter_->present(picture_);
}

// The preview's pictures end (and a grabbed frame is no preview's): the presenter gives the
// rectangle back to the toolkit's painting.
void CaptureWindow::endPresenting() {
    if (presenter_)
        presenter_->stop();
}

// The way to the screen is chosen once, when the window first shows: only then is there a
// top-level window on the screen for the X11 way to go into. The picture it paints is the one
// paintEvent paints, so the watch's rendering of the window reads what the screen shows.
void CaptureWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (presenter_)
        return;
    presenter_ = ChoosePresenter(*this, shown_);
    if (notifier_)
        presenter_->start();
}

void CaptureWindow::hideEvent(QHideEvent* event) {
    if (presenter_)
        presenter_->hide();
    QWidget::hideEvent(event);
}

const X11Presenter* CaptureWindow::presenter() const {
    return dynamic_cast<const X11Presenter*>(presenter_.get());
}

bool CaptureWindow::presentsDirectly() const {
    const X11Presenter* x11 = presenter();
    return x11 && x11->isShown();
}

LRESULT CaptureWindow::grabFrame() {
    if (!driver_)
        return FALSE;
    endPresenting();
    // The notifier must not take the frame we are waiting for.
    dropNotifier();
    endFailedRun();
    if (!driver_->isStreaming()) {
        if (int rc = driver_->startStreaming()) {
            if (!lost(rc))
                qCWarning(lcWindow, "Grab failed: the stream did not start: %s",
                          qUtf8Printable(ErrnoText(-rc)));
            return FALSE;
        }
    }
    const int waitMs = static_cast<int>(std::min<std::int64_t>(
        WaitBoundMs(kGrabMinMs, kGrabIntervals, driver_->currentFormat().interval), kGrabMaxMs));
    QElapsedTimer waited;
    waited.start();
    bool got = false, failed = false;
    while (!got && !failed) {
        const int remaining = waitMs - static_cast<int>(waited.elapsed());
        if (remaining <= 0)
            break;
        pollfd ready = {};
        ready.fd = driver_->pollFd();
        ready.events = POLLIN;
        const int n = ::poll(&ready, 1, remaining);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        const FrameRead read = readFrame();
        if (read == FrameRead::Lost)
            return FALSE;
        failed = read == FrameRead::Failed; // logged by readFrame
        got = read == FrameRead::Shown;
    }
    driver_->stopStreaming();
    if (!got) {
        if (!failed)
            qCWarning(lcWindow, "Grab failed: no frame within %d ms", waitMs);
        return FALSE;
    }
    setPicture(incoming_);
    repaintNow();
    return TRUE;
}

LRESULT CaptureWindow::showFormatDialog() {
    if (!driver_)
        return FALSE;
    std::vector<PixelFormatChoice> formats;
    if (int rc = driver_->enumerateFormats(formats)) {
        if (!lost(rc))
            qCWarning(lcWindow, "Video format: listing the formats failed: %s",
                      qUtf8Printable(ErrnoText(-rc)));
        return FALSE;
    }
    std::vector<CameraControl> controls;
    if (int rc = driver_->enumerateControls(controls)) {
        if (lost(rc))
            return FALSE;
        controls.clear();
    }
    const CameraInfo inUse = driver_->camera();
    QPointer<CaptureWindow> self(this);
    QPointer<FormatDialog> dialog = new FormatDialog(formats, driver_->currentFormat(), this);
    dialog->setCameras(ListDriverCameras(), inUse);
    // Changes reach the camera at once, so the preview shows them while the dialog is open.
    dialog->setControls(
        std::move(controls),
        [self](std::uint32_t id, std::int64_t value) {
            if (!self || !self->driver_)
                return -ENODEV;
            return self->driver_->setControl(id, value);
        },
        [self] {
            std::vector<CameraControl> now;
            if (self && self->driver_ && self->driver_->enumerateControls(now) != 0)
                now.clear();
            return now;
        });
    const int result = RunFormatDialog(*dialog);
    // The modal loop runs other events: the window (and the dialog with it) may be gone.
    if (!self)
        return FALSE;
    VideoFormat chosen;
    std::string chosenCamera;
    bool otherCamera = false;
    std::set<std::uint32_t> changed;
    std::vector<CameraControl> finalControls;
    if (dialog) {
        chosen = dialog->chosen();
        otherCamera = dialog->cameraChanged();
        chosenCamera = dialog->chosenCamera();
        changed = dialog->changedControls();
        finalControls = dialog->controls();
        delete dialog.data();
    }
    if (driver_)
        keepControls(); // changed at once, kept even when the dialog was cancelled
    if (result != QDialog::Accepted || !driver_)
        return FALSE;
    if (otherCamera)
        return switchCamera(chosenCamera);
    // An empty list leaves nothing chosen: nothing to apply.
    if (chosen.fourcc == 0 || chosen.width == 0)
        return FALSE;

    const bool wasPreviewing = notifier_ != nullptr;
    stopPreview();
    keepPictureAtFullSize(); // a new format may drop the frame the driver kept
    const int rc = driver_->setFormat(chosen);
    if (lost(rc)) {
        if (awaited_) // the preview stopped for the change only: it runs once the camera is back
            awaited_->preview = wasPreviewing;
        return FALSE;
    }
    if (rc)
        qCWarning(lcWindow, "Video format %s %ux%u refused: %s", FourccText(chosen.fourcc).c_str(),
                  chosen.width, chosen.height, qUtf8Printable(ErrnoText(-rc)));
    if (wasPreviewing)
        setPreview(true);
    rememberChoice(changed, finalControls);
    return rc == 0 ? TRUE : FALSE;
}

// The dialog's OK on the camera in use: its mode and the controls the user changed (those
// back at their default are forgotten) are kept for the next Connect, and it is the camera
// last chosen.
void CaptureWindow::rememberChoice(const std::set<std::uint32_t>& changed,
                                   const std::vector<CameraControl>& controls) {
    if (!driver_ || driver_->camera().id.empty())
        return;
    const std::string& id = driver_->camera().id;
    const VideoFormat format = driver_->currentFormat();
    CameraSettings::update([&](CameraSettings& settings) {
        settings.lastCamera = id;
        RememberedCamera& camera = settings.cameras[id];
        camera.format = format;
        RememberControls(camera, changed, controls);
    });
}

// Another camera chosen in the dialog: a Disconnect and a Connect to it (it is driver 0 from
// now on), the preview as it was.
LRESULT CaptureWindow::switchCamera(const std::string& id) {
    CameraSettings::update([&](CameraSettings& settings) { settings.lastCamera = id; });
    const bool wasPreviewing = notifier_ != nullptr;
    const std::vector<CameraInfo> cameras = ListDriverCameras();
    const auto it = std::find_if(cameras.begin(), cameras.end(),
                                 [&](const CameraInfo& c) { return c.id == id; });
    disconnectDriver();
    if (it == cameras.end()) {
        qCWarning(lcWindow, "camera %s is gone: not connected", id.c_str());
        return FALSE;
    }
    if (!connectDriver(static_cast<WPARAM>(it - cameras.begin()))) {
        qCWarning(lcWindow, "camera %s did not connect", id.c_str());
        return FALSE;
    }
    if (wasPreviewing)
        setPreview(true);
    return TRUE;
}

LRESULT CaptureWindow::saveDib(const char* path) {
    if (!path || !*path)
        return FALSE;
    catchUpWithThePreview();
    const std::string bytes = EncodeDib(picture());
    if (bytes.empty())
        return FALSE;
    return WriteFileReplacing(path, bytes) ? TRUE : FALSE;
}

// A frame kept in the driver's buffer is safe only until the camera writes that buffer again:
// a PipeWire camera gets every buffer back at its next cycle, held or not, and fills it again a
// cycle or more later. Frames that came while the window handled nothing else (a stall, a slow
// disk) are caught up with before the kept frame is read at full size: the newest is shown and
// kept, so the frame saved is the one on the screen, and one the camera is not writing.
void CaptureWindow::catchUpWithThePreview() {
    if (!notifier_ || !driver_ || !frames_ || handlingFrame_)
        return;
    const FrameRead read = readFrame();
    if (read == FrameRead::NotYet)
        showHeldFrame(); // a frame held back for the preview rate, if one is
    else
        afterPreviewRead(read);
}

void CaptureWindow::dropNotifier() {
    if (!notifier_)
        return;
    driver_->watchPreview(false); // the preview ends here
    notifier_->setEnabled(false);
    // Inside the notifier's own signal it must outlive the emission: delete it later.
    if (handlingFrame_)
        notifier_.release()->deleteLater();
    else
        notifier_.reset();
}

void CaptureWindow::stopPreview() {
    dropNotifier();
    endPresenting();
    if (driver_)
        driver_->stopStreaming();
}

// The one teardown every failure reaches: stop the stream, unmap, close. Keeps the picture.
void CaptureWindow::teardown() {
    stopPreview();
    keepPictureAtFullSize();
    driver_.reset();
    frames_.reset();
}

// The driver scales frames to this size where that is cheaper than converting them whole.
QSize CaptureWindow::fitPixels() const {
    return (QSizeF(size()) * devicePixelRatioF()).toSize();
}

void CaptureWindow::setPicture(QImage& next) {
    picture_.swap(next);
    ++framesShown_;
    // A picture covers the whole window (the bars beside it are painted too): nothing under
    // it needs painting first. Without one the panel's caption shows through.
    setAttribute(Qt::WA_OpaquePaintEvent, true);
}

QImage CaptureWindow::picture() const {
    QImage full;
    if (frames_ && frames_->lastFrameAtFullSize(full) == 0)
        return full;
    return picture_;
}

// Replaces a scaled picture by the full-size one while the driver still has its frame: after
// the driver is gone or its format changed, Save DIB still writes the camera's whole frame.
void CaptureWindow::keepPictureAtFullSize() {
    if (!frames_)
        return;
    QImage full;
    if (frames_->lastFrameAtFullSize(full) == 0)
        picture_.swap(full);
}

bool CaptureWindow::lost(int rc) {
    if (!IsDeviceLost(rc))
        return false;
    qCWarning(lcWindow, "the camera is lost (%s): disconnected, its last picture kept",
              qUtf8Printable(ErrnoText(-rc)));
    // ENODEV: the device went. EIO: it fails, and would fail again if opened at once.
    cameraLost(rc == -ENODEV ? Loss::Gone : Loss::Failing);
    return true;
}

// Pure: the watch renders the window to read the preview, so painting changes nothing that
// shows (the scaled copy is only a cache).
void CaptureWindow::paintEvent(QPaintEvent*) {
    if (picture_.isNull() && notice_ == Notice::None)
        return;
    QPainter painter(this);
    if (!picture_.isNull())
        shown_.paint(painter, picture_, rect());
    paintNotice(painter);
}

} // namespace capture
