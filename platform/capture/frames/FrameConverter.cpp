// Turns one camera frame, in whatever pixel format the device delivers, into rows of 0xffRRGGBB.
// SPDX-License-Identifier: MIT
#include "platform/capture/frames/FrameConverter.h"

#include "platform/capture/frames/JpegDecoder.h"

#include <QImage>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <libv4l-plugin.h>
#include <libv4lconvert.h>
#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>
#include <linux/videodev2.h>
#include <map>
#include <mutex>
#include <utility>

namespace capture {

namespace {

// Asks for a row's cache lines ahead of its use.
void PrefetchRow(const unsigned char* row, int bytes) {
    for (int at = 0; at < bytes; at += 64)
        __builtin_prefetch(row + at);
}

} // namespace

std::unique_ptr<FrameConverter> FrameConverter::create(int fd) {
    v4lconvert_data* data = v4lconvert_create(fd);
    if (!data)
        return nullptr;
    return std::unique_ptr<FrameConverter>(new FrameConverter(data));
}

namespace {

// libv4lconvert asks its device what it is before it converts anything; a standalone
// converter answers that it is a plain capture device with no formats of its own.
int standaloneIoctl(void*, int, unsigned long request, void* arg) {
    if (request == VIDIOC_QUERYCAP) {
        auto* caps = static_cast<v4l2_capability*>(arg);
        *caps = {};
        std::memcpy(caps->driver, "standalone", sizeof "standalone");
        caps->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
        caps->capabilities = caps->device_caps | V4L2_CAP_DEVICE_CAPS;
        return 0;
    }
    errno = request == VIDIOC_ENUM_FMT ? EINVAL : ENOTTY;
    return -1;
}

} // namespace

std::unique_ptr<FrameConverter> FrameConverter::createStandalone() {
    static const libv4l_dev_ops ops = [] {
        libv4l_dev_ops o = {};
        o.ioctl = standaloneIoctl;
        return o;
    }();
    v4lconvert_data* data = v4lconvert_create_with_dev_ops(-1, nullptr, &ops);
    if (!data)
        return nullptr;
    return std::unique_ptr<FrameConverter>(new FrameConverter(data));
}

FrameConverter::~FrameConverter() {
    v4lconvert_destroy(data_);
}

bool FrameConverter::scalesBeforeConverting(std::uint32_t fourcc) {
    return YuvSamplingOf(fourcc).has_value() || fourcc == V4L2_PIX_FMT_RGB24 ||
           fourcc == V4L2_PIX_FMT_BGR24;
}

// YUV frames are read as BT.601 with the limited 16-235 luma range that cameras send, every
// order of them by libyuv, so one scene gives one picture whatever the camera's format. JPEG
// (full range by definition) is decoded by libjpeg-turbo straight into the picture: libyuv's
// own JPEG path was measured 8 % faster at 640x480 but upsamples chroma by repetition (up to
// 56 levels off libjpeg's output at a colour edge) and shows frames whose data ran out.
int FrameConverter::convert(const RawFrame& frame, QImage& picture) {
    const FrameLayout& format = frame.layout;
    if (!frame.data)
        return -EBADMSG;
    if (picture.isNull() || picture.depth() != 32)
        return -EINVAL;
    // The planes as the layout table has them, checked against the bytes the frame holds:
    // libyuv and libv4lconvert trust their arguments.
    const auto layout = LayoutOf(format);
    if (HasPixelLayout(format.fourcc) && (!layout || frame.bytesUsed < layout->bytes))
        return -EBADMSG;
    if (format.width == 0 || format.height == 0 || format.width > 16384 || format.height > 16384)
        return -EBADMSG;
    const int width = static_cast<int>(format.width);
    const int height = static_cast<int>(format.height);
    if (IsCompressedFormat(format.fourcc)) {
        // Decoded at the picture's size: the frame's own, or an eighth-scale of it.
        int eighths = 1;
        while (eighths <= 8 && (JpegScaledLength(width, eighths) != picture.width() ||
                                JpegScaledLength(height, eighths) != picture.height()))
            ++eighths;
        if (eighths > 8)
            return -EINVAL;
        return DecodeJpeg(frame.data, frame.bytesUsed, picture.bits(),
                          static_cast<std::size_t>(picture.bytesPerLine()), width, height, eighths);
    }
    const auto sampling = YuvSamplingOf(format.fourcc);
    if (picture.width() != width || picture.height() != height) {
        if (!layout || !scalesBeforeConverting(format.fourcc) || picture.width() > width ||
            picture.height() > height)
            return -EINVAL;
        if (!sampling)
            return scaleRgb24(frame, *layout, picture);
        return scaleYuv(frame, *layout, *sampling, picture);
    }
    unsigned char* out = picture.bits();
    const int outStride = static_cast<int>(picture.bytesPerLine());
    const auto plane = [&](std::size_t p) { return frame.data + layout->plane[p].offset; };
    const auto stride = [&](std::size_t p) { return static_cast<int>(layout->plane[p].stride); };
    int rc = 0;
    // The orders libyuv converts in one pass; the other YUV orders are brought to planes first.
    switch (format.fourcc) {
    case V4L2_PIX_FMT_YUYV:
        rc = libyuv::YUY2ToARGB(plane(0), stride(0), out, outStride, width, height);
        break;
    case V4L2_PIX_FMT_UYVY:
        rc = libyuv::UYVYToARGB(plane(0), stride(0), out, outStride, width, height);
        break;
    case V4L2_PIX_FMT_NV12:
        rc = libyuv::NV12ToARGB(plane(0), stride(0), plane(1), stride(1), out, outStride, width,
                                height);
        break;
    case V4L2_PIX_FMT_NV21:
        rc = libyuv::NV21ToARGB(plane(0), stride(0), plane(1), stride(1), out, outStride, width,
                                height);
        break;
    case V4L2_PIX_FMT_RGB24: // R, G, B bytes in memory: what libyuv calls RAW
        rc = libyuv::RAWToARGB(plane(0), stride(0), out, outStride, width, height);
        break;
    case V4L2_PIX_FMT_BGR24: // B, G, R bytes in memory: what libyuv calls RGB24
        rc = libyuv::RGB24ToARGB(plane(0), stride(0), out, outStride, width, height);
        break;
    default:
        if (sampling)
            return convertYuv(frame, *layout, *sampling, picture);
        return convertWithLibv4l(frame, picture);
    }
    return rc == 0 ? 0 : -EBADMSG;
}

// A YUV frame at its own chroma sampling into the picture. At the frame's size: planar frames
// read where they lie (U and V swapped for YV12 and the other V-first orders), the chroma of
// semi-planar ones split into planes and packed ones unpacked (a lossless repacking to planar
// 4:2:2), then libyuv's converter for that sampling. Smaller (and for 4:1:1 and 4:1:0, which
// libyuv has no converter for), each plane is scaled bilinearly to the picture's 4:2:0 planes
// and only the scaled planes are converted to RGB: see scaleYuv. A solid colour stays exact;
// libyuv's box filter turns 128 into 127 at some ratios (2 levels off for 4:2:2 chroma from
// 1280x720) and is slower; libyuv's point sampling of 4:2:2 chroma (480 rows to 132 from
// 640x480) was no faster than the plane scaler's bilinear filter and steps the colour along a
// slanted edge (bench_capture's yuyvScaledPath).
int FrameConverter::convertYuv(const RawFrame& frame, const PixelLayout& layout,
                               const YuvSampling& sampling, QImage& picture) {
    const int width = static_cast<int>(frame.layout.width);
    const int height = static_cast<int>(frame.layout.height);
    const int outWidth = picture.width();
    const int outHeight = picture.height();
    if (outWidth != width || outHeight != height)
        return scaleYuv(frame, layout, sampling, picture);
    const int divX = static_cast<int>(sampling.divX), divY = static_cast<int>(sampling.divY);
    const int chromaWidth = (width + divX - 1) / divX;
    const int chromaHeight = (height + divY - 1) / divY;
    const unsigned char* y = frame.data;
    const unsigned char* u = frame.data + layout.plane[1].offset;
    const unsigned char* v = frame.data + layout.plane[2].offset;
    int lumaStride = static_cast<int>(layout.plane[0].stride);
    int chromaStride = static_cast<int>(layout.plane[1].stride);
    if (layout.planes < 3) {
        const std::size_t lumaBytes =
            layout.planes == 1 ? static_cast<std::size_t>(width) * height : 0;
        const std::size_t chromaBytes = static_cast<std::size_t>(chromaWidth) * chromaHeight;
        planes_.resize(lumaBytes + 2 * chromaBytes);
        unsigned char* py = planes_.data();
        unsigned char* pu = py + lumaBytes;
        unsigned char* pv = pu + chromaBytes;
        // Written in the frame's own order, read back U first.
        unsigned char* first = sampling.order.vFirst ? pv : pu;
        unsigned char* second = sampling.order.vFirst ? pu : pv;
        if (layout.planes == 2) {
            libyuv::SplitUVPlane(u, chromaStride, first, chromaWidth, second, chromaWidth,
                                 chromaWidth, chromaHeight);
        } else {
            const auto unpack = sampling.order.lumaFirst ? libyuv::YUY2ToI422 : libyuv::UYVYToI422;
            if (unpack(y, lumaStride, py, width, first, chromaWidth, second, chromaWidth, width,
                       height) != 0)
                return -EBADMSG;
            y = py;
            lumaStride = width;
        }
        u = pu;
        v = pv;
        chromaStride = chromaWidth;
    } else if (sampling.order.vFirst) {
        std::swap(u, v);
    }

    unsigned char* out = picture.bits();
    const int outStride = static_cast<int>(picture.bytesPerLine());
    int rc = 1;
    if (divX == 2 && divY == 2)
        rc = libyuv::I420ToARGB(y, lumaStride, u, chromaStride, v, chromaStride, out, outStride,
                                width, height);
    else if (divX == 2 && divY == 1)
        rc = libyuv::I422ToARGB(y, lumaStride, u, chromaStride, v, chromaStride, out, outStride,
                                width, height);
    else if (divX == 1 && divY == 1)
        rc = libyuv::I444ToARGB(y, lumaStride, u, chromaStride, v, chromaStride, out, outStride,
                                width, height);
    if (rc == 0)
        return 0;
    if (rc != 1)
        return -EBADMSG;
    // 4:1:1 and 4:1:0: the chroma scaled to 4:2:0, the luma read where it lies.
    const int outChromaWidth = (width + 1) / 2;
    const int outChromaHeight = (height + 1) / 2;
    const std::size_t outChroma = static_cast<std::size_t>(outChromaWidth) * outChromaHeight;
    scaled_.resize(2 * outChroma);
    unsigned char* su = scaled_.data();
    unsigned char* sv = su + outChroma;
    scalers_[1].scale(u, chromaStride, chromaWidth, chromaHeight, su, outChromaWidth,
                      outChromaWidth, outChromaHeight);
    scalers_[2].scale(v, chromaStride, chromaWidth, chromaHeight, sv, outChromaWidth,
                      outChromaWidth, outChromaHeight);
    return libyuv::I420ToARGB(y, lumaStride, su, outChromaWidth, sv, outChromaWidth, out, outStride,
                              width, height) == 0
               ? 0
               : -EBADMSG;
}

// A YUV frame shown smaller: each plane scaled to the picture's 4:2:0 planes straight from the
// frame, reading only the rows the bilinear filter samples. Chroma that has a row for every luma
// row (4:2:2, 4:4:4, 4:1:1) is sampled at the luma rows' heights, and each picture chroma row is
// the average of the two luma rows it covers (the last row alone at an odd height), as 4:2:2 is
// brought to 4:2:0: packed 4:2:2 then needs one blended pair of rows for both its luma and its
// chroma, which are unpacked together, and reads no row for its chroma alone. Planes that lie
// interleaved (packed 4:2:2's luma and chroma, a semi-planar frame's chroma) have each sampled
// pair of rows blended with the samples they lie among, then split: blending is per byte, so the
// picture is that of the same samples laid out in planes, bit for bit.
int FrameConverter::scaleYuv(const RawFrame& frame, const PixelLayout& layout,
                             const YuvSampling& sampling, QImage& picture) {
    const int width = static_cast<int>(frame.layout.width);
    const int height = static_cast<int>(frame.layout.height);
    const int outWidth = picture.width();
    const int outHeight = picture.height();
    const int divX = static_cast<int>(sampling.divX), divY = static_cast<int>(sampling.divY);
    const int chromaWidth = (width + divX - 1) / divX;
    const int chromaHeight = (height + divY - 1) / divY;
    const int outChromaWidth = (outWidth + 1) / 2;
    const int outChromaHeight = (outHeight + 1) / 2;
    const std::size_t outLuma = static_cast<std::size_t>(outWidth) * outHeight;
    const std::size_t outChroma = static_cast<std::size_t>(outChromaWidth) * outChromaHeight;
    scaled_.resize(outLuma + 2 * outChroma);
    unsigned char* sy = scaled_.data();
    // Written in the frame's own order, read back U first.
    unsigned char* su = sy + outLuma;
    unsigned char* sv = su + outChroma;
    unsigned char* first = sampling.order.vFirst ? sv : su;
    unsigned char* second = sampling.order.vFirst ? su : sv;
    const unsigned char* base = frame.data;
    const auto rowOf = [&](std::size_t p, int row) {
        return base + layout.plane[p].offset +
               static_cast<std::size_t>(row) * layout.plane[p].stride;
    };
    const auto blendPlaneRow = [&](std::size_t p, const RowBlend& b, unsigned char* out,
                                   int bytes) {
        BlendRows(rowOf(p, b.upper), rowOf(p, b.lower), out, bytes, b.fraction);
    };
    // Chroma sampled at the luma rows: the picture's chroma row cr from luma rows 2cr and
    // 2cr + 1 (rows: 1 or 2 of them), two blends of the plane averaged into out.
    const auto chromaAtLumaRows = [&](std::size_t p, const RowBlend* pair, int rows,
                                      unsigned char* spare, unsigned char* out, int bytes) {
        if (rows == 1) {
            blendPlaneRow(p, pair[0], out, bytes);
            return;
        }
        blendPlaneRow(p, pair[0], spare, bytes);
        blendPlaneRow(p, pair[1], spare + bytes, bytes);
        BlendRows(spare, spare + bytes, out, bytes, 128);
    };

    if (layout.planes == 1) {
        // Packed 4:2:2: each pair of picture rows is two blended frame rows, unpacked at once to
        // the two luma rows and their averaged chroma.
        const int rowBytes = static_cast<int>(layout.plane[0].line);
        const int lumaStride = width + PlaneScaler::kRowRoom;
        blended_.assign(
            2 * static_cast<std::size_t>(rowBytes) + 2 * static_cast<std::size_t>(lumaStride), 0);
        unsigned char* blended = blended_.data();
        unsigned char* lumaPair = blended + 2 * static_cast<std::size_t>(rowBytes);
        const auto unpack = sampling.order.lumaFirst ? libyuv::YUY2ToI420 : libyuv::UYVYToI420;
        PlaneScaler& luma = scalers_[0];
        PlaneScaler& a = scalers_[1];
        PlaneScaler& c = scalers_[2];
        luma.prepareRows(width, outWidth);
        a.prepareRows(chromaWidth, outChromaWidth);
        c.prepareRows(chromaWidth, outChromaWidth);
        RowSteps lumaRows(height, outHeight);
        // A camera's frame comes from memory, not the cache, and reading it is most of the cost:
        // the next rows are fetched while these are filtered.
        RowBlend next = lumaRows.next();
        const auto fetch = [&](const RowBlend& b) {
            PrefetchRow(rowOf(0, b.upper), rowBytes);
            PrefetchRow(rowOf(0, b.lower), rowBytes);
        };
        fetch(next);
        for (int r = 0; r < outHeight; r += 2) {
            const int rows = std::min(2, outHeight - r);
            for (int k = 0; k < rows; ++k) {
                const RowBlend b = next;
                if (r + k + 1 < outHeight) {
                    next = lumaRows.next();
                    fetch(next);
                }
                blendPlaneRow(0, b, blended + static_cast<std::size_t>(k) * rowBytes, rowBytes);
            }
            if (unpack(blended, rowBytes, lumaPair, lumaStride, a.row(), chromaWidth, c.row(),
                       chromaWidth, width, rows) != 0)
                return -EBADMSG;
            for (int k = 0; k < rows; ++k)
                luma.filterRow(lumaPair + static_cast<std::size_t>(k) * lumaStride,
                               sy + static_cast<std::size_t>(r + k) * outWidth);
            a.filterRow(first + static_cast<std::size_t>(r / 2) * outChromaWidth);
            c.filterRow(second + static_cast<std::size_t>(r / 2) * outChromaWidth);
        }
    } else {
        scalers_[0].scale(rowOf(0, 0), static_cast<int>(layout.plane[0].stride), width, height, sy,
                          outWidth, outWidth, outHeight);
        // The chroma planes' rows, in the picture's chroma rows' turn: their own heights for
        // 4:2:0, the luma rows' in pairs where the chroma has every row.
        const bool everyRow = divY == 1;
        RowSteps chromaRows(chromaHeight, everyRow ? outHeight : outChromaHeight);
        const auto nextPair = [&](int cr, RowBlend* pair) {
            const int rows = everyRow ? std::min(2, outHeight - 2 * cr) : 1;
            for (int k = 0; k < rows; ++k)
                pair[k] = chromaRows.next();
            return rows;
        };
        if (layout.planes == 2 || everyRow) {
            // Semi-planar chroma: pairs of U and V (V and U), split after blending. Planar: the
            // planes in the frame's order, the first chroma plane V for V-first orders.
            const bool split = layout.planes == 2;
            const int rowBytes = split ? static_cast<int>(layout.plane[1].line) : chromaWidth;
            blended_.resize(3 * static_cast<std::size_t>(rowBytes));
            unsigned char* blended = blended_.data();
            PlaneScaler& a = scalers_[1];
            PlaneScaler& c = scalers_[2];
            a.prepareRows(chromaWidth, outChromaWidth);
            c.prepareRows(chromaWidth, outChromaWidth);
            for (int cr = 0; cr < outChromaHeight; ++cr) {
                RowBlend pair[2];
                const int rows = nextPair(cr, pair);
                if (split) {
                    chromaAtLumaRows(1, pair, rows, blended + rowBytes, blended, rowBytes);
                    libyuv::SplitUVPlane(blended, rowBytes, a.row(), chromaWidth, c.row(),
                                         chromaWidth, chromaWidth, 1);
                } else {
                    chromaAtLumaRows(1, pair, rows, blended, a.row(), chromaWidth);
                    chromaAtLumaRows(2, pair, rows, blended, c.row(), chromaWidth);
                }
                a.filterRow(first + static_cast<std::size_t>(cr) * outChromaWidth);
                c.filterRow(second + static_cast<std::size_t>(cr) * outChromaWidth);
            }
        } else {
            const int chromaStride = static_cast<int>(layout.plane[1].stride);
            scalers_[1].scale(rowOf(1, 0), chromaStride, chromaWidth, chromaHeight, first,
                              outChromaWidth, outChromaWidth, outChromaHeight);
            scalers_[2].scale(rowOf(2, 0), static_cast<int>(layout.plane[2].stride), chromaWidth,
                              chromaHeight, second, outChromaWidth, outChromaWidth,
                              outChromaHeight);
        }
    }
    if (libyuv::I420ToARGB(sy, outWidth, su, outChromaWidth, sv, outChromaWidth, picture.bits(),
                           static_cast<int>(picture.bytesPerLine()), outWidth, outHeight) != 0)
        return -EBADMSG;
    return 0;
}

// 24-bit RGB (R, G, B bytes) or BGR shown smaller: scaled before it is widened, as YUV frames
// are. Each sampled pair of rows is blended, then its three channels filtered across together
// straight into the picture's row.
int FrameConverter::scaleRgb24(const RawFrame& frame, const PixelLayout& layout, QImage& picture) {
    const int width = static_cast<int>(frame.layout.width);
    const int height = static_cast<int>(frame.layout.height);
    const int outWidth = picture.width();
    const int outHeight = picture.height();
    const int rowBytes = static_cast<int>(layout.plane[0].line);
    const std::size_t stride = layout.plane[0].stride;
    PlaneScaler& scaler = scalers_[0];
    scaler.prepareRgbRows(width, outWidth);
    const bool bgr = frame.layout.fourcc == V4L2_PIX_FMT_BGR24;
    RowSteps rows(height, outHeight);
    for (int r = 0; r < outHeight; ++r) {
        const RowBlend b = rows.next();
        BlendRows(frame.data + static_cast<std::size_t>(b.upper) * stride,
                  frame.data + static_cast<std::size_t>(b.lower) * stride, scaler.rgbRow(),
                  rowBytes, b.fraction);
        scaler.filterRgbRow(picture.scanLine(r), bgr);
    }
    return 0;
}

// libv4lconvert reads uncompressed frames without checking their length: convert checked them
// against the layout table first (compressed formats it decodes with their own bounds checks).
int FrameConverter::convertWithLibv4l(const RawFrame& frame, QImage& picture) {
    const FrameLayout& format = frame.layout;
    const int width = static_cast<int>(format.width);
    const int height = static_cast<int>(format.height);
    const std::size_t packedLine = static_cast<std::size_t>(width) * 3;
    const auto layout = LayoutOf(format);

    v4l2_format source = {};
    source.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    source.fmt.pix.width = format.width;
    source.fmt.pix.height = format.height;
    source.fmt.pix.pixelformat = format.fourcc;
    source.fmt.pix.field = V4L2_FIELD_NONE;
    // The packed stride where the driver gave none: libv4lconvert takes 0 literally.
    source.fmt.pix.bytesperline =
        static_cast<std::uint32_t>(layout ? layout->plane[0].stride : format.bytesPerLine);
    const std::size_t bytes = std::min<std::size_t>(frame.bytesUsed, INT_MAX);
    source.fmt.pix.sizeimage = static_cast<std::uint32_t>(layout ? layout->bytes : bytes);
    v4l2_format target = {};
    target.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    target.fmt.pix.width = format.width;
    target.fmt.pix.height = format.height;
    target.fmt.pix.pixelformat = V4L2_PIX_FMT_RGB24;
    target.fmt.pix.field = V4L2_FIELD_NONE;
    target.fmt.pix.bytesperline = static_cast<std::uint32_t>(packedLine);
    target.fmt.pix.sizeimage = static_cast<std::uint32_t>(packedLine * height);

    // libv4lconvert writes no 32-bit RGB: its packed RGB24 rows go through a buffer kept
    // from frame to frame, then libyuv widens them into the picture.
    scratch_.resize(packedLine * height);
    // libv4lconvert takes its source as non-const but only reads it.
    const int written = v4lconvert_convert(
        data_, &source, &target, const_cast<unsigned char*>(frame.data), static_cast<int>(bytes),
        scratch_.data(), static_cast<int>(target.fmt.pix.sizeimage));
    if (written < static_cast<int>(target.fmt.pix.sizeimage))
        return -EBADMSG;
    return libyuv::RAWToARGB(scratch_.data(), static_cast<int>(packedLine), picture.bits(),
                             static_cast<int>(picture.bytesPerLine()), width, height) == 0
               ? 0
               : -EBADMSG;
}

namespace {

// A device that offers only the fourcc at priv: libv4lconvert, asked for RGB24 from it,
// picks that fourcc as its source when it has a conversion from it.
int singleFormatIoctl(void* priv, int, unsigned long request, void* arg) {
    const std::uint32_t fourcc = *static_cast<const std::uint32_t*>(priv);
    switch (request) {
    case VIDIOC_QUERYCAP:
        return standaloneIoctl(priv, -1, request, arg);
    case VIDIOC_ENUM_FMT: {
        auto* desc = static_cast<v4l2_fmtdesc*>(arg);
        if (desc->index != 0 || desc->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) {
            errno = EINVAL;
            return -1;
        }
        desc->pixelformat = fourcc;
        desc->flags = 0;
        return 0;
    }
    case VIDIOC_TRY_FMT:
        static_cast<v4l2_format*>(arg)->fmt.pix.pixelformat = fourcc;
        return 0;
    default:
        errno = ENOTTY;
        return -1;
    }
}

// Whether libv4lconvert has a conversion from fourcc to RGB24, by its own table: no frame is
// converted (a blank frame of some formats crashes its decoders).
bool libv4lconvertConverts(std::uint32_t fourcc) {
    static const libv4l_dev_ops ops = [] {
        libv4l_dev_ops o = {};
        o.ioctl = singleFormatIoctl;
        return o;
    }();
    v4lconvert_data* data = v4lconvert_create_with_dev_ops(-1, &fourcc, &ops);
    if (!data)
        return false;
    v4l2_format wanted = {};
    wanted.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    wanted.fmt.pix.width = 64;
    wanted.fmt.pix.height = 48;
    wanted.fmt.pix.pixelformat = V4L2_PIX_FMT_RGB24;
    wanted.fmt.pix.field = V4L2_FIELD_NONE;
    v4l2_format source = {};
    const bool converts = v4lconvert_try_format(data, &wanted, &source) == 0 &&
                          wanted.fmt.pix.pixelformat == V4L2_PIX_FMT_RGB24 &&
                          source.fmt.pix.pixelformat == fourcc;
    v4lconvert_destroy(data);
    return converts;
}

} // namespace

bool FrameConverter::canShow(std::uint32_t fourcc) {
    if (YuvSamplingOf(fourcc))
        return true; // converted by libyuv
    switch (fourcc) {
    case V4L2_PIX_FMT_RGB24:
    case V4L2_PIX_FMT_BGR24:
        return true; // widened to the picture by libyuv
    case V4L2_PIX_FMT_HSV24:
    case V4L2_PIX_FMT_HSV32:
        // libv4lconvert reads the hue in one encoding, a device may send the other; no camera
        // sends HSV, so it is left out rather than shown in the wrong colours.
        return false;
    default:
        break;
    }
    // Asked once per fourcc (the dialog lists every format each time it opens); from the
    // user-interface thread of the V4L2 driver and of any other driver alike.
    static std::mutex mutex;
    static std::map<std::uint32_t, bool> known;
    const std::lock_guard lock(mutex);
    const auto [it, inserted] = known.try_emplace(fourcc, false);
    if (inserted)
        it->second = libv4lconvertConverts(fourcc);
    return it->second;
}

} // namespace capture
