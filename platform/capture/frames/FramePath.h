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

// Holds the converter for one driver's frames and the newest frame it took. Converts each frame
// once, into a picture of kPictureFormat: a frame larger than the window and of a format the
// converter scales first comes out at the largest size of its aspect within the window, read
// only where the filter samples it; a JPEG frame at the smallest eighth of its size that still
// covers that; every other frame at full size (the paint scales what is left).
//
// The last frame shown is kept for Save DIB, converted at full size only when asked, and a frame
// taken before the next paint until it is shown: in the driver's own buffers where the driver
// holds them back (no copy), else copied.
class FramePath {
public:
    explicit FramePath(std::unique_ptr<FrameConverter> converter);
    // With the converter the driver makes for its frames, the driver holding back the buffers
    // of the frames the path keeps where it can; nullptr when it can make no converter. The
    // path gives held buffers back through the driver: the driver must not go while this path
    // still reads or shows its frames (it may go first when only destruction follows).
    static std::unique_ptr<FramePath> forDriver(CaptureDriver& driver);
    ~FramePath();
    FramePath(const FramePath&) = delete;
    FramePath& operator=(const FramePath&) = delete;

    // Reads the driver's newest frame into picture (reused when its size and format fit).
    // fit is the window in device pixels; empty: full size. 0, -EAGAIN when no frame is
    // ready, -EBADMSG for a damaged frame (the picture's pixels are then undefined), -ENOMEM
    // when no picture can be made, or the driver's error.
    int readLatest(CaptureDriver& driver, QSize fit, QImage& picture);
    // The same for one frame in hand (its bytes copied where it is kept): checks the layout
    // the driver reported against its format's own minimum before the converter sees it.
    int show(const RawFrame& frame, QSize fit, QImage& picture);

    // Takes the driver's newest frame without converting it: it is held until showHeld, or the
    // next frame taken replaces it. For frames that come before the window
    // paints again: only the frames that are shown are converted. 0, -EAGAIN, -EBADMSG for a
    // frame of a layout its format cannot have, or the driver's error.
    int hold(CaptureDriver& driver);
    // Converts the held frame as show does. -EAGAIN when none is held.
    int showHeld(QSize fit, QImage& picture);

    // The last frame shown, at full size, when it was shown scaled: for Save DIB. -ENODATA
    // when it was shown at full size (its picture is the window's), or none was.
    int lastFrameAtFullSize(QImage& picture);

    // Whether the last frame shown lies in the driver's buffer rather than a copy (for tests).
    bool shownInDriversBuffer() const { return shown_.has && shown_.inDriver; }

private:
    // A frame the path keeps: in the driver's held buffer, or in copy (data null when nothing
    // needs its bytes any more).
    struct Kept {
        RawFrame frame;
        std::vector<unsigned char> copy;
        bool has = false;
        bool inDriver = false;
    };

    // Shows a frame in hand, keeping it for Save DIB: in the driver's buffer when inDriver.
    int showFrame(const RawFrame& reported, QSize fit, QImage& picture, bool inDriver);
    int checked(const RawFrame& reported, RawFrame& frame);
    int convertTaken(const RawFrame& frame, QSize fit, QImage& picture, bool& scaled);
    void keep(Kept& kept, const RawFrame& frame, bool inDriver, bool needed);
    void letGo(Kept& kept);
    void released(const unsigned char* data);

    std::unique_ptr<FrameConverter> converter_;
    CaptureDriver* driver_ = nullptr;  // the driver that holds frames back for this path
    Kept shown_;                       // the last frame shown
    bool shownScaled_ = false;         // and its picture was smaller than it
    Kept pending_;                     // taken by hold, not yet shown
    std::shared_ptr<FramePath*> self_; // what the driver's release reaches, while this lives
};

// What a JPEG frame is decoded to: the smallest of its eighth-scales that covers cover (the
// paint scales it the rest of the way), or the frame itself.
QSize JpegSizeToCover(QSize frame, QSize cover);

// The frames per window: the largest size of frame's aspect within fit, or frame itself when it
// is no larger (or fit is empty).
QSize FittedSize(QSize frame, QSize fit);

} // namespace capture
