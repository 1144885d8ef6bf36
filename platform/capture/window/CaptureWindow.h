// A capture window: the child widget that shows a driver's picture and handles the messages.
// SPDX-License-Identifier: MIT
#pragma once

#include "platform/capture/driver/CaptureDriver.h"
#include "platform/capture/screen/ScaledPicture.h"
#include "platform/capture/window/CaptureMessages.h"

#include <QElapsedTimer>
#include <QImage>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QPainter;
class QSocketNotifier;

namespace capture {

class CameraReturn;
class FramePath;
class Presenter;
class X11Presenter;

class CaptureWindow : public QWidget {
    Q_OBJECT

public:
    explicit CaptureWindow(QWidget* parent);
    ~CaptureWindow() override;

    LRESULT handleMessage(UINT message, WPARAM wParam, LPARAM lParam);

    // State as the messages left it, for tests and diagnostics.
    // The picture at the camera's full size; the window may show it scaled, and then this is
    // converted again from the frame the driver kept.
    QImage picture() const;
    // What the window shows: the picture, or the picture already scaled to fit.
    const QImage& shownPicture() const { return picture_; }
    bool isConnected() const { return driver_ != nullptr; }
    bool isPreviewing() const { return notifier_ != nullptr; }
    std::uint64_t framesShown() const { return framesShown_; }
    // Whether the preview's pictures go to the screen from shared memory (X11) rather than
    // through the toolkit's painting; the X11 way when it is the one chosen, for what it has
    // put and skipped.
    bool presentsDirectly() const;
    const X11Presenter* presenter() const;

    // What the preview area says over the picture or the panel, one line, and the window's
    // accessible description with it; none while all is well.
    enum class Notice { None, NoCamera, Waiting };
    static constexpr const char* kNoCameraText = "No camera found";
    static constexpr const char* kWaitingText = "Camera disconnected: waiting for it to come back";
    Notice notice() const { return notice_; }
    // Whether a camera that was connected is lost and watched for, to connect again.
    bool isWaitingForCamera() const { return awaited_.has_value(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    LRESULT connectDriver(WPARAM index);
    LRESULT disconnectDriver();
    LRESULT setPreview(bool on);
    LRESULT grabFrame();
    LRESULT showFormatDialog();
    LRESULT saveDib(const char* path);
    LRESULT switchCamera(const std::string& id);
    void rememberChoice(const std::set<std::uint32_t>& changed,
                        const std::vector<CameraControl>& controls);
    bool attachDriver(std::unique_ptr<CaptureDriver> driver, unsigned index);

    // The camera lost while connected, and what it had, to connect again when it comes back.
    struct AwaitedCamera {
        CameraInfo camera;
        VideoFormat format;
        std::vector<CameraControl> controls;
        bool preview = false; // the preview runs again once connected (the user may change it)
    };
    enum class Loss { Gone, Failing };
    void cameraLost(Loss loss);
    bool connectAgain();
    void restoreSettings(const AwaitedCamera& had);
    void endWaiting();
    void keepControls();
    void setNotice(Notice notice);
    void paintNotice(QPainter& painter);

    enum class FrameRead { Shown, NotYet, Damaged, Lost, Failed };
    FrameRead readFrame();
    FrameRead classify(int rc);
    void onFrameReady();
    void afterPreviewRead(FrameRead read);
    void showHeldFrame();
    void catchUpWithThePreview();
    void dropNotifier();
    void stopPreview();
    void teardown();
    void endFailedRun();
    bool lost(int rc);
    bool keepsFailing();
    void repaintNow();
    void endPresenting();
    QSize fitPixels() const;
    void setPicture(QImage& next);
    void keepPictureAtFullSize();

    std::unique_ptr<CaptureDriver> driver_;
    std::unique_ptr<FramePath> frames_; // the driver's frames into picture_, as long as it
    std::unique_ptr<QSocketNotifier> notifier_;
    std::unique_ptr<Presenter> presenter_; // the way to the screen, chosen at the first show
    QImage picture_;         // the camera's picture, at full size or scaled to the window
    QImage incoming_;        // the next frame is written here, then swapped with picture_
    ScaledPicture shown_;    // picture_ as the last paint scaled it
    int previewRateMs_ = 66; // about 15 pictures a second until a rate is set
    std::uint64_t framesShown_ = 0;
    std::uint64_t connections_ = 0; // which Connect a driver's loss report belongs to
    bool handlingFrame_ = false;
    int failedFrames_ = 0;       // frames in a row that could not be shown
    QElapsedTimer failingSince_; // since the first of them
    QElapsedTimer sinceRepaint_;
    QTimer repaintTimer_;
    std::vector<CameraControl> controls_; // the camera's controls as last read, while connected
    std::optional<AwaitedCamera> awaited_;
    std::unique_ptr<CameraReturn> return_; // the watch for it, while awaited_
    Notice notice_ = Notice::None;
};

} // namespace capture
