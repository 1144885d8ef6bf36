// The driver behind a capture window: the V4L2 or PipeWire one, or one that tests plug in.
// SPDX-License-Identifier: MIT
#pragma once

#include "platform/capture/driver/CameraControls.h"
#include "platform/capture/driver/CameraInfo.h"
#include "platform/capture/driver/PixelLayout.h"

#include <QImage>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace capture {

class FrameConverter;
class StallWatch;

// The format of every picture a capture window holds: the raster engine's own 0xffRRGGBB,
// which it paints and scales without converting first.
inline constexpr QImage::Format kPictureFormat = QImage::Format_RGB32;

// Lets an opening function that reports failures through an optional `int* error` write to
// *error unconditionally: a null error is pointed at a slot that lives as long as this.
class ErrorSlot {
public:
    explicit ErrorSlot(int*& error) {
        if (!error)
            error = &ignored_;
    }
    ErrorSlot(const ErrorSlot&) = delete;
    ErrorSlot& operator=(const ErrorSlot&) = delete;

private:
    int ignored_ = 0;
};

// A frame interval in seconds, numerator / denominator (1/30 = 30 frames per second).
struct FrameInterval {
    std::uint32_t numerator = 0;
    std::uint32_t denominator = 0;
    // Whether the interval says anything: 0/0, n/0 and 0/n are "the camera's own rate".
    bool known() const { return numerator != 0 && denominator != 0; }
    // The interval in whole milliseconds, rounded down; 0 when it is not known.
    std::int64_t milliseconds() const {
        return known() ? std::int64_t{1000} * numerator / denominator : 0;
    }
    friend bool operator==(const FrameInterval&, const FrameInterval&) = default;
};

// How long to wait for something that takes a few frames: ms, or frames intervals where the
// camera is slower than that (a 1 fps camera is not stalled after 3 s of silence).
inline std::int64_t WaitBoundMs(std::int64_t ms, std::int64_t frames,
                                const FrameInterval& interval) {
    const std::int64_t framesMs = frames * interval.milliseconds();
    return framesMs > ms ? framesMs : ms;
}

struct FrameSizeChoice {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<FrameInterval> intervals;
};

struct PixelFormatChoice {
    std::uint32_t fourcc = 0;
    std::string description;
    std::vector<FrameSizeChoice> sizes;
};

// What the device delivers: pixel format, frame size and frame interval.
struct VideoFormat {
    std::uint32_t fourcc = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    FrameInterval interval; // 0/0 when unknown
    friend bool operator==(const VideoFormat&, const VideoFormat&) = default;
};

// Whether a driver call's result means the device is gone (unplugged, or failing for good).
inline bool IsDeviceLost(int rc) {
    return rc == -ENODEV || rc == -EIO;
}

// What became of a frame the window read, for the stream's stall watch: only the window knows
// whether a frame converted.
enum class FrameFate { Shown, Failed };

// One connected capture device. Every call that can fail returns 0 or -errno; -ENODEV and
// -EIO mean the device is gone (IsDeviceLost), and the window then tears the driver down.
class CaptureDriver {
public:
    CaptureDriver();
    virtual ~CaptureDriver();
    CaptureDriver(const CaptureDriver&) = delete;
    CaptureDriver& operator=(const CaptureDriver&) = delete;

    // A descriptor that becomes readable when a frame is ready (or the device fails); the
    // window watches it with a QSocketNotifier while streaming.
    virtual int pollFd() const = 0;

    virtual int startStreaming() = 0;
    virtual void stopStreaming() = 0;
    virtual bool isStreaming() const = 0;

    // Takes the newest frame that is ready, dropping older ones and frames the device marked
    // damaged, hands it as it came (its bytes and layout) to sink while the driver holds its
    // buffer, then gives the buffer back: the bytes are valid only during the call. Returns
    // sink's result, -EAGAIN when no frame is ready yet, or the device's error.
    using FrameSink = std::function<int(const RawFrame&)>;
    virtual int readLatestFrame(const FrameSink& sink) = 0;
    // The converter for this driver's frames; nullptr when none can be made.
    virtual std::unique_ptr<FrameConverter> makeConverter() = 0;

    // --- Frames held back (the window's newest frames without a copy) ---
    // Called with a held frame's bytes just before they stop being valid.
    using HeldRelease = std::function<void(const unsigned char* data)>;
    // Asks the driver to hold back the buffer of each frame its sink took (returned 0 for)
    // rather than give it back as the sink returns: its bytes then stay valid until the holder
    // gives it back (giveBackFrame), or the driver needs it, or the stream stops or the driver
    // goes, and in those cases release is called with them first. At most `most` are held; a
    // newer frame takes the oldest one's place, and fewer are held where the camera would keep
    // too few buffers (then release may be called before the sink's call returns). Returns
    // false when the driver never holds frames: the bytes are then valid only during the sink's
    // call, and release is never called. An empty release stops the holding.
    virtual bool holdFrames(HeldRelease release, int most) {
        (void)release;
        (void)most;
        return false;
    }
    // Gives a held frame's buffer back to the camera (no release is called for it).
    virtual void giveBackFrame(const unsigned char* data) { (void)data; }

    // The pixel formats, frame sizes and frame intervals the device offers.
    virtual int enumerateFormats(std::vector<PixelFormatChoice>& formats) = 0;
    virtual VideoFormat currentFormat() const = 0;
    // Applies a format; streaming must be off.
    virtual int setFormat(const VideoFormat& format) = 0;

    // The driver calls lost from the event loop when it finds the device gone while no call is
    // asking: the PipeWire driver, which serves its loop for the connection's whole life, on an
    // unplug or a stream that stopped while idle; every driver when its stream stalls.
    virtual void setLossHandler(std::function<void()> lost);

    // --- The stall watch: the one stall rule (StallRule.h), kept by the stream's own watch ---
    // The window tells it when its preview runs and what became of each frame it read, and asks
    // whether the stream stalled; the watch warns once and calls the loss handler. By default
    // it is a StallWatch, which hears only these; a driver that sees its stream's buffers (the
    // PipeWire one) keeps the rule on them instead and may ignore both.
    virtual void watchPreview(bool running);
    virtual void frameRead(FrameFate fate);
    virtual bool stalled() const;

    // --- The camera behind the driver and its picture controls ---
    // The camera as its backend listed it (lasting id, name); set by the factory that opened it.
    const CameraInfo& camera() const { return camera_; }
    void setCamera(CameraInfo camera) { camera_ = std::move(camera); }
    // The controls a user may set, with their current values and states. None by default.
    virtual int enumerateControls(std::vector<CameraControl>& controls) {
        controls.clear();
        return 0;
    }
    // Sets one control (a button: triggers it); works while streaming. 0 or -errno.
    virtual int setControl(std::uint32_t id, std::int64_t value) {
        (void)id;
        (void)value;
        return -ENOTTY;
    }

private:
    StallWatch& stallWatch();

    CameraInfo camera_;
    std::unique_ptr<StallWatch> stallWatch_; // the default watch, made when first needed
};

} // namespace capture
