// The one frame path of a capture window: a driver's raw frame into the picture the window shows.
// SPDX-License-Identifier: MIT
#pragma once

#include "platform/capture/driver/CaptureDriver.h"
#include "platform/capture/frames/FrameConverter.h"

#include <QImage>
#include <QSize>
#include <memory>
#include <vector>

namespace capture {

// Holds the converter for one driver's frames and the bytes of the last frame it showed
// scaled. Converts each frame once, into a picture of kPictureFormat: a frame larger than the
// window and of a format the converter scales first comes out at the largest size of its
// aspect within the window; a JPEG frame at the smallest eighth of its size that still covers
// that; every other frame at full size (the paint scales what is left).
class FramePath {
public:
    explicit FramePath(std::unique_ptr<FrameConverter> converter);
    // With the converter the driver makes for its frames; nullptr when it can make none.
    static std::unique_ptr<FramePath> forDriver(CaptureDriver& driver);
    ~FramePath();
    FramePath(const FramePath&) = delete;
    FramePath& operator=(const FramePath&) = delete;

    // Reads the driver's newest frame into picture (reused when its size and format fit).
    // fit is the window in device pixels; empty: full size. 0, -EAGAIN when no frame is
    // ready, -EBADMSG for a damaged frame (the picture's pixels are then undefined), -ENOMEM
    // when no picture can be made, or the driver's error.
    int readLatest(CaptureDriver& driver, QSize fit, QImage& picture);
    // The same for one frame in hand: checks the layout the driver reported against its
    // format's own minimum before the converter sees it.
    int show(const RawFrame& frame, QSize fit, QImage& picture);

    // Takes the driver's newest frame without converting it: its bytes are held until
    // showHeld, or the next hold replaces them. For frames that come before the window paints
    // again: only the frames that are shown are converted. 0, -EAGAIN, -EBADMSG for a frame
    // of a layout its format cannot have, or the driver's error.
    int hold(CaptureDriver& driver);
    // Converts the held frame as show does. -EAGAIN when none is held.
    int showHeld(QSize fit, QImage& picture);

    // The last frame shown, at full size, when it was shown scaled: for Save DIB. -ENODATA
    // when it was shown at full size, or none was.
    int lastFrameAtFullSize(QImage& picture);

private:
    int checked(const RawFrame& reported, RawFrame& frame);

    std::unique_ptr<FrameConverter> converter_;
    std::vector<unsigned char> held_; // the bytes of a frame taken but not yet shown
    FrameLayout heldLayout_;
    bool hasHeld_ = false;
    // The last frame shown scaled, at full size: a packed 4:2:2 frame's planes as the converter
    // unpacked them, any other frame's own bytes.
    KeptFrame kept_;
    bool hasKept_ = false;
};

// What a JPEG frame is decoded to: the smallest of its eighth-scales that covers cover (the
// paint scales it the rest of the way), or the frame itself.
QSize JpegSizeToCover(QSize frame, QSize cover);

// The frames per window: the largest size of frame's aspect within fit, or frame itself when it
// is no larger (or fit is empty).
QSize FittedSize(QSize frame, QSize fit);

} // namespace capture
