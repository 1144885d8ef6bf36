// A capture driver for benchmarks on machines without a camera: RGB24 frames of a moving scene.
// SPDX-License-Identifier: MIT
#pragma once

#include "platform/capture/connect/DriverFactory.h"
#include "platform/capture/driver/CaptureDriver.h"
#include "platform/capture/frames/FrameConverter.h"

#include <QImage>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <vector>

// Frames of width x height: a colour gradient with 16 x 16 checkers that shift 8 pixels per
// frame, so consecutive frames differ over most of the picture. With fps 0 a frame is always
// ready (the descriptor stays readable); otherwise a timer makes one ready fps times a second.
class SyntheticDriver final : public capture::CaptureDriver {
public:
    // Neither call throws: a failure leaves FFd at -1, which Factory() checks before handing the
    // driver out. The timer starts disarmed and runs only from startStreaming(). The eventfd
    // starts at 1 and is never read, so it stays readable.
    SyntheticDriver(int width, int height, int fps)
        : FWidth(width), FHeight(height), FFps(fps),
          FFd(fps > 0 ? ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)
                      : ::eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~SyntheticDriver() override {
        if (FFd >= 0)
            ::close(FFd);
    }
    // The object owns FFd; a copy would close the same descriptor a second time.
    SyntheticDriver(const SyntheticDriver&) = delete;
    SyntheticDriver& operator=(const SyntheticDriver&) = delete;

    // The returned factory ignores its three integer arguments and builds every driver with the
    // size and rate captured here.
    static capture::DriverFactory Factory(int width, int height, int fps) {
        return [=](int, int, int, int* error) -> std::unique_ptr<capture::CaptureDriver> {
            auto driver = std::make_unique<SyntheticDriver>(width, height, fps);
            if (driver->FFd < 0) {
                *error = -errno;
                return nullptr;
            }
            return driver;
        };
    }

    int pollFd() const override { return FFd; }

    int startStreaming() override {
        FStreaming = true;
        if (FFps > 0) {
            itimerspec every{};
            every.it_interval.tv_nsec = 1000000000L / FFps;
            // The first expiry comes one full interval after the start. A zero it_value would
            // disarm the timer instead of starting it.
            every.it_value = every.it_interval;
            if (::timerfd_settime(FFd, 0, &every, nullptr) != 0)
                return -errno;
        }
        return 0;
    }
    void stopStreaming() override {
        FStreaming = false;
        if (FFps > 0) {
            // A zero it_value disarms the timer; the descriptor stays open, so startStreaming()
            // can arm it again.
            const itimerspec off{};
            ::timerfd_settime(FFd, 0, &off, nullptr);
        }
    }
    bool isStreaming() const override { return FStreaming; }

    int readLatestFrame(const FrameSink& sink) override {
        if (FFps > 0) {
            // The read returns the expiries since the last read and resets them, so a late caller
            // gets one frame for several missed ticks. With no expiry pending, the non-blocking
            // read fails and no frame is made.
            std::uint64_t expirations = 0;
            if (::read(FFd, &expirations, sizeof expirations) != sizeof expirations)
                return -EAGAIN;
        }
        // The size is the same on every call, so only the first one allocates.
        FBytes.resize(static_cast<std::size_t>(FWidth) * FHeight * 3);
        ++TotalFrames;
        // The pattern repeats after two checkers, 32 pixels, so the shift runs 0, 8, 16, 24 and
        // then 0 again.
        const int shift = static_cast<int>(FFrames++ * 8 % 32);
        unsigned char* out = FBytes.data();
        for (int y = 0; y < FHeight; ++y) {
            for (int x = 0; x < FWidth; ++x) {
                // At x = 0, y = 0 the shifts 0 and 8 give a light pixel, 16 and 24 a dark one.
                const bool light = (((x + shift) / 16) + (y / 16)) % 2 == 0;
                // The integer division keeps the gradient in byte range: at width 640, x = 639
                // adds 99, so red ends at 139.
                const QRgb c = light ? qRgb(200, 220, 210)
                                     : qRgb(40 + x * 100 / FWidth, 30 + y * 100 / FHeight, 60);
                *out++ = static_cast<unsigned char>(qRed(c));
                *out++ = static_cast<unsigned char>(qGreen(c));
                *out++ = static_cast<unsigned char>(qBlue(c));
            }
        }
        // Rows are packed at width * 3 bytes. The buffer is overwritten by the next call, and the
        // sink's result becomes this call's result.
        return sink({{0x33424752 /* RGB3 */, static_cast<std::uint32_t>(FWidth),
                      static_cast<std::uint32_t>(FHeight), 0},
                     FBytes.data(),
                     FBytes.size()});
    }
    std::unique_ptr<capture::FrameConverter> makeConverter() override {
        return capture::FrameConverter::createStandalone();
    }

    int enumerateFormats(std::vector<capture::PixelFormatChoice>& formats) override {
        // With fps 0 the interval is given as 1/30, which avoids a zero denominator;
        // currentFormat() does the same.
        formats = {{0x33424752 /* RGB3 */,
                    "RGB24",
                    {{static_cast<std::uint32_t>(FWidth),
                      static_cast<std::uint32_t>(FHeight),
                      {{1, static_cast<std::uint32_t>(FFps > 0 ? FFps : 30)}}}}}};
        return 0;
    }
    capture::VideoFormat currentFormat() const override {
        return {0x33424752,
                static_cast<std::uint32_t>(FWidth),
                static_cast<std::uint32_t>(FHeight),
                {1, static_cast<std::uint32_t>(FFps > 0 ? FFps : 30)}};
    }
    // Any request is accepted but changes nothing: frames keep the constructor's size and rate.
    int setFormat(const capture::VideoFormat&) override { return 0; }

    // Frames delivered by every driver of this process.
    static inline std::uint64_t TotalFrames = 0;

private:
    int FWidth;
    int FHeight;
    int FFps;
    int FFd;
    bool FStreaming = false;
    // Not reset by stopStreaming(), so the pattern carries on after a restart.
    std::uint64_t FFrames = 0;
    std::vector<unsigned char> FBytes; // the frame handed over, kept from call to call
};
