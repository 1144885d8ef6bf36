// The frame path of the capture service per camera frame: conversion into the RGB32 picture,
// picture replacement and one paint, beside a plain copy of the frame's bytes; the cost per
// pixel of each format converted straight (the order Connect prefers them in); and a camera's
// frame path from Connect beside the one Connect gave before (libv4l2 converting to RGB24).
// SPDX-License-Identifier: MIT
#include "platform/capture/driver/PixelLayout.h"
#include "platform/capture/frames/FrameConverter.h"
#include "platform/capture/frames/FramePath.h"
#include "platform/capture/frames/JpegDecoder.h"
#include "platform/capture/frames/PlaneScaler.h"
#include "platform/capture/screen/ScaledPicture.h"
#include "tests/common/MjpegFixture.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <array>
#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <jpeglib.h>
#include <libv4l-plugin.h>
#include <libv4lconvert.h>
#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/cpu_id.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>
#include <linux/videodev2.h>
#include <string>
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

// The picture in any other YUV order of the layout table: BT.601 at 4:4:4 by libyuv, each chroma
// sample taken from the first pixel it covers, laid out where the layout table says.
std::vector<unsigned char> packYuv(const QImage& argb, std::uint32_t fourcc) {
    const int w = argb.width(), h = argb.height();
    const std::size_t n = static_cast<std::size_t>(w) * h;
    std::vector<unsigned char> yuv(3 * n);
    libyuv::ARGBToI444(argb.constBits(), static_cast<int>(argb.bytesPerLine()), yuv.data(), w,
                       yuv.data() + n, w, yuv.data() + 2 * n, w, w, h);
    const auto sampling = capture::YuvSamplingOf(fourcc);
    const auto layout = capture::LayoutOf(
        {fourcc, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), 0});
    if (!sampling || !layout)
        std::abort();
    std::vector<unsigned char> out(layout->bytes);
    const auto at = [&](int c, int x, int y) { return yuv[c * n + y * w + x]; };
    const int first = sampling->order.vFirst ? 2 : 1, second = sampling->order.vFirst ? 1 : 2;
    const int dx = static_cast<int>(sampling->divX), dy = static_cast<int>(sampling->divY);
    const capture::PlaneLayout* plane = layout->plane.data();
    if (layout->planes == 1) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x + 1 < w; x += 2) {
                unsigned char* p = out.data() + y * plane[0].stride + x * 2;
                const unsigned char l0 = at(0, x, y), l1 = at(0, x + 1, y), c0 = at(first, x, y),
                                    c1 = at(second, x, y);
                const unsigned char pair[2][4] = {{l0, c0, l1, c1}, {c0, l0, c1, l1}};
                std::memcpy(p, pair[sampling->order.lumaFirst ? 0 : 1], 4);
            }
        return out;
    }
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            out[plane[0].offset + y * plane[0].stride + x] = at(0, x, y);
    for (std::size_t row = 0; row < plane[1].rows; ++row)
        for (std::size_t x = 0; x * dx < static_cast<std::size_t>(w); ++x) {
            const int sx = static_cast<int>(x) * dx, sy = static_cast<int>(row) * dy;
            if (layout->planes == 2) {
                unsigned char* p = out.data() + plane[1].offset + row * plane[1].stride + 2 * x;
                p[0] = at(first, sx, sy);
                p[1] = at(second, sx, sy);
            } else {
                out[plane[1].offset + row * plane[1].stride + x] = at(first, sx, sy);
                out[plane[2].offset + row * plane[2].stride + x] = at(second, sx, sy);
            }
        }
    return out;
}

struct Input {
    capture::FrameLayout layout;
    std::vector<unsigned char> bytes;
    capture::RawFrame frame() const { return {layout, bytes.data(), bytes.size()}; }
};

