// The driver behind a capture window: the V4L2 one, or one that tests plug in.
// SPDX-License-Identifier: MIT
#pragma once

#include <QSize>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QImage;

namespace capture {

// A frame interval in seconds, numerator / denominator (1/30 = 30 frames per second).
struct FrameInterval {
    std::uint32_t numerator = 0;
    std::uint32_t denominator = 0;
    friend bool operator==(const FrameInterval&, const FrameInterval&) = default;
};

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

// One connected capture device. Every call that can fail returns 0 or -errno; -ENODEV and
// -EIO mean the device is gone, and the window then tears the driver down.
class CaptureDriver {
public:
    virtual ~CaptureDriver() = default;

    // A descriptor that becomes readable when a frame is ready (or the device fails); the
    // window watches it with a QSocketNotifier while streaming.
    virtual int pollFd() const = 0;

    virtual int startStreaming() = 0;
    virtual void stopStreaming() = 0;
    virtual bool isStreaming() const = 0;

    // Takes the newest frame that is ready, dropping older ones, and converts it once,
    // straight into picture, as kPictureFormat (0xffRRGGBB); a picture of the right size and
    // format is reused. -EAGAIN when no frame is ready yet, -EBADMSG for a damaged frame
    // (dropped; the picture's pixels are then undefined).
    virtual int readLatestFrame(QImage& picture) = 0;
    // As readLatestFrame, but the picture may come out already scaled to the largest size of
    // the frame's aspect within fit (in pixels), where the driver can do that for less than a
    // conversion at full size. The default gives the picture at full size.
    virtual int readLatestFrameToFit(QImage& picture, QSize fit) {
        (void)fit;
        return readLatestFrame(picture);
    }
    // The frame that the last successful readLatestFrameToFit gave scaled, at full size.
    // -ENODATA when that frame came out at full size.
    virtual int lastFrameAtFullSize(QImage& picture) {
        (void)picture;
        return -ENODATA;
    }

    // The pixel formats, frame sizes and frame intervals the device offers.
    virtual int enumerateFormats(std::vector<PixelFormatChoice>& formats) = 0;
    virtual VideoFormat currentFormat() const = 0;
    // Applies a format; streaming must be off.
    virtual int setFormat(const VideoFormat& format) = 0;
};

} // namespace capture
