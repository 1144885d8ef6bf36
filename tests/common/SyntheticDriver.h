// A capture driver made of test code: the test feeds it frames and failures, or it makes a scene.
// SPDX-License-Identifier: MIT
#pragma once

#include "base/UniqueFd.h"
#include "platform/capture/connect/DriverFactory.h"
#include "platform/capture/driver/CaptureDriver.h"
#include "platform/capture/frames/FrameConverter.h"

#include <QImage>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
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
    std::uint64_t framesDelivered = 0; // frames handed to a sink, by every driver of this log
};

// A moving scene for a driver with no test to feed it (the benchmarks): a colour gradient with
// 16 x 16 checkers that shift 8 pixels per frame, so consecutive frames differ over most of the
// picture. With fps 0 a frame is always ready (the descriptor stays readable); otherwise a
// timer makes one ready fps times a second while streaming.
struct SyntheticScene {
    int width = 0;
    int height = 0;
    int fps = 0;
};

class SyntheticDriver final : public CaptureDriver {
public:
    // Frames are what the test pushes.
    explicit SyntheticDriver(SyntheticLog& log)
        : log_(log), event_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
          eventError_(event_.isValid() ? 0 : -errno) {
        ++log_.opened;
    }
    // Frames are the scene's, RGB24 at the current format's size; it is the one format offered.
    SyntheticDriver(SyntheticLog& log, const SyntheticScene& scene)
        : log_(log), scene_(scene),
          event_(scene.fps > 0 ? ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)
                               : ::eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC)),
          eventError_(event_.isValid() ? 0 : -errno) {
        ++log_.opened;
        const auto width = static_cast<std::uint32_t>(scene.width);
        const auto height = static_cast<std::uint32_t>(scene.height);
        const FrameInterval interval{1, static_cast<std::uint32_t>(scene.fps > 0 ? scene.fps : 30)};
        formats = {{kRgb24, "RGB24", {{width, height, {interval}}}}};
        current = {kRgb24, width, height, interval};
    }
    ~SyntheticDriver() override { ++log_.destroyed; }
    SyntheticDriver(const SyntheticDriver&) = delete;
    SyntheticDriver& operator=(const SyntheticDriver&) = delete;

    // Connect's factory for drivers that show the scene, all reporting to log, which outlives
    // them; a descriptor that cannot be made fails the Connect with its errno.
    static DriverFactory SceneFactory(SyntheticLog& log, int width, int height, int fps) {
        return [&log, scene = SyntheticScene{width, height, fps}](
                   int, int, int, int* error) -> std::unique_ptr<CaptureDriver> {
            auto driver = std::make_unique<SyntheticDriver>(log, scene);
            if (driver->eventError_) {
                *error = driver->eventError_;
                return nullptr;
            }
            return driver;
        };
    }

    // A frame becomes ready (the descriptor turns readable); it is handed over as RGB24, or as
    // YUYV with scalesToFit.
    void push(const QImage& frame) {
        frames_.push_back(frame.convertToFormat(QImage::Format_RGB888));
        refillHeldBuffers();
        signal();
    }
    // The next read fails with error (for example -ENODEV: unplugged). A scene at a rate
    // reports it at its next frame time, as a device reports a failed buffer.
    void fail(int error) {
        failure_ = error;
        signal();
    }
    int startError = 0;
    int readDelayMs = 0;
    std::vector<PixelFormatChoice> formats;
    VideoFormat current{kYuyv, 640, 360, {1, 30}};

    int pollFd() const override { return event_.get(); }
    int startStreaming() override {
        if (startError)
            return startError;
        if (scene_ && scene_->fps > 0) {
            itimerspec every{};
            every.it_interval.tv_nsec = 1000000000L / scene_->fps;
            every.it_value = every.it_interval;
            if (::timerfd_settime(event_.get(), 0, &every, nullptr) != 0)
                return -errno;
        }
        ++log_.streamStarts;
        streaming_ = true;
        return 0;
    }
    void stopStreaming() override {
        if (streaming_)
            ++log_.streamStops;
        streaming_ = false;
        if (scene_ && scene_->fps > 0) {
            const itimerspec off{};
            ::timerfd_settime(event_.get(), 0, &off, nullptr);
        }
    }
    bool isStreaming() const override { return streaming_; }

    int readLatestFrame(const FrameSink& sink) override {
        if (readDelayMs > 0) // a device slow to hand its buffer over
            std::this_thread::sleep_for(std::chrono::milliseconds(readDelayMs));
        if (!takeReadiness())
            return -EAGAIN;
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
        if (scene_)
            return deliver(sink, {kRgb24, current.width, current.height, 0}, paintScene());
        if (frames_.empty())
            return -EAGAIN;
        const QImage frame = frames_.back();
        frames_.clear();
        std::vector<unsigned char> bytes = scalesToFit ? Yuyv(frame) : Rgb24(frame);
        const auto width = static_cast<std::uint32_t>(frame.width());
        const auto height = static_cast<std::uint32_t>(frame.height());
        const FrameLayout layout{scalesToFit ? kYuyv : kRgb24, width, height, 0};
        if (!refillsHeldBuffers)
            return deliver(sink, layout, bytes);
        held_.push_back(std::make_unique<HeldBuffer>(HeldBuffer{std::move(bytes), cycle_}));
        const HeldBuffer* buffer = held_.back().get();
        const int rc = deliver(sink, layout, buffer->bytes);
        if (rc != 0)
            giveBackFrame(buffer->bytes.data());
        return rc;
    }
    std::unique_ptr<FrameConverter> makeConverter() override {
        return FrameConverter::createStandalone();
    }

    // With scalesToFit, frames are handed over as YUYV, which the frame path scales to the
    // window before converting, as it does a YUYV camera's.
    bool scalesToFit = false;

    // As a PipeWire camera's buffers (set before Connect): the frames the window keeps stay in
    // their buffers, but the daemon gives every buffer back to the camera at its next cycle,
    // held or not, and the camera fills it again a cycle or more later. Each push is a cycle:
    // a buffer handed over two pushes ago or earlier that is still held is overwritten with the
    // bytes of a picture never pushed.
    bool refillsHeldBuffers = false;
    bool holdFrames(HeldRelease, int) override { return refillsHeldBuffers; }
    void giveBackFrame(const unsigned char* data) override {
        std::erase_if(held_, [data](const auto& b) { return b->bytes.data() == data; });
    }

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

    // Picture controls, as a camera lists them and takes their values.
    std::vector<CameraControl> controls;
    int enumerateControls(std::vector<CameraControl>& out) override {
        out = controls;
        return 0;
    }
    int setControl(std::uint32_t id, std::int64_t value) override {
        const auto it = std::find_if(controls.begin(), controls.end(),
                                     [id](const CameraControl& c) { return c.id == id; });
        if (it == controls.end())
            return -EINVAL;
        it->value = value;
        return 0;
    }

