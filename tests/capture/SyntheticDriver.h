// A capture driver made of test code: the test feeds it frames and failures.
// SPDX-License-Identifier: MIT
#pragma once

#include "platform/capture/CaptureDriver.h"
#include "platform/capture/FrameConverter.h"

#include <QImage>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <memory>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace capture::testing {

// What the test sees of the drivers it handed out; outlives each of them.
struct SyntheticLog {
    int opened = 0;
    int destroyed = 0;
    int streamStarts = 0;
    int streamStops = 0;
    std::vector<VideoFormat> formatsSet;
    int lastIndex = -1;
    int lastWidth = 0;
    int lastHeight = 0;
};

class SyntheticDriver final : public CaptureDriver {
public:
    explicit SyntheticDriver(SyntheticLog& log)
        : log_(log), event_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        ++log_.opened;
    }
    ~SyntheticDriver() override {
        ++log_.destroyed;
        ::close(event_);
    }

    // A frame becomes ready (the descriptor turns readable); it is handed over in the format a
    // converter writes.
    void push(const QImage& frame) {
        frames_.push_back(frame.convertToFormat(kPictureFormat));
        signal();
    }
    // The next read fails with error (for example -ENODEV: unplugged).
    void fail(int error) {
        failure_ = error;
        signal();
    }
    int startError = 0;
    std::vector<PixelFormatChoice> formats;
    VideoFormat current{0x56595559 /* YUYV */, 640, 360, {1, 30}};

    int pollFd() const override { return event_; }
    int startStreaming() override {
        if (startError)
            return startError;
        ++log_.streamStarts;
        streaming_ = true;
        return 0;
    }
    void stopStreaming() override {
        if (streaming_)
            ++log_.streamStops;
        streaming_ = false;
    }
    bool isStreaming() const override { return streaming_; }

    int readLatestFrame(QImage& picture) override {
        std::uint64_t count = 0;
        [[maybe_unused]] ssize_t n = ::read(event_, &count, sizeof count);
        if (failure_) {
            const int error = failure_;
            // A lost device stays lost; other errors fire once.
            if (error != -ENODEV && error != -EIO)
                failure_ = 0;
            // A frame queued behind the failed one is still ready, as a device's next buffer is.
            if (!failure_ && !frames_.empty())
                signal();
            return error;
        }
        if (frames_.empty())
            return -EAGAIN;
        picture = frames_.back();
        frames_.clear();
        return 0;
    }

    // With scalesToFit, frames larger than the window come out scaled to fit, as the real
    // drivers give YUV frames, and the full frame is kept until the next one or a new format.
    bool scalesToFit = false;
    int readLatestFrameToFit(QImage& picture, QSize fit) override {
        const int rc = readLatestFrame(picture);
        if (rc || !scalesToFit)
            return rc;
        kept_ = QImage();
        if (picture.width() > fit.width() || picture.height() > fit.height()) {
            kept_ = picture;
            picture = kept_.scaled(fit, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        }
        return 0;
    }
    int lastFrameAtFullSize(QImage& picture) override {
        if (kept_.isNull())
            return -ENODATA;
        picture = kept_;
        return 0;
    }

    int enumerateFormats(std::vector<PixelFormatChoice>& out) override {
        out = formats;
        return enumerateError;
    }
    VideoFormat currentFormat() const override { return current; }
    int setFormat(const VideoFormat& format) override {
        if (streaming_)
            return -EBUSY;
        if (setFormatError)
            return setFormatError;
        log_.formatsSet.push_back(format);
        current = format;
        kept_ = QImage();
        return 0;
    }
    int enumerateError = 0;
    int setFormatError = 0; // what setFormat returns instead of applying the format

private:
    void signal() {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(event_, &one, sizeof one);
    }

    SyntheticLog& log_;
    int event_;
    std::deque<QImage> frames_;
    QImage kept_;
    int failure_ = 0;
    bool streaming_ = false;
};

} // namespace capture::testing
