// The frame path of the capture service per camera frame: conversion into the RGB32 picture,
// picture replacement and one paint, beside a plain copy of the frame's bytes.
// SPDX-License-Identifier: MIT
#include "platform/capture/CaptureWindow.h"
#include "platform/capture/FrameConverter.h"
#include "tests/capture/MjpegFixture.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>
#include <jpeglib.h>
#include <libyuv/cpu_id.h>
#include <linux/videodev2.h>
#include <vector>

namespace {

// A camera-like picture: colour bars with a gradient and some grain, so that JPEG has detail
// to code and conversion cannot shortcut flat areas.
QImage scene(int width, int height) {
    QImage image(width, height, QImage::Format_RGB888);
    const QColor bars[] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                           {191, 0, 191},   {191, 0, 0},   {0, 0, 191},   {0, 0, 0}};
    unsigned seed = 12345;
    for (int y = 0; y < height; ++y) {
        uchar* row = image.scanLine(y);
        for (int x = 0; x < width; ++x) {
            seed = seed * 1103515245u + 12345u;
            const int grain = static_cast<int>((seed >> 16) & 15) - 8;
            const QColor& c = bars[x * 8 / width];
            const int shade = y * 48 / height;
            row[3 * x] = static_cast<uchar>(std::clamp(c.red() + shade + grain, 0, 255));
            row[3 * x + 1] = static_cast<uchar>(std::clamp(c.green() + shade + grain, 0, 255));
            row[3 * x + 2] = static_cast<uchar>(std::clamp(c.blue() + shade + grain, 0, 255));
        }
    }
    return image;
}

std::vector<unsigned char> toYuyv(const QImage& rgb) {
    std::vector<unsigned char> out;
    out.reserve(static_cast<std::size_t>(rgb.width()) * rgb.height() * 2);
    auto luma = [](const uchar* p) {
        return static_cast<unsigned char>(16 + (66 * p[0] + 129 * p[1] + 25 * p[2]) / 256);
    };
    for (int y = 0; y < rgb.height(); ++y) {
        const uchar* row = rgb.constScanLine(y);
        for (int x = 0; x < rgb.width(); x += 2) {
            const uchar* p = row + 3 * x;
            const int u = 128 + (-38 * p[0] - 74 * p[1] + 112 * p[2]) / 256;
            const int v = 128 + (112 * p[0] - 94 * p[1] - 18 * p[2]) / 256;
            out.insert(out.end(), {luma(p), static_cast<unsigned char>(u), luma(p + 3),
                                   static_cast<unsigned char>(v)});
        }
    }
    return out;
}

struct Input {
    v4l2_pix_format format = {};
    std::vector<unsigned char> bytes;
};

Input makeInput(std::uint32_t fourcc, int width, int height) {
    const QImage picture = scene(width, height);
    Input input;
    input.format.pixelformat = fourcc;
    input.format.width = static_cast<std::uint32_t>(width);
    input.format.height = static_cast<std::uint32_t>(height);
    input.format.field = V4L2_FIELD_NONE;
    if (fourcc == V4L2_PIX_FMT_YUYV) {
        input.bytes = toYuyv(picture);
        input.format.bytesperline = static_cast<std::uint32_t>(width * 2);
    } else {
        input.bytes = EncodeMjpeg(picture, 85);
    }
    input.format.sizeimage = static_cast<std::uint32_t>(input.bytes.size());
    return input;
}

// Frames per second one core could keep up with; 30 fps costs 3000 / fps percent of it.
void reportCoreShare(benchmark::State& state) {
    state.counters["frames_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void copyFrameBytes(benchmark::State& state, std::uint32_t fourcc) {
    const Input input =
        makeInput(fourcc, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    std::vector<unsigned char> copy(input.bytes.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), input.bytes.data(), input.bytes.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.bytes.size()));
    reportCoreShare(state);
}

void convert(benchmark::State& state, std::uint32_t fourcc) {
    const Input input =
        makeInput(fourcc, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    auto converter = capture::FrameConverter::createStandalone();
    QImage picture;
    for (auto _ : state) {
        if (converter->convert(input.format, input.bytes.data(), input.bytes.size(), picture)) {
            state.SkipWithError("conversion failed");
            break;
        }
        benchmark::DoNotOptimize(picture.constBits());
    }
    reportCoreShare(state);
}

// What the window does per frame: convert into the spare picture (YUV frames scaled to the
// 352 x 288 window before their colours convert), swap it in, and paint the window once.
// wholeFirst: the frame converted whole and then scaled by the paint, as every format was
// before, for comparison in the same run.
void framePath(benchmark::State& state, std::uint32_t fourcc, bool wholeFirst) {
    const Input input =
        makeInput(fourcc, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    auto converter = capture::FrameConverter::createStandalone();
    QImage picture, incoming;
    QImage window(352, 288, QImage::Format_RGB32);
    capture::ScaledPicture shown;
    for (auto _ : state) {
        const int rc =
            wholeFirst
                ? converter->convert(input.format, input.bytes.data(), input.bytes.size(), incoming)
                : converter->convertToFit(input.format, input.bytes.data(), input.bytes.size(),
                                          window.size(), incoming);
        if (rc) {
            state.SkipWithError("conversion failed");
            break;
        }
        picture.swap(incoming);
        QPainter painter(&window);
        shown.paint(painter, picture, window.rect());
        painter.end();
        benchmark::DoNotOptimize(window.constBits());
    }
    reportCoreShare(state);
}

// The same frame path with libyuv held to its plain C rows: what the SIMD rows buy on this
// machine. Under an emulator (the vivid machine runs without hardware virtualisation) the
// ratio turns over, since vector instructions are emulated one helper call at a time.
void framePathScalar(benchmark::State& state, std::uint32_t fourcc) {
    libyuv::MaskCpuFlags(1); // only "initialised": no SIMD
    framePath(state, fourcc, false);
    libyuv::MaskCpuFlags(-1);
}

// Real time: Qt's smooth scaling may hand work to its thread pool, which the CPU time of
// this thread would not show.
void sizes(benchmark::internal::Benchmark* b) {
    b->Args({640, 480})->Args({1280, 720})->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK_CAPTURE(copyFrameBytes, Yuyv, V4L2_PIX_FMT_YUYV)->Apply(sizes);
BENCHMARK_CAPTURE(convert, Yuyv, V4L2_PIX_FMT_YUYV)->Apply(sizes);
BENCHMARK_CAPTURE(framePath, Yuyv, V4L2_PIX_FMT_YUYV, false)->Apply(sizes);
BENCHMARK_CAPTURE(framePath, YuyvWholeFirst, V4L2_PIX_FMT_YUYV, true)->Apply(sizes);
BENCHMARK_CAPTURE(framePathScalar, Yuyv, V4L2_PIX_FMT_YUYV)->Apply(sizes);
BENCHMARK_CAPTURE(copyFrameBytes, Mjpeg, V4L2_PIX_FMT_MJPEG)->Apply(sizes);
BENCHMARK_CAPTURE(convert, Mjpeg, V4L2_PIX_FMT_MJPEG)->Apply(sizes);
BENCHMARK_CAPTURE(framePath, Mjpeg, V4L2_PIX_FMT_MJPEG, false)->Apply(sizes);

} // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
