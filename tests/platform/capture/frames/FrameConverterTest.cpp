// Tests of the frame converter: each format it converts itself against libv4lconvert's output
// of the same frame, and damaged or short frames read with a guard page behind them.
// SPDX-License-Identifier: MIT
#include "platform/capture/frames/FrameConverter.h"
#include "platform/capture/driver/FormatText.h"
#include "platform/capture/driver/FrameSizes.h"
#include "tests/common/MjpegFixture.h"
#include "tests/platform/capture/frames/ConvertFrame.h"
#include "tests/platform/capture/frames/YuvFrames.h"

#include <QBuffer>
#include <QImage>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <libv4l-plugin.h>
#include <libv4lconvert.h>
#include <linux/videodev2.h>
#include <random>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

using capture::testing::pack;
using capture::testing::pixFormat;
using capture::testing::randomYuv;
using capture::testing::YuvFormat;
using capture::testing::YuvPicture;

using capture::testing::ConvertToFit;
using capture::testing::ConvertWhole;

// libv4lconvert bound to no device (it asks its device what it is first).
int oracleIoctl(void*, int, unsigned long request, void* arg) {
    if (request == VIDIOC_QUERYCAP) {
        auto* caps = static_cast<v4l2_capability*>(arg);
        *caps = {};
        std::memcpy(caps->driver, "oracle", sizeof "oracle");
        caps->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
        caps->capabilities = caps->device_caps | V4L2_CAP_DEVICE_CAPS;
        return 0;
    }
    errno = request == VIDIOC_ENUM_FMT ? EINVAL : ENOTTY;
    return -1;
}

// libv4lconvert's RGB24 of the frame; empty when it cannot convert the format.
std::vector<unsigned char> libv4lconvertRgb(const v4l2_pix_format& format,
                                            std::vector<unsigned char> frame) {
    static const libv4l_dev_ops ops = [] {
        libv4l_dev_ops o = {};
        o.ioctl = oracleIoctl;
        return o;
    }();
    v4lconvert_data* data = v4lconvert_create_with_dev_ops(-1, nullptr, &ops);
    if (!data)
        return {};
    v4l2_format source = {};
    source.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    source.fmt.pix = format;
    v4l2_format target = source;
    target.fmt.pix.pixelformat = V4L2_PIX_FMT_RGB24;
    target.fmt.pix.bytesperline = format.width * 3;
    target.fmt.pix.sizeimage = format.width * 3 * format.height;
    std::vector<unsigned char> rgb(target.fmt.pix.sizeimage);
    const int written =
        v4lconvert_convert(data, &source, &target, frame.data(), static_cast<int>(frame.size()),
                           rgb.data(), static_cast<int>(rgb.size()));
    v4lconvert_destroy(data);
    if (written != static_cast<int>(rgb.size()))
        rgb.clear();
    return rgb;
}

class ConverterAgainstLibv4l : public ::testing::TestWithParam<YuvFormat> {};

// Catches a wrong byte order, plane offset, chroma siting, channel order, orientation or
// colour matrix. libv4lconvert applies BT.601's chroma coefficients to unscaled luma; we also
// stretch the cameras' 16-235 luma to 0-255, so each channel must equal libv4lconvert's plus
// (Y - 16) * 255 / 219 - Y, within a few levels: both round in fixed point, differently
// (measured: 3 at most, 6 for libv4lconvert's own NV12 arithmetic).
TEST_P(ConverterAgainstLibv4l, DiffersOnlyByTheLumaRange) {
    constexpr int width = 38, height = 6;
    const YuvPicture yuv = randomYuv(width, height, GetParam().fourcc);
    const std::vector<unsigned char> frame = pack(yuv, GetParam().fourcc);
    v4l2_pix_format format = pixFormat(GetParam().fourcc, width, height, frame.size());
    // libv4lconvert takes a stride of 0 literally.
    format.bytesperline =
        GetParam().fourcc == V4L2_PIX_FMT_YUYV || GetParam().fourcc == V4L2_PIX_FMT_UYVY ? width * 2
                                                                                         : width;
    const std::vector<unsigned char> oracle = libv4lconvertRgb(format, frame);
    if (oracle.empty())
        GTEST_SKIP() << "libv4lconvert does not convert " << GetParam().name;

    auto converter = capture::FrameConverter::createStandalone();
    ASSERT_NE(converter, nullptr);
    QImage picture;
    ASSERT_EQ(ConvertWhole(*converter, format, frame.data(), frame.size(), picture), 0);
    ASSERT_EQ(picture.format(), capture::kPictureFormat);
    ASSERT_EQ(picture.size(), QSize(width, height));
    int worst = 0;
    for (int row = 0; row < height; ++row)
        for (int x = 0; x < width; ++x) {
            const int luma = yuv.luma(x, row);
            const double stretch = (luma - 16) * 255.0 / 219.0 - luma;
            const QRgb got = picture.pixel(x, row);
            const unsigned char* want = &oracle[(row * width + x) * 3];
            const int channels[3] = {qRed(got), qGreen(got), qBlue(got)};
            for (int c = 0; c < 3; ++c)
                worst = std::max(worst, static_cast<int>(std::lround(
                                            std::abs(channels[c] - (want[c] + stretch)))));
            EXPECT_EQ(qAlpha(got), 255);
        }
    EXPECT_LE(worst, GetParam().tolerance);
}