// The scene as a camera of fourcc sends it: YUYV by the BT.601 formula above, the other raw
// formats by libyuv from the picture, MJPEG by libjpeg at quality 85.
Input makeInput(std::uint32_t fourcc, int width, int height) {
    const QImage picture = scene(width, height);
    Input input;
    input.layout = {fourcc, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                    0};
    const QImage argb = picture.convertToFormat(QImage::Format_RGB32);
    const int w = width, h = height, cw = (width + 1) / 2, ch = (height + 1) / 2;
    switch (fourcc) {
    case V4L2_PIX_FMT_YUYV:
        input.bytes = toYuyv(picture);
        break;
    case V4L2_PIX_FMT_UYVY:
        input.bytes.resize(static_cast<std::size_t>(cw) * 4 * h);
        libyuv::ARGBToUYVY(argb.constBits(), static_cast<int>(argb.bytesPerLine()),
                           input.bytes.data(), cw * 4, w, h);
        break;
    case V4L2_PIX_FMT_NV12:
        input.bytes.resize(static_cast<std::size_t>(w) * h + static_cast<std::size_t>(cw) * 2 * ch);
        libyuv::ARGBToNV12(argb.constBits(), static_cast<int>(argb.bytesPerLine()),
                           input.bytes.data(), w, input.bytes.data() + w * h, cw * 2, w, h);
        break;
    case V4L2_PIX_FMT_YUV420: {
        input.bytes.resize(static_cast<std::size_t>(w) * h + static_cast<std::size_t>(cw) * ch * 2);
        unsigned char* u = input.bytes.data() + w * h;
        libyuv::ARGBToI420(argb.constBits(), static_cast<int>(argb.bytesPerLine()),
                           input.bytes.data(), w, u, cw, u + cw * ch, cw, w, h);
        break;
    }
    case V4L2_PIX_FMT_RGB24:
        for (int y = 0; y < h; ++y)
            input.bytes.insert(input.bytes.end(), picture.constScanLine(y),
                               picture.constScanLine(y) + 3 * w);
        break;
    case V4L2_PIX_FMT_BGR24: {
        const QImage bgr = picture.convertToFormat(QImage::Format_BGR888);
        for (int y = 0; y < h; ++y)
            input.bytes.insert(input.bytes.end(), bgr.constScanLine(y),
                               bgr.constScanLine(y) + 3 * w);
        break;
    }
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG:
        input.bytes = EncodeMjpeg(picture, 85);
        break;
    default:
        input.bytes = packYuv(argb, fourcc);
        break;
    }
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
    QImage picture(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                   capture::kPictureFormat);
    for (auto _ : state) {
        if (converter->convert(input.frame(), picture)) {
            state.SkipWithError("conversion failed");
            break;
        }
        benchmark::DoNotOptimize(picture.constBits());
    }
    reportCoreShare(state);
    // Nanoseconds per pixel of the frame: the order Connect prefers the formats in.
    state.counters["ns_per_pixel"] = benchmark::Counter(
        static_cast<double>(state.range(0) * state.range(1)),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The 352 x 288 window the frame benchmarks paint into, as the capture window paints.
struct BenchWindow {
    QImage image{352, 288, QImage::Format_RGB32};
    capture::ScaledPicture shown;

    QSize size() const { return image.size(); }
    void paint(const QImage& picture) {
        QPainter painter(&image);
        shown.paint(painter, picture, image.rect());
        painter.end();
        benchmark::DoNotOptimize(image.constBits());
    }
};

// What the window does per frame: convert into the spare picture (YUV frames scaled to the
// 352 x 288 window before their colours convert), swap it in, and paint the window once.
// wholeFirst: the frame converted whole and then scaled by the paint, as every format was
// before, for comparison in the same run.
void framePath(benchmark::State& state, std::uint32_t fourcc, bool wholeFirst) {
    const Input input =
        makeInput(fourcc, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    capture::FramePath path(capture::FrameConverter::createStandalone());
    QImage picture, incoming;
    BenchWindow window;
    for (auto _ : state) {
        const int rc = path.show(input.frame(), wholeFirst ? QSize() : window.size(), incoming);
        if (rc) {
            state.SkipWithError("conversion failed");
            break;
        }
        picture.swap(incoming);
        window.paint(picture);
    }
    reportCoreShare(state);
}

// A driver that hands the same frame over each time and holds its buffer back, as the V4L2 and
// PipeWire drivers do with enough buffers: the frame path keeps the frame shown for Save DIB
// without a copy.
class HoldingDriver final : public capture::CaptureDriver {
public:
    explicit HoldingDriver(const Input& input) : input_(&input) {}
    void hand(const Input& input) { input_ = &input; } // the next frame read
    int pollFd() const override { return -1; }
    int startStreaming() override { return 0; }
    void stopStreaming() override {}
    bool isStreaming() const override { return true; }
    int readLatestFrame(const FrameSink& sink) override { return sink(input_->frame()); }
    std::unique_ptr<capture::FrameConverter> makeConverter() override {
        return capture::FrameConverter::createStandalone();
    }
    int enumerateFormats(std::vector<capture::PixelFormatChoice>& formats) override {
        formats.clear();
        return 0;
    }
    capture::VideoFormat currentFormat() const override {
        return {input_->layout.fourcc, input_->layout.width, input_->layout.height, {1, 30}};
    }
    int setFormat(const capture::VideoFormat&) override { return -EINVAL; }
    bool holdFrames(HeldRelease, int) override { return true; }

private:
    const Input* input_;
};

// The window's own path from a driver that holds its buffers: readLatest, swap, paint. From
// memory: the frame in memory rather than in cache, as a camera's frame is (the driver or the
// daemon wrote it, in another process): a ring of copies larger than the last-level cache, each
// shown in turn.
void runFramePathHeld(benchmark::State& state, std::uint32_t fourcc, bool fromMemory) {
    const Input first =
        makeInput(fourcc, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const std::size_t ring =
        fromMemory ? std::max<std::size_t>(4, (std::size_t{96} << 20) / first.bytes.size()) : 1;
    std::vector<Input> inputs(ring, first);
    std::size_t next = 0;
    HoldingDriver driver(inputs[0]);
    auto path = capture::FramePath::forDriver(driver);
    QImage picture, incoming;
    BenchWindow window;
    for (auto _ : state) {
        driver.hand(inputs[next]);
        next = (next + 1) % ring;
        if (path->readLatest(driver, window.size(), incoming)) {
            state.SkipWithError("conversion failed");
            break;
        }
        picture.swap(incoming);
        window.paint(picture);
    }
    reportCoreShare(state);
}

void framePathHeld(benchmark::State& state, std::uint32_t fourcc) {
    runFramePathHeld(state, fourcc, false);
}

void framePathHeldCold(benchmark::State& state, std::uint32_t fourcc) {
    runFramePathHeld(state, fourcc, true);
}

// The ways a YUYV frame shown scaled can go, spelled out in libyuv's calls as the converter
// makes them, each timed with the window's paint beside the frame path itself: unpacked to 4:2:0
// planes, all scaled bilinearly, the frame's bytes copied for Save DIB (the path before the kept
// frame became the unpacked planes); unpacked to full-size 4:2:2 planes, kept as they are, luma
// scaled bilinearly and chroma (320x480 of a 640x480 frame) point-sampled, box-filtered or
// bilinear. Each reports the largest difference of a channel of its picture from the frame
// converted at full size and scaled by Qt's smooth transform (*_vs_smooth) and from the 4:2:0
// path's picture (*_vs_before), on saturated colour blocks (edges), blocks of one luma whose
// edges are chroma's alone (hue_edges) and slow waves of colour (gradient); solid_off, a solid
// colour's largest difference from its colour; vs_frame_path, the timed frame's from the frame
// path's own picture of it (0: the way the converter takes).
struct YuyvScaling {
    bool i420 = false;
    libyuv::FilterMode chroma = libyuv::kFilterBilinear;
    bool copiesTheFrame = false;
};

constexpr YuyvScaling kYuyvBefore{true, libyuv::kFilterBilinear, true};

struct YuyvScaler {
    YuyvScaling how;
    std::vector<unsigned char> planes, scaled, kept;
    capture::PlaneScaler lumaScaler, chromaScaler; // the converter's bilinear filter

    void operator()(const Input& input, QImage& picture) {
        const int w = static_cast<int>(input.layout.width);
        const int h = static_cast<int>(input.layout.height);
        const int cw = (w + 1) / 2, ch = how.i420 ? (h + 1) / 2 : h;
        const std::size_t luma = static_cast<std::size_t>(w) * h;
        const std::size_t chroma = static_cast<std::size_t>(cw) * ch;
        planes.resize(luma + 2 * chroma);
        unsigned char *y = planes.data(), *u = y + luma, *v = u + chroma;
        (how.i420 ? libyuv::YUY2ToI420 : libyuv::YUY2ToI422)(input.bytes.data(), 2 * w, y, w, u, cw,
                                                             v, cw, w, h);
        const int ow = picture.width(), oh = picture.height();
        const int ocw = (ow + 1) / 2, och = (oh + 1) / 2;
        const std::size_t outLuma = static_cast<std::size_t>(ow) * oh;
        const std::size_t outChroma = static_cast<std::size_t>(ocw) * och;
        scaled.resize(outLuma + 2 * outChroma);
        unsigned char *sy = scaled.data(), *su = sy + outLuma, *sv = su + outChroma;
        lumaScaler.scale(y, w, w, h, sy, ow, ow, oh);
        if (how.chroma == libyuv::kFilterBilinear) {
            chromaScaler.scale(u, cw, cw, ch, su, ocw, ocw, och);
            chromaScaler.scale(v, cw, cw, ch, sv, ocw, ocw, och);
        } else {
            libyuv::ScalePlane(u, cw, cw, ch, su, ocw, ocw, och, how.chroma);
            libyuv::ScalePlane(v, cw, cw, ch, sv, ocw, ocw, och, how.chroma);
        }
        libyuv::I420ToARGB(sy, ow, su, ocw, sv, ocw, picture.bits(),
                           static_cast<int>(picture.bytesPerLine()), ow, oh);
        if (how.copiesTheFrame)
            kept.assign(input.bytes.begin(), input.bytes.end());
    }
};

// A YUYV frame of the picture, as a camera sends it.
Input yuyvOf(const QImage& rgb) {
    Input input;
    input.layout = {V4L2_PIX_FMT_YUYV, static_cast<std::uint32_t>(rgb.width()),
                    static_cast<std::uint32_t>(rgb.height()), 0};
    input.bytes = toYuyv(rgb.convertToFormat(QImage::Format_RGB888));
    return input;
}

// The eight colours of one BT.601 luma (half way), their chroma at the corners and edges of a
// square: an edge between two of them is an edge of chroma alone.
std::array<QRgb, 8> equalLumaColours() {
    std::array<QRgb, 8> colours{};
    const double chroma[8][2] = {{1, 1}, {-1, 1}, {1, -1}, {-1, -1},
                                 {1, 0}, {-1, 0}, {0, 1},  {0, -1}};
    const auto level = [](double c) { return static_cast<int>(std::lround(255 * c)); };
    for (std::size_t i = 0; i < colours.size(); ++i) {
        const double y = 0.5, u = 0.25 * chroma[i][0], v = 0.25 * chroma[i][1];
        colours[i] =
            qRgb(level(y + 1.402 * v), level(y - 0.344 * u - 0.714 * v), level(y + 1.772 * u));
    }
    return colours;
}

// Blocks of colour on a slanted grid: sharp edges at two angles, which chroma sampled too
// coarsely shows as steps of colour along them. Saturated colours (luma and chroma change at
// each edge) or colours of one luma (chroma alone).
QImage colourEdges(int width, int height, bool equalLuma) {
    const std::array<QRgb, 8> saturated = {
        qRgb(220, 20, 20),  qRgb(20, 200, 40),  qRgb(30, 40, 220),   qRgb(230, 220, 30),
        qRgb(210, 30, 200), qRgb(30, 210, 220), qRgb(240, 240, 240), qRgb(10, 10, 10)};
    const std::array<QRgb, 8> colours = equalLuma ? equalLumaColours() : saturated;
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const int across = static_cast<int>(std::floor((x + 0.5 * y) / 37));
            const int down = static_cast<int>(std::floor((y - 0.25 * x) / 29));
            image.setPixel(x, y, colours[static_cast<std::size_t>((across + 3 * down + 800) % 8)]);
        }
    return image;
}

// Slow waves of hue and brightness, as a lit scene changes across the picture.
QImage naturalGradient(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    const auto level = [](double wave) { return static_cast<int>(std::lround(128 + 100 * wave)); };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y,
                           qRgb(level(std::sin(x / 40.0)), level(std::sin(y / 30.0 + x / 70.0)),
                                level(std::cos((x + y) / 50.0))));
    return image;
}

// The largest difference of one channel between two pictures of a size.
int largestDifference(const QImage& a, const QImage& b) {
    int largest = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            largest = std::max({largest, std::abs(qRed(p) - qRed(q)),
                                std::abs(qGreen(p) - qGreen(q)), std::abs(qBlue(p) - qBlue(q))});
        }
    return largest;
}

// The picture's YUYV frame scaled the given way, against the frame converted at full size and
// scaled by Qt's smooth transform (area averaging) and against the path before.
void reportPictureDifference(benchmark::State& state, const char* name, const QImage& rgb,
                             const YuyvScaling& how, QSize shown) {
    const Input input = yuyvOf(rgb);
    QImage picture(shown, capture::kPictureFormat), before(shown, capture::kPictureFormat);
    YuyvScaler{how, {}, {}, {}, {}, {}}(input, picture);
    YuyvScaler{kYuyvBefore, {}, {}, {}, {}, {}}(input, before);
    QImage full(rgb.size(), capture::kPictureFormat);
    auto converter = capture::FrameConverter::createStandalone();
    if (converter->convert(input.frame(), full))
        std::abort();
    const QImage smooth = full.scaled(shown, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    state.counters[std::string(name) + "_vs_smooth"] = largestDifference(picture, smooth);
    state.counters[std::string(name) + "_vs_before"] = largestDifference(picture, before);
}

void yuyvScaledPath(benchmark::State& state, YuyvScaling how) {
    const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
    const Input input = makeInput(V4L2_PIX_FMT_YUYV, width, height);
    BenchWindow window;
    const QSize shown = capture::FittedSize(QSize(width, height), window.size());
    QImage picture(shown, capture::kPictureFormat), incoming(shown, capture::kPictureFormat);
    YuyvScaler scale{how, {}, {}, {}, {}, {}};
    for (auto _ : state) {
        scale(input, incoming);
        picture.swap(incoming);
        window.paint(picture);
    }
    reportCoreShare(state);
    // 0 for the way the frame path itself takes: the calls above are the converter's.
    capture::FramePath path(capture::FrameConverter::createStandalone());
    QImage shownByPath;
    if (path.show(input.frame(), window.size(), shownByPath) || shownByPath.size() != shown)
        std::abort();
    state.counters["vs_frame_path"] = largestDifference(picture, shownByPath);
    reportPictureDifference(state, "edges", colourEdges(width, height, false), how, shown);
    reportPictureDifference(state, "hue_edges", colourEdges(width, height, true), how, shown);
    reportPictureDifference(state, "gradient", naturalGradient(width, height), how, shown);
    // A solid colour must come out as the full-size conversion's one colour, every pixel.
    QImage solid(width, height, QImage::Format_RGB32);
    solid.fill(qRgb(200, 120, 40));
    const Input flat = yuyvOf(solid);
    QImage full(solid.size(), capture::kPictureFormat);
    auto converter = capture::FrameConverter::createStandalone();
    if (converter->convert(flat.frame(), full))
        std::abort();
    YuyvScaler{how, {}, {}, {}, {}, {}}(flat, picture);
    QImage one(shown, capture::kPictureFormat);
    one.fill(full.pixel(0, 0));
    state.counters["solid_off"] = largestDifference(picture, one);
}

// The same frame path with libyuv held to its plain C rows: what the SIMD rows buy on this
// machine. Under an emulator (the vivid machine runs without hardware virtualisation) the
// ratio turns over, since vector instructions are emulated one helper call at a time.
void framePathScalar(benchmark::State& state, std::uint32_t fourcc) {
    libyuv::MaskCpuFlags(1); // only "initialised": no SIMD
    framePath(state, fourcc, false);
    libyuv::MaskCpuFlags(-1);
}

// The frame path a camera of fourcc took from Connect before the Connect rule: libv4l2 asked
// for RGB24, so libv4lconvert converted every frame to RGB24 at full size inside DQBUF, then
// the frame path widened it to the picture and the paint scaled it (libv4lconvert bound to no
// device, as libv4l2 runs it for a camera without quirks).
int standaloneIoctl(void*, int, unsigned long request, void* arg) {
    if (request == VIDIOC_QUERYCAP) {
        auto* caps = static_cast<v4l2_capability*>(arg);
        *caps = {};
        caps->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
        caps->capabilities = caps->device_caps | V4L2_CAP_DEVICE_CAPS;
        return 0;
    }
    errno = request == VIDIOC_ENUM_FMT ? EINVAL : ENOTTY;
    return -1;
}

void connectPathBefore(benchmark::State& state, std::uint32_t fourcc) {
    const Input input =
        makeInput(fourcc, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    static const libv4l_dev_ops ops = [] {
        libv4l_dev_ops o = {};
        o.ioctl = standaloneIoctl;
        return o;
    }();
    v4lconvert_data* libv4l = v4lconvert_create_with_dev_ops(-1, nullptr, &ops);
    const int w = static_cast<int>(input.layout.width), h = static_cast<int>(input.layout.height);
    v4l2_format source = {};
    source.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    source.fmt.pix.width = input.layout.width;
    source.fmt.pix.height = input.layout.height;
    source.fmt.pix.pixelformat = fourcc;
    source.fmt.pix.field = V4L2_FIELD_NONE;
    // libv4lconvert takes a stride of 0 literally: the packed one from the layout table.
    const auto layout = capture::LayoutOf(input.layout);
    source.fmt.pix.bytesperline = layout ? static_cast<std::uint32_t>(layout->plane[0].stride) : 0;
    source.fmt.pix.sizeimage = static_cast<std::uint32_t>(input.bytes.size());
    v4l2_format target = source;
    target.fmt.pix.pixelformat = V4L2_PIX_FMT_RGB24;
    target.fmt.pix.bytesperline = static_cast<std::uint32_t>(w * 3);
    target.fmt.pix.sizeimage = static_cast<std::uint32_t>(w * 3 * h);
    std::vector<unsigned char> rgb(target.fmt.pix.sizeimage);
    std::vector<unsigned char> bytes = input.bytes;
    capture::FramePath path(capture::FrameConverter::createStandalone());
    QImage picture, incoming;
    BenchWindow window;
    for (auto _ : state) {
        const int written = v4lconvert_convert(libv4l, &source, &target, bytes.data(),
                                               static_cast<int>(bytes.size()), rgb.data(),
                                               static_cast<int>(rgb.size()));
        const capture::RawFrame frame{{V4L2_PIX_FMT_RGB24, input.layout.width, input.layout.height,
                                       static_cast<std::uint32_t>(w * 3)},
                                      rgb.data(),
                                      rgb.size()};
        if (written != static_cast<int>(rgb.size()) || path.show(frame, window.size(), incoming)) {
            state.SkipWithError("conversion failed");
            break;
        }
        picture.swap(incoming);
        window.paint(picture);
    }
    v4lconvert_destroy(libv4l);
    reportCoreShare(state);
}

// A 1920x1080 MJPEG camera previewed in the 352x288 window, decoded at eighths/8 of its size
// (8: whole, as before) and painted: the paint scales the rest of the way. The frame path picks
// the smallest scale that still covers the window's 352x198: 2/8, 480x270.
void mjpeg1080AtScale(benchmark::State& state) {
    const int eighths = static_cast<int>(state.range(0));
    const Input input = makeInput(V4L2_PIX_FMT_MJPEG, 1920, 1080);
    auto converter = capture::FrameConverter::createStandalone();
    QImage picture(capture::JpegScaledLength(1920, eighths),
                   capture::JpegScaledLength(1080, eighths), capture::kPictureFormat);
    BenchWindow window;
    for (auto _ : state) {
        if (converter->convert(input.frame(), picture)) {
            state.SkipWithError("decode failed");
            break;
        }
        window.paint(picture);
    }
    state.counters["decoded_width"] = picture.width();
    reportCoreShare(state);
}

// Real time: Qt's smooth scaling may hand work to its thread pool, which the CPU time of
// this thread would not show.
void sizes(benchmark::internal::Benchmark* b) {
    b->Args({640, 480})->Args({1280, 720})->Unit(benchmark::kMillisecond)->UseRealTime();
}

// The camera sizes the frame path is compared at: the window's picture stays 352x198..264.
void cameraSizes(benchmark::internal::Benchmark* b) {
    sizes(b);
    b->Args({1920, 1080});
}

// The frame path beside the whole-frame unpack it replaced (I422ChromaBilinear: the frame
// unpacked to full-size 4:2:2 planes, then scaled, as the converter did), at three camera sizes;
// framePath copies the frame shown for Save DIB (a frame in hand), framePathHeld does not (a
// driver holds it); then 24-bit RGB and BGR, which are scaled first as YUYV is.
BENCHMARK_CAPTURE(framePath, Yuyv, V4L2_PIX_FMT_YUYV, false)->Apply(cameraSizes);
BENCHMARK_CAPTURE(framePathHeld, Yuyv, V4L2_PIX_FMT_YUYV)->Apply(cameraSizes);
BENCHMARK_CAPTURE(yuyvScaledPath, I422ChromaBilinear,
                  YuyvScaling{false, libyuv::kFilterBilinear, false})
    ->Apply(cameraSizes);
BENCHMARK_CAPTURE(framePathHeldCold, Yuyv, V4L2_PIX_FMT_YUYV)->Apply(cameraSizes);
BENCHMARK_CAPTURE(framePathHeld, Rgb24, V4L2_PIX_FMT_RGB24)->Apply(cameraSizes);
BENCHMARK_CAPTURE(framePathHeld, Bgr24, V4L2_PIX_FMT_BGR24)->Apply(cameraSizes);
BENCHMARK_CAPTURE(framePath, Rgb24WholeFirst, V4L2_PIX_FMT_RGB24, true)->Apply(cameraSizes);

BENCHMARK_CAPTURE(copyFrameBytes, Yuyv, V4L2_PIX_FMT_YUYV)->Apply(sizes);
BENCHMARK_CAPTURE(convert, Yuyv, V4L2_PIX_FMT_YUYV)->Apply(sizes);
BENCHMARK_CAPTURE(framePath, YuyvWholeFirst, V4L2_PIX_FMT_YUYV, true)->Apply(sizes);
BENCHMARK_CAPTURE(framePathScalar, Yuyv, V4L2_PIX_FMT_YUYV)->Apply(sizes);
// The YUYV frame path's ways of scaling, beside framePath/Yuyv (the one the converter takes).
BENCHMARK_CAPTURE(yuyvScaledPath, I420BilinearCopied, kYuyvBefore)->Apply(sizes);
BENCHMARK_CAPTURE(yuyvScaledPath, I422ChromaPoint, YuyvScaling{false, libyuv::kFilterNone, false})
    ->Apply(sizes);
BENCHMARK_CAPTURE(yuyvScaledPath, I422ChromaBox, YuyvScaling{false, libyuv::kFilterBox, false})
    ->Apply(sizes);
BENCHMARK_CAPTURE(copyFrameBytes, Mjpeg, V4L2_PIX_FMT_MJPEG)->Apply(sizes);
BENCHMARK_CAPTURE(convert, Mjpeg, V4L2_PIX_FMT_MJPEG)->Apply(sizes);
BENCHMARK_CAPTURE(framePath, Mjpeg, V4L2_PIX_FMT_MJPEG, false)->Apply(sizes);
// The MJPEG frame path at 1080p: as the window runs it, whole as before, and at each scale.
BENCHMARK_CAPTURE(framePath, Mjpeg, V4L2_PIX_FMT_MJPEG, false)
    ->Args({1920, 1080})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(framePath, MjpegWhole, V4L2_PIX_FMT_MJPEG, true)
    ->Args({1920, 1080})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(mjpeg1080AtScale)->DenseRange(1, 8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The cost per pixel of each format Connect prefers, in its order.
BENCHMARK_CAPTURE(convert, Uyvy, V4L2_PIX_FMT_UYVY)->Apply(sizes);
BENCHMARK_CAPTURE(convert, Nv12, V4L2_PIX_FMT_NV12)->Apply(sizes);
BENCHMARK_CAPTURE(convert, Yu12, V4L2_PIX_FMT_YUV420)->Apply(sizes);
BENCHMARK_CAPTURE(convert, Rgb24, V4L2_PIX_FMT_RGB24)->Apply(sizes);
// And what each costs the window per frame, YUV scaled first, RGB24 scaled by the paint.
BENCHMARK_CAPTURE(framePath, Uyvy, V4L2_PIX_FMT_UYVY, false)->Apply(sizes);
BENCHMARK_CAPTURE(framePath, Nv12, V4L2_PIX_FMT_NV12, false)->Apply(sizes);
BENCHMARK_CAPTURE(framePath, Yu12, V4L2_PIX_FMT_YUV420, false)->Apply(sizes);
BENCHMARK_CAPTURE(framePath, Rgb24, V4L2_PIX_FMT_RGB24, false)->Apply(sizes);

// A camera's frame path from Connect: today's (framePath above: the camera's own format,
// a YUYV frame scaled before it converts) beside the one before the Connect rule.
BENCHMARK_CAPTURE(connectPathBefore, Yuyv, V4L2_PIX_FMT_YUYV)->Apply(sizes);
BENCHMARK_CAPTURE(connectPathBefore, Mjpeg, V4L2_PIX_FMT_MJPEG)
    ->Args({1280, 720})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The YUV orders that went through libv4lconvert before they were libyuv's: the cost per pixel
// of each beside YUYV's above, and the window's frame path of the common ones beside the path
// they took before (libv4lconvert to RGB24 at full size, the paint scaling it: connectPathBefore
// is that path; libv4lconvert has no conversion from NV21 or 422P, which were not shown at all).
BENCHMARK_CAPTURE(convert, Yvyu, V4L2_PIX_FMT_YVYU)->Apply(sizes);
BENCHMARK_CAPTURE(convert, Vyuy, V4L2_PIX_FMT_VYUY)->Apply(sizes);
BENCHMARK_CAPTURE(convert, Nv21, V4L2_PIX_FMT_NV21)->Apply(sizes);
BENCHMARK_CAPTURE(convert, Nv16, V4L2_PIX_FMT_NV16)->Apply(sizes);
BENCHMARK_CAPTURE(convert, Nv61, V4L2_PIX_FMT_NV61)->Apply(sizes);
BENCHMARK_CAPTURE(convert, Nv24, V4L2_PIX_FMT_NV24)->Apply(sizes);
BENCHMARK_CAPTURE(convert, Nv42, V4L2_PIX_FMT_NV42)->Apply(sizes);
BENCHMARK_CAPTURE(convert, Yv12, V4L2_PIX_FMT_YVU420)->Apply(sizes);
BENCHMARK_CAPTURE(convert, Yuv422p, V4L2_PIX_FMT_YUV422P)->Apply(sizes);
BENCHMARK_CAPTURE(convert, Yuv411p, V4L2_PIX_FMT_YUV411P)->Apply(sizes);
BENCHMARK_CAPTURE(convert, Yuv410, V4L2_PIX_FMT_YUV410)->Apply(sizes);
BENCHMARK_CAPTURE(framePath, Yvyu, V4L2_PIX_FMT_YVYU, false)->Apply(sizes);
BENCHMARK_CAPTURE(framePath, Nv21, V4L2_PIX_FMT_NV21, false)->Apply(sizes);
BENCHMARK_CAPTURE(framePath, Yv12, V4L2_PIX_FMT_YVU420, false)->Apply(sizes);
BENCHMARK_CAPTURE(framePath, Yuv422p, V4L2_PIX_FMT_YUV422P, false)->Apply(sizes);
BENCHMARK_CAPTURE(framePath, Vyuy, V4L2_PIX_FMT_VYUY, false)->Apply(sizes);
BENCHMARK_CAPTURE(framePath, Nv16, V4L2_PIX_FMT_NV16, false)->Apply(sizes);
BENCHMARK_CAPTURE(framePath, Nv61, V4L2_PIX_FMT_NV61, false)->Apply(sizes);
BENCHMARK_CAPTURE(framePath, Nv24, V4L2_PIX_FMT_NV24, false)->Apply(sizes);
BENCHMARK_CAPTURE(framePath, Nv42, V4L2_PIX_FMT_NV42, false)->Apply(sizes);
BENCHMARK_CAPTURE(framePath, Yuv411p, V4L2_PIX_FMT_YUV411P, false)->Apply(sizes);
BENCHMARK_CAPTURE(framePath, Yuv410, V4L2_PIX_FMT_YUV410, false)->Apply(sizes);
BENCHMARK_CAPTURE(connectPathBefore, Yvyu, V4L2_PIX_FMT_YVYU)->Apply(sizes);
BENCHMARK_CAPTURE(connectPathBefore, Yv12, V4L2_PIX_FMT_YVU420)->Apply(sizes);

} // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
