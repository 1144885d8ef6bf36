// A capture driver made of test code: the test feeds it frames and failures.
// SPDX-License-Identifier: MIT
#pragma once

#include "platform/capture/driver/CaptureDriver.h"
#include "platform/capture/frames/FrameConverter.h"

#include <QImage>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <sys/eventfd.h>
#include <thread>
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

    // A frame becomes ready (the descriptor turns readable); it is handed over as RGB24, or as
    // YUYV with scalesToFit.
    void push(const QImage& frame) {
        frames_.push_back(frame.convertToFormat(QImage::Format_RGB888));
        signal();
    }
    // The next read fails with error (for example -ENODEV: unplugged).
    void fail(int error) {
        failure_ = error;
        signal();
    }
    int startError = 0;
    int readDelayMs = 0;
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

    int readLatestFrame(const FrameSink& sink) override {
        if (readDelayMs > 0) // a device slow to hand its buffer over
            std::this_thread::sleep_for(std::chrono::milliseconds(readDelayMs));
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
        const QImage frame = frames_.back();
        frames_.clear();
        const std::vector<unsigned char> bytes = scalesToFit ? Yuyv(frame) : Rgb24(frame);
        const auto width = static_cast<std::uint32_t>(frame.width());
        const auto height = static_cast<std::uint32_t>(frame.height());
        return sink({{scalesToFit ? kYuyv : kRgb24, width, height, 0}, bytes.data(), bytes.size()});
    }
    std::unique_ptr<FrameConverter> makeConverter() override {
        return FrameConverter::createStandalone();
    }

    // With scalesToFit, frames are handed over as YUYV, which the frame path scales to the
    // window before converting, as it does a YUYV camera's.
    bool scalesToFit = false;

    // The picture a frame of scalesToFit gives at full size: its YUYV converted back.
    static QImage AsShownFromYuyv(const QImage& frame) {
        const QImage rgb = frame.convertToFormat(QImage::Format_RGB888);
        const std::vector<unsigned char> bytes = Yuyv(rgb);
        QImage picture(rgb.size(), kPictureFormat);
        const auto converter = FrameConverter::createStandalone();
        const RawFrame raw{{kYuyv, static_cast<std::uint32_t>(rgb.width()),
                            static_cast<std::uint32_t>(rgb.height()), 0},
                           bytes.data(),
                           bytes.size()};
        return converter && converter->convert(raw, picture) == 0 ? picture : QImage();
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
    static constexpr std::uint32_t kRgb24 = 0x33424752, kYuyv = 0x56595559;

    static std::vector<unsigned char> Rgb24(const QImage& rgb) {
        std::vector<unsigned char> bytes;
        for (int y = 0; y < rgb.height(); ++y)
            bytes.insert(bytes.end(), rgb.constScanLine(y), rgb.constScanLine(y) + 3 * rgb.width());
        return bytes;
    }
    // BT.601, limited range, as cameras send it; frames of even width.
    static std::vector<unsigned char> Yuyv(const QImage& rgb) {
        std::vector<unsigned char> bytes;
        const auto luma = [](const uchar* p) {
            return static_cast<unsigned char>(16 +
                                              (66 * p[0] + 129 * p[1] + 25 * p[2] + 128) / 256);
        };
        const auto chroma = [](const uchar* p, int r, int g, int b) {
            return static_cast<unsigned char>(
                std::clamp(128 + (r * p[0] + g * p[1] + b * p[2] + 128) / 256, 0, 255));
        };
        for (int y = 0; y < rgb.height(); ++y) {
            const uchar* row = rgb.constScanLine(y);
            for (int x = 0; x + 1 < rgb.width(); x += 2) {
                const uchar* p = row + 3 * x;
                bytes.insert(bytes.end(), {luma(p), chroma(p, -38, -74, 112), luma(p + 3),
                                           chroma(p, 112, -94, -18)});
            }
        }
        return bytes;
    }

    std::deque<QImage> frames_;
    int failure_ = 0;
    bool streaming_ = false;
};

} // namespace capture::testing