INSTANTIATE_TEST_SUITE_P(Formats, ConverterAgainstLibv4l,
                         ::testing::Values(YuvFormat{"YUYV", V4L2_PIX_FMT_YUYV, 3},
                                           YuvFormat{"UYVY", V4L2_PIX_FMT_UYVY, 3},
                                           YuvFormat{"NV12", V4L2_PIX_FMT_NV12, 6},
                                           YuvFormat{"YU12", V4L2_PIX_FMT_YUV420, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// A YUV format as V4L2 lays it out, written down here independently of the layout table.
struct SceneFormat {
    const char* name;
    std::uint32_t fourcc;
    int planes;     // 1 packed 4:2:2, 2 luma then chroma pairs, 3 luma then two chroma planes
    int divX, divY; // one chroma sample per divX x divY pixels
    bool vFirst;    // V before U, in planes or pairs
    bool lumaFirst; // packed: Y U Y V against U Y V Y
};

// Colour bars at 75 %: black, white, red, green, blue, yellow, cyan, magenta, each 16 pixels
// wide so that every chroma sample of every sampling lies within one bar.
constexpr int kBarWidth = 16, kBars = 8;
constexpr int kBarRgb[kBars][3] = {{0, 0, 0},   {191, 191, 191}, {191, 0, 0},   {0, 191, 0},
                                   {0, 0, 191}, {191, 191, 0},   {0, 191, 191}, {191, 0, 191}};

// The bar's BT.601 limited-range Y, U, V, as a camera sends it.
std::array<int, 3> barYuv(int bar) {
    const double r = kBarRgb[bar][0] / 255.0, g = kBarRgb[bar][1] / 255.0,
                 b = kBarRgb[bar][2] / 255.0;
    const double y = 0.299 * r + 0.587 * g + 0.114 * b;
    return {static_cast<int>(std::lround(16 + 219 * y)),
            static_cast<int>(std::lround(128 + 224 * (b - y) / 1.772)),
            static_cast<int>(std::lround(128 + 224 * (r - y) / 1.402))};
}

// The bars in the format's own layout, rows packed.
std::vector<unsigned char> sceneFrame(const SceneFormat& f, int width, int height) {
    std::vector<unsigned char> out;
    const auto put = [&](int value) { out.push_back(static_cast<unsigned char>(value)); };
    const auto sample = [&](int x, int c) { return barYuv(x / kBarWidth)[c]; };
    const int cw = (width + f.divX - 1) / f.divX, ch = (height + f.divY - 1) / f.divY;
    const int first = f.vFirst ? 2 : 1, second = f.vFirst ? 1 : 2;
    if (f.planes == 1) {
        for (int row = 0; row < height; ++row)
            for (int x = 0; x < width; x += 2) {
                if (f.lumaFirst)
                    put(sample(x, 0)), put(sample(x, first)), put(sample(x + 1, 0)),
                        put(sample(x, second));
                else
                    put(sample(x, first)), put(sample(x, 0)), put(sample(x, second)),
                        put(sample(x + 1, 0));
            }
        return out;
    }
    for (int row = 0; row < height; ++row)
        for (int x = 0; x < width; ++x)
            put(sample(x, 0));
    if (f.planes == 2) {
        for (int row = 0; row < ch; ++row)
            for (int x = 0; x < cw; ++x)
                put(sample(x * f.divX, first)), put(sample(x * f.divX, second));
    } else {
        for (const int c : {first, second})
            for (int row = 0; row < ch; ++row)
                for (int x = 0; x < cw; ++x)
                    put(sample(x * f.divX, c));
    }
    return out;
}

class SceneAcrossFormats : public ::testing::TestWithParam<SceneFormat> {};

// Catches one scene shown in different colours by different formats: YVYU, YV12 and the
// other orders libv4lconvert converted kept the cameras' 16-235 luma (black 16, 75 % white
// 179) where YUYV's path stretches it (0 and 191). Every format's bars, at full size and
// scaled to half, must be the bars' own colours within two levels.
TEST_P(SceneAcrossFormats, ShowsTheBarsInTheirOwnColours) {
    constexpr int width = kBarWidth * kBars, height = 8;
    const SceneFormat& f = GetParam();
    const std::vector<unsigned char> frame = sceneFrame(f, width, height);
    const v4l2_pix_format format = pixFormat(f.fourcc, width, height, frame.size());
    EXPECT_TRUE(capture::FrameConverter::canShow(f.fourcc));
    auto converter = capture::FrameConverter::createStandalone();
    ASSERT_NE(converter, nullptr);
    capture::FramePath path(capture::FrameConverter::createStandalone());
    QImage whole, half;
    ASSERT_EQ(ConvertWhole(*converter, format, frame.data(), frame.size(), whole), 0);
    ASSERT_EQ(
        ConvertToFit(path, format, frame.data(), frame.size(), QSize(width / 2, height / 2), half),
        0);
    EXPECT_EQ(half.size(), QSize(width / 2, height / 2));
    for (const QImage* picture : {&whole, &half})
        for (int bar = 0; bar < kBars; ++bar)
            for (int row = 0; row < picture->height(); ++row) {
                const int scale = width / picture->width();
                const QRgb got = picture->pixel((bar * kBarWidth + kBarWidth / 2) / scale, row);
                const int channels[3] = {qRed(got), qGreen(got), qBlue(got)};
                for (int c = 0; c < 3; ++c)
                    EXPECT_NEAR(channels[c], kBarRgb[bar][c], 2)
                        << "bar " << bar << " channel " << c << " row " << row << " at "
                        << picture->width() << "x" << picture->height();
            }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, SceneAcrossFormats,
    ::testing::Values(SceneFormat{"YUYV", V4L2_PIX_FMT_YUYV, 1, 2, 1, false, true},
                      SceneFormat{"YVYU", V4L2_PIX_FMT_YVYU, 1, 2, 1, true, true},
                      SceneFormat{"UYVY", V4L2_PIX_FMT_UYVY, 1, 2, 1, false, false},
                      SceneFormat{"VYUY", V4L2_PIX_FMT_VYUY, 1, 2, 1, true, false},
                      SceneFormat{"NV12", V4L2_PIX_FMT_NV12, 2, 2, 2, false, true},
                      SceneFormat{"NV21", V4L2_PIX_FMT_NV21, 2, 2, 2, true, true},
                      SceneFormat{"NV16", V4L2_PIX_FMT_NV16, 2, 2, 1, false, true},
                      SceneFormat{"NV61", V4L2_PIX_FMT_NV61, 2, 2, 1, true, true},
                      SceneFormat{"NV24", V4L2_PIX_FMT_NV24, 2, 1, 1, false, true},
                      SceneFormat{"NV42", V4L2_PIX_FMT_NV42, 2, 1, 1, true, true},
                      SceneFormat{"YU12", V4L2_PIX_FMT_YUV420, 3, 2, 2, false, true},
                      SceneFormat{"YV12", V4L2_PIX_FMT_YVU420, 3, 2, 2, true, true},
                      SceneFormat{"422P", V4L2_PIX_FMT_YUV422P, 3, 2, 1, false, true},
                      SceneFormat{"411P", V4L2_PIX_FMT_YUV411P, 3, 4, 1, false, true},
                      SceneFormat{"YUV9", V4L2_PIX_FMT_YUV410, 3, 4, 4, false, true},
                      SceneFormat{"YVU9", V4L2_PIX_FMT_YVU410, 3, 4, 4, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Catches a format Connect prefers that the converter cannot show, or a YUV or 24-bit RGB one
// it would convert whole (the window then scales every frame in RGB).
TEST(FrameConverter, EveryFormatConnectPrefersIsShownAndYuvScaledFirst) {
    for (const std::uint32_t fourcc : capture::kConnectPreference) {
        EXPECT_TRUE(capture::FrameConverter::canShow(fourcc)) << capture::FourccText(fourcc);
        const bool whole = fourcc == V4L2_PIX_FMT_MJPEG || fourcc == V4L2_PIX_FMT_JPEG;
        EXPECT_EQ(capture::FrameConverter::scalesBeforeConverting(fourcc), !whole)
            << capture::FourccText(fourcc);
    }
}

// Catches RGB24 read in the wrong channel order: it must equal libv4lconvert's exactly.
TEST(FrameConverterRgb, Rgb24EqualsLibv4l) {
    constexpr int width = 7, height = 3;
    std::vector<unsigned char> frame(width * height * 3);
    for (std::size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<unsigned char>(i * 37 + 11);
    const v4l2_pix_format format = pixFormat(V4L2_PIX_FMT_RGB24, width, height, frame.size());
    auto converter = capture::FrameConverter::createStandalone();
    QImage picture;
    ASSERT_EQ(ConvertWhole(*converter, format, frame.data(), frame.size(), picture), 0);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const unsigned char* p = &frame[(y * width + x) * 3];
            EXPECT_EQ(picture.pixel(x, y), qRgb(p[0], p[1], p[2])) << x << "," << y;
        }
}

// The frame without its Huffman tables (DHT segments), as most USB cameras send MJPEG: the
// decoder is to use the standard ones, which the encoder used.
std::vector<unsigned char> withoutHuffmanTables(const std::vector<unsigned char>& jpeg) {
    std::vector<unsigned char> out(jpeg.begin(), jpeg.begin() + 2); // SOI
    std::size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF && jpeg[at + 1] != 0xDA) { // up to SOS
        const std::size_t length = (std::size_t{jpeg[at + 2]} << 8) | jpeg[at + 3];
        if (jpeg[at + 1] != 0xC4)
            out.insert(out.end(), jpeg.begin() + at, jpeg.begin() + at + 2 + length);
        at += 2 + length;
    }
    out.insert(out.end(), jpeg.begin() + at, jpeg.end());
    return out;
}

// Catches MJPEG frames without Huffman tables refused as damaged: they decode to the same
// picture as the frame with its tables.
TEST(FrameConverterMjpeg, FramesWithoutHuffmanTablesDecode) {
    QImage source(48, 32, QImage::Format_RGB888);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 48; ++x)
            source.setPixelColor(x, y, QColor(x * 5, y * 7, (x * y) & 0xFF));
    const std::vector<unsigned char> jpeg = EncodeMjpeg(source, 85);
    const std::vector<unsigned char> bare = withoutHuffmanTables(jpeg);
    ASSERT_LT(bare.size(), jpeg.size()) << "the fixture's frame has no tables to take out";
    auto converter = capture::FrameConverter::createStandalone();
    QImage full, stripped;
    ASSERT_EQ(ConvertWhole(*converter, pixFormat(V4L2_PIX_FMT_MJPEG, 48, 32, jpeg.size()),
                           jpeg.data(), jpeg.size(), full),
              0);
    ASSERT_EQ(ConvertWhole(*converter, pixFormat(V4L2_PIX_FMT_MJPEG, 48, 32, bare.size()),
                           bare.data(), bare.size(), stripped),
              0);
    EXPECT_EQ(stripped, full);
}

// Bytes placed so that the last one sits just before a page the process may not touch: a
// converter that reads one byte too far faults at once, with or without a sanitizer.
class GuardedBytes {
public:
    explicit GuardedBytes(const std::vector<unsigned char>& bytes) {
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        span_ = (bytes.size() + page - 1) / page * page + page;
        void* map =
            ::mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED)
            return;
        base_ = static_cast<unsigned char*>(map);
        ::mprotect(base_ + span_ - page, page, PROT_NONE);
        data_ = base_ + span_ - page - bytes.size();
        if (!bytes.empty())
            std::memcpy(data_, bytes.data(), bytes.size());
    }
    ~GuardedBytes() {
        if (base_)
            ::munmap(base_, span_);
    }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;
    const unsigned char* data() const { return data_; }

private:
    unsigned char* base_ = nullptr;
    unsigned char* data_ = nullptr;
    std::size_t span_ = 0;
};

// Catches a damaged MJPEG frame that crashes the decoder, reads past its end, or (when cut
// short) is shown with a grey or stale bottom: 3000 frames from a fixed seed, cut at random
// lengths, with random bytes flipped, or both, the way broken USB transfers deliver them.
TEST(FrameConverterDamage, DamagedMjpegIsDroppedOrDecodedNeverOverread) {
    QImage source(64, 48, QImage::Format_RGB888);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x)
            source.setPixelColor(x, y, QColor(x * 4, y * 5, (x * y) & 0xFF));
    const std::vector<unsigned char> jpeg = EncodeMjpeg(source, 85);
    auto converter = capture::FrameConverter::createStandalone();
    std::mt19937 rng(20261224);
    int dropped = 0;
    for (int round = 0; round < 3000; ++round) {
        std::vector<unsigned char> frame = jpeg;
        const int kind = round % 3; // 0 cut, 1 flipped, 2 both
        if (kind != 1)
            frame.resize(rng() % jpeg.size());
        if (kind != 0 && !frame.empty())
            for (unsigned flips = 1 + rng() % 6; flips > 0; --flips)
                frame[rng() % frame.size()] ^= static_cast<unsigned char>(1u << (rng() % 8));
        const GuardedBytes guarded(frame);
        ASSERT_NE(guarded.data(), nullptr);
        QImage picture;
        const int rc = ConvertWhole(*converter, pixFormat(V4L2_PIX_FMT_MJPEG, 64, 48, frame.size()),
                                    guarded.data(), frame.size(), picture);
        ASSERT_TRUE(rc == 0 || rc == -EBADMSG) << "round " << round << ": " << rc;
        if (kind == 0) {
            EXPECT_EQ(rc, -EBADMSG) << "round " << round << ": cut at " << frame.size();
        }
        dropped += rc != 0;
    }
    EXPECT_GE(dropped, 1000); // every cut frame at least
}

// Catches a raw frame shorter than its format needs being read past its end or shown: every
// length short of a whole 10 x 4 frame is refused, and a whole one converts.
TEST(FrameConverterDamage, ShortRawFramesAreRefusedNeverOverread) {
    constexpr int width = 10, height = 4;
    const struct {
        const char* name;
        std::uint32_t fourcc;
        std::size_t size;
    } formats[] = {
        {"YUYV", V4L2_PIX_FMT_YUYV, width * height * 2},
        {"UYVY", V4L2_PIX_FMT_UYVY, width * height * 2},
        {"NV12", V4L2_PIX_FMT_NV12, width * height * 3 / 2},
        {"YU12", V4L2_PIX_FMT_YUV420, width * height * 3 / 2},
        {"RGB24", V4L2_PIX_FMT_RGB24, width * height * 3},
        {"BGR24 (libv4lconvert)", V4L2_PIX_FMT_BGR24, width * height * 3},
        {"YVYU", V4L2_PIX_FMT_YVYU, width * height * 2},
        {"VYUY", V4L2_PIX_FMT_VYUY, width * height * 2},
        {"NV21", V4L2_PIX_FMT_NV21, width * height * 3 / 2},
        {"NV16", V4L2_PIX_FMT_NV16, width * height * 2},
        {"NV42", V4L2_PIX_FMT_NV42, width * height * 3},
        {"YV12", V4L2_PIX_FMT_YVU420, width * height * 3 / 2},
        {"422P", V4L2_PIX_FMT_YUV422P, width * height * 2},
        {"411P", V4L2_PIX_FMT_YUV411P, width * height + 2 * 3 * height},
        {"YVU9", V4L2_PIX_FMT_YVU410, width * height + 2 * 3 * 1},
    };
    auto converter = capture::FrameConverter::createStandalone();
    capture::FramePath path(capture::FrameConverter::createStandalone());
    for (const auto& f : formats) {
        for (std::size_t length = 0; length <= f.size; ++length) {
            const std::vector<unsigned char> frame(length, 0x80);
            const GuardedBytes guarded(frame);
            QImage picture;
            const int rc = ConvertWhole(*converter, pixFormat(f.fourcc, width, height, length),
                                        guarded.data(), length, picture);
            EXPECT_EQ(rc, length < f.size ? -EBADMSG : 0) << f.name << ", " << length << " bytes";
            // The same through the path that scales before it converts.
            const int scaled = ConvertToFit(path, pixFormat(f.fourcc, width, height, length),
                                            guarded.data(), length, QSize(5, 2), picture);
            EXPECT_EQ(scaled, length < f.size ? -EBADMSG : 0)
                << f.name << ", " << length << " bytes, scaled";
        }
    }
}

// A raw frame laid out plane by plane with a given luma stride (0: packed rows, the driver's
// bytesperline of 0), the padding after each row filled with 0xEE and the last row ending the
// buffer. Sample values depend only on plane, row and column, so every stride of the same
// picture must convert to the same pixels.
std::vector<unsigned char> layOut(std::uint32_t fourcc, int width, int height, std::size_t stride) {
    const std::size_t w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
    const std::size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    struct Plane {
        std::size_t rowBytes, rows, stride;
    };
    std::vector<Plane> planes;
    switch (fourcc) {
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_UYVY:
        planes = {{cw * 4, h, stride ? stride : cw * 4}};
        break;
    case V4L2_PIX_FMT_NV12:
        planes = {{w, h, stride ? stride : w}, {cw * 2, ch, stride ? stride : w}};
        break;
    case V4L2_PIX_FMT_YUV420:
        planes = {{w, h, stride ? stride : w},
                  {cw, ch, stride ? stride / 2 : cw},
                  {cw, ch, stride ? stride / 2 : cw}};
        break;
    default: // RGB24
        planes = {{w * 3, h, stride ? stride : w * 3}};
        break;
    }
    std::vector<unsigned char> frame;
    for (std::size_t p = 0; p < planes.size(); ++p)
        for (std::size_t row = 0; row < planes[p].rows; ++row) {
            for (std::size_t x = 0; x < planes[p].rowBytes; ++x)
                frame.push_back(
                    static_cast<unsigned char>(40 + (p * 71 + row * 29 + x * 13) % 170));
            const bool last = p + 1 == planes.size() && row + 1 == planes[p].rows;
            if (!last)
                frame.insert(frame.end(), planes[p].stride - planes[p].rowBytes, 0xEE);
        }
    return frame;
}

// Catches odd sizes (1 x 1, odd widths and heights, whose last chroma sample covers one
// pixel) read past the frame's end, and a stride applied to the wrong plane or ignored: the
// same picture with its rows packed and with padded rows, each frame ending just before a
// guard page, converts without a fault to the same pixels.
TEST(FrameConverterLayout, OddSizesAndPaddedRowsConvertAlikeNeverOverread) {
    const struct {
        const char* name;
        std::uint32_t fourcc;
    } formats[] = {{"YUYV", V4L2_PIX_FMT_YUYV},
                   {"UYVY", V4L2_PIX_FMT_UYVY},
                   {"NV12", V4L2_PIX_FMT_NV12},
                   {"YU12", V4L2_PIX_FMT_YUV420},
                   {"RGB24", V4L2_PIX_FMT_RGB24}};
    const QSize sizes[] = {{1, 1}, {1, 2}, {2, 1}, {3, 3}, {5, 2}, {37, 5}, {38, 6}};
    auto converter = capture::FrameConverter::createStandalone();
    capture::FramePath path(capture::FrameConverter::createStandalone());
    ASSERT_NE(converter, nullptr);
    for (const auto& f : formats)
        for (const QSize size : sizes) {
            const int w = size.width(), h = size.height();
            const std::size_t cw = (static_cast<std::size_t>(w) + 1) / 2;
            // The narrowest stride the format allows (NV12's interleaved chroma row is wider
            // than an odd luma row; YU12's chroma stride is half the luma's), then a padded one.
            std::size_t narrow = 0;
            if (f.fourcc == V4L2_PIX_FMT_NV12)
                narrow = std::max<std::size_t>(static_cast<std::size_t>(w), cw * 2);
            else if (f.fourcc == V4L2_PIX_FMT_YUV420)
                narrow = cw * 2;
            const std::size_t packedLine =
                f.fourcc == V4L2_PIX_FMT_RGB24                                   ? w * 3u
                : f.fourcc == V4L2_PIX_FMT_YUYV || f.fourcc == V4L2_PIX_FMT_UYVY ? cw * 4
                                                                                 : cw * 2;
            QImage pictures[2], scaled[2];
            const std::size_t strides[2] = {narrow, packedLine + 20};
            // Half the size each way (at least a pixel): scaled before the colours convert.
            const QSize fit((w + 1) / 2, (h + 1) / 2);
            for (int i = 0; i < 2; ++i) {
                const std::vector<unsigned char> frame = layOut(f.fourcc, w, h, strides[i]);
                const GuardedBytes guarded(frame);
                ASSERT_NE(guarded.data(), nullptr);
                v4l2_pix_format format = pixFormat(f.fourcc, w, h, frame.size());
                format.bytesperline = static_cast<std::uint32_t>(strides[i]);
                ASSERT_EQ(
                    ConvertWhole(*converter, format, guarded.data(), frame.size(), pictures[i]), 0)
                    << f.name << " " << w << "x" << h << ", stride " << strides[i];
                ASSERT_EQ(ConvertToFit(path, format, guarded.data(), frame.size(), fit, scaled[i]),
                          0)
                    << f.name << " " << w << "x" << h << " scaled, stride " << strides[i];
            }
            EXPECT_EQ(pictures[0], pictures[1]) << f.name << " " << w << "x" << h;
            EXPECT_EQ(pictures[0].size(), size) << f.name;
            EXPECT_EQ(scaled[0], scaled[1]) << f.name << " " << w << "x" << h << " scaled";
            // RGB24 is not scaled by the converter: the window scales it.
            const QSize wanted = f.fourcc == V4L2_PIX_FMT_RGB24 ? size : fit;
            EXPECT_TRUE(QRect(QPoint(), wanted).contains(scaled[0].rect()))
                << f.name << " " << w << "x" << h << ": " << scaled[0].width() << "x"
                << scaled[0].height();
        }
}

// Catches a YUV order read past its frame's end at a size whose chroma does not divide evenly
// (38 x 5: half a 4:1:1 sample at the right, a short last chroma row of every 4:2:0 and 4:1:0
// frame): each frame ends just before a guard page and converts whole and scaled.
TEST_P(SceneAcrossFormats, UnevenSizeEndingAtAGuardPageConverts) {
    constexpr int width = 38, height = 5;
    const std::vector<unsigned char> frame = sceneFrame(GetParam(), width, height);
    const GuardedBytes guarded(frame);
    ASSERT_NE(guarded.data(), nullptr);
    const v4l2_pix_format format = pixFormat(GetParam().fourcc, width, height, frame.size());
    auto converter = capture::FrameConverter::createStandalone();
    capture::FramePath path(capture::FrameConverter::createStandalone());
    QImage whole, scaled;
    EXPECT_EQ(ConvertWhole(*converter, format, guarded.data(), frame.size(), whole), 0);
    EXPECT_EQ(ConvertToFit(path, format, guarded.data(), frame.size(), QSize(19, 3), scaled), 0);
    // One byte short is refused, not read past.
    EXPECT_EQ(ConvertWhole(*converter, format, guarded.data(), frame.size() - 1, whole), -EBADMSG);
}

v4l2_pix_format strided(std::uint32_t fourcc, std::uint32_t width, std::uint32_t height,
                        std::uint32_t bytesPerLine, std::uint32_t size) {
    v4l2_pix_format format = {};
    format.pixelformat = fourcc;
    format.width = width;
    format.height = height;
    format.bytesperline = bytesPerLine;
    format.sizeimage = size;
    format.field = V4L2_FIELD_NONE;
    return format;
}

// Catches a row stride taken as the packed width, and a short frame read past its end.
TEST(FrameConverter, Rgb24RowsCopiedWithTheirStride) {
    auto converter = capture::FrameConverter::createStandalone();
    ASSERT_NE(converter, nullptr);
    const int width = 3, height = 2, stride = 16; // 9 bytes of pixels, 7 of padding
    std::vector<unsigned char> frame(stride * height, 0xEE);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width * 3; ++x)
            frame[y * stride + x] = static_cast<unsigned char>(y * 100 + x);
    QImage picture;
    ASSERT_EQ(ConvertWhole(*converter,
                           strided(V4L2_PIX_FMT_RGB24, width, height, stride, frame.size()),
                           frame.data(), frame.size(), picture),
              0);
    ASSERT_EQ(picture.size(), QSize(width, height));
    EXPECT_EQ(picture.pixelColor(0, 0), QColor(0, 1, 2));
    EXPECT_EQ(picture.pixelColor(2, 1), QColor(106, 107, 108));
    EXPECT_EQ(ConvertWhole(*converter, strided(V4L2_PIX_FMT_RGB24, width, height, stride, 0),
                           frame.data(), frame.size() - 8, picture),
              -EBADMSG);
}

// Catches YUYV decoded with the wrong byte order, chroma or luma range: neutral chroma gives
// greys of luma stretched from the cameras' 16-235 range to 0-255, strong V gives red, strong
// U blue. A width of 6 (12 bytes a row) catches a stride assumed a multiple of 16.
TEST(FrameConverter, YuyvToRgb) {
    auto converter = capture::FrameConverter::createStandalone();
    ASSERT_NE(converter, nullptr);
    for (int width : {8, 6}) {
        const int height = 2;
        std::vector<unsigned char> frame;
        for (int y = 0; y < height; ++y) {
            for (int pair = 0; pair < width / 2; ++pair) {
                if (y == 0) { // greys: Y0 U Y1 V with U = V = 128
                    frame.insert(frame.end(), {static_cast<unsigned char>(40 * pair + 20), 128,
                                               static_cast<unsigned char>(40 * pair + 40), 128});
                } else if (pair % 2 == 0) { // reddish: V high
                    frame.insert(frame.end(), {100, 128, 100, 240});
                } else { // bluish: U high
                    frame.insert(frame.end(), {100, 240, 100, 128});
                }
            }
        }
        QImage picture;
        ASSERT_EQ(ConvertWhole(*converter,
                               strided(V4L2_PIX_FMT_YUYV, width, height, width * 2, frame.size()),
                               frame.data(), frame.size(), picture),
                  0)
            << width;
        ASSERT_EQ(picture.size(), QSize(width, height));
        for (int x = 0; x < width; ++x) {
            const QColor grey = picture.pixelColor(x, 0);
            const int luma = x % 2 == 0 ? 40 * (x / 2) + 20 : 40 * (x / 2) + 40;
            const int expected = std::clamp((luma - 16) * 255 / 219, 0, 255);
            EXPECT_NEAR(grey.red(), expected, 2) << width << "," << x;
            EXPECT_EQ(grey.red(), grey.green());
            EXPECT_EQ(grey.green(), grey.blue());
        }
        const QColor red = picture.pixelColor(0, 1);
        EXPECT_GT(red.red(), red.green() + 100);
        EXPECT_GT(red.red(), red.blue() + 100);
        const QColor blue = picture.pixelColor(2, 1);
        EXPECT_GT(blue.blue(), blue.red() + 100);
        EXPECT_GT(blue.blue(), blue.green() + 100);
    }
}

// Catches an MJPEG frame decoded wrongly: the result must match Qt's own JPEG decoder of the
// same bytes; a truncated frame is reported, not shown.
TEST(FrameConverter, MjpegMatchesAnIndependentDecoder) {
    auto converter = capture::FrameConverter::createStandalone();
    ASSERT_NE(converter, nullptr);
    QImage source(64, 48, QImage::Format_RGB888);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x)
            source.setPixelColor(x, y, QColor(x * 4, y * 5, x < 32 ? 200 : 30));
    std::vector<unsigned char> jpeg = EncodeMjpeg(source, 95);
    QImage oracle = QImage::fromData(jpeg.data(), static_cast<int>(jpeg.size()), "JPEG")
                        .convertToFormat(QImage::Format_RGB888);
    ASSERT_FALSE(oracle.isNull());

    QImage picture;
    ASSERT_EQ(ConvertWhole(*converter, strided(V4L2_PIX_FMT_MJPEG, 64, 48, 0, jpeg.size()),
                           jpeg.data(), jpeg.size(), picture),
              0);
    ASSERT_EQ(picture.size(), oracle.size());
    int worst = 0;
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) {
            const QColor a = picture.pixelColor(x, y), b = oracle.pixelColor(x, y);
            worst = std::max({worst, std::abs(a.red() - b.red()), std::abs(a.green() - b.green()),
                              std::abs(a.blue() - b.blue())});
        }
    EXPECT_LE(worst, 6); // IDCT and upsampling differ slightly between decoders

    jpeg.resize(jpeg.size() / 3);
    EXPECT_NE(ConvertWhole(*converter, strided(V4L2_PIX_FMT_MJPEG, 64, 48, 0, jpeg.size()),
                           jpeg.data(), jpeg.size(), picture),
              0);
}

} // namespace