private:
    static constexpr std::uint32_t kRgb24 = 0x33424752, kYuyv = 0x56595559;

    // Makes the descriptor readable for a pushed frame or failure. A scene's is readable on
    // its own: always, or at each tick of its timer.
    void signal() {
        if (scene_)
            return;
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(event_.get(), &one, sizeof one);
    }
    // Takes what made the descriptor readable; false when a scene's timer has not ticked.
    bool takeReadiness() {
        if (scene_ && scene_->fps == 0)
            return true; // left readable: a frame is always ready
        std::uint64_t count = 0;
        const ssize_t n = ::read(event_.get(), &count, sizeof count);
        return !scene_ || n == sizeof count;
    }
    int deliver(const FrameSink& sink, const FrameLayout& format,
                const std::vector<unsigned char>& bytes) {
        ++log_.framesDelivered;
        return sink({format, bytes.data(), bytes.size()});
    }

    // The scene's next frame, into sceneBytes_ (kept from call to call, as a device's buffer).
    const std::vector<unsigned char>& paintScene() {
        const int width = static_cast<int>(current.width);
        const int height = static_cast<int>(current.height);
        sceneBytes_.resize(static_cast<std::size_t>(width) * height * 3);
        const int shift = static_cast<int>(sceneFrames_++ * 8 % 32);
        unsigned char* out = sceneBytes_.data();
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const bool light = (((x + shift) / 16) + (y / 16)) % 2 == 0;
                const QRgb c = light ? qRgb(200, 220, 210)
                                     : qRgb(40 + x * 100 / width, 30 + y * 100 / height, 60);
                *out++ = static_cast<unsigned char>(qRed(c));
                *out++ = static_cast<unsigned char>(qGreen(c));
                *out++ = static_cast<unsigned char>(qBlue(c));
            }
        }
        return sceneBytes_;
    }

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

    struct HeldBuffer {
        std::vector<unsigned char> bytes;
        std::uint64_t cycle; // the push whose frame it holds
    };
    void refillHeldBuffers() {
        ++cycle_;
        for (const auto& buffer : held_)
            if (cycle_ - buffer->cycle >= 2)
                std::fill(buffer->bytes.begin(), buffer->bytes.end(), 0x5a);
    }

    SyntheticLog& log_;
    std::optional<SyntheticScene> scene_; // none: frames are pushed
    base::UniqueFd event_;                // eventfd, or a scene at a rate's timerfd
    int eventError_;                      // why event_ could not be made, else 0
    std::deque<QImage> frames_;
    int failure_ = 0;
    bool streaming_ = false;
    std::uint64_t sceneFrames_ = 0;
    std::vector<unsigned char> sceneBytes_;
    std::vector<std::unique_ptr<HeldBuffer>> held_; // handed over and not given back
    std::uint64_t cycle_ = 0;
};

} // namespace capture::testing
