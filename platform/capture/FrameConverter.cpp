// Turns one camera frame, in whatever pixel format the device delivers, into an RGB picture.
// SPDX-License-Identifier: MIT
#include "platform/capture/FrameConverter.h"

#include <QImage>
#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <jerror.h>
#include <jpeglib.h>
#include <libv4l-plugin.h>
#include <libv4lconvert.h>
#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/scale.h>
#include <linux/videodev2.h>
#include <map>
#include <mutex>

namespace capture {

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

namespace {

bool ensurePicture(QImage& picture, int width, int height) {
    if (picture.width() == width && picture.height() == height &&
        picture.format() == kPictureFormat) {
        return true;
    }
    picture = QImage(width, height, kPictureFormat);
    return !picture.isNull();
}

// Rows longer than this are no camera's: it keeps every offset and libyuv's int strides far
// from overflowing.
constexpr std::size_t kMaxStride = std::size_t{1} << 20;

// The row stride of a plane: the driver's bytesperline, or packed rows when it gives none.
// 0 when the driver's stride cannot hold a row.
std::size_t planeStride(std::uint32_t bytesPerLine, std::size_t packedLine) {
    const std::size_t stride = bytesPerLine ? bytesPerLine : packedLine;
    return stride < packedLine || stride > kMaxStride ? 0 : stride;
}

// Bytes a plane of height rows needs: every row but the last at full stride, the last packed.
std::size_t planeBytes(std::size_t stride, std::size_t packedLine, int height) {
    return stride * static_cast<std::size_t>(height - 1) + packedLine;
}

// libjpeg reports a fatal error by calling error_exit, which must not return: it jumps back
// into decodeJpeg. Warnings arrive through emit_message; those that mean picture data is
// missing mark the frame as damaged.
struct JpegErrors {
    jpeg_error_mgr manager;
    std::jmp_buf escape;
    bool dataMissing;
};

void jpegFail(j_common_ptr info) {
    std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->escape, 1);
}

void jpegMessage(j_common_ptr info, int level) {
    if (level >= 0) // trace messages
        return;
    auto* errors = reinterpret_cast<JpegErrors*>(info->err);
    switch (info->err->msg_code) {
    case JWRN_JPEG_EOF:    // the frame was cut short: libjpeg filled the rest with grey
    case JWRN_HIT_MARKER:  // an entropy-coded segment ended early
    case JWRN_MUST_RESYNC: // restart markers lost: blocks would land in the wrong place
        errors->dataMissing = true;
        break;
    default: // "extraneous bytes before marker" and the like: the picture is whole
        break;
    }
}

// Decodes one JPEG frame of width x height into rows of 0xffRRGGBB (libjpeg-turbo's BGRA:
// B, G, R, 255 in memory). Only plain C data lives in this function, so libjpeg's jump out of
// a failure skips no destructor. Chroma is upsampled smoothly, as libjpeg does by default.
int decodeJpeg(const unsigned char* data, std::size_t bytes, unsigned char* out, std::size_t stride,
               int width, int height) {
    jpeg_decompress_struct info;
    JpegErrors errors;
    std::memset(&info, 0, sizeof info);
    std::memset(&errors, 0, sizeof errors);
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = jpegFail;
    errors.manager.emit_message = jpegMessage;
    jpeg_create_decompress(&info);
    if (setjmp(errors.escape)) {
        jpeg_destroy_decompress(&info);
        return -EBADMSG;
    }
    jpeg_mem_src(&info, data, static_cast<unsigned long>(bytes));
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK ||
        info.image_width != static_cast<JDIMENSION>(width) ||
        info.image_height != static_cast<JDIMENSION>(height)) {
        jpeg_destroy_decompress(&info);
        return -EBADMSG;
    }
    info.out_color_space = JCS_EXT_BGRA;
    jpeg_start_decompress(&info);
    while (info.output_scanline < info.output_height && !errors.dataMissing) {
        JSAMPROW row = out + stride * info.output_scanline;
        jpeg_read_scanlines(&info, &row, 1);
    }
    if (errors.dataMissing)
        jpeg_abort_decompress(&info);
    else
        jpeg_finish_decompress(&info);
    const bool damaged = errors.dataMissing;
    jpeg_destroy_decompress(&info);
    return damaged ? -EBADMSG : 0;
}

} // namespace

namespace {

// Where the planes of a YUYV, UYVY, NV12 or YU12 frame lie, checked against the bytes it
// holds: libyuv trusts its arguments.
struct YuvLayout {
    int stride = 0;       // of the packed rows, or of the luma plane
    int chromaStride = 0; // of NV12's interleaved plane or of YU12's U and V planes
    const unsigned char* y = nullptr;
    const unsigned char* u = nullptr; // NV12: the interleaved U, V plane
    const unsigned char* v = nullptr;
    std::size_t bytes = 0; // bytes of the frame the planes span
};

// 0 and the layout for the four formats, -EBADMSG for such a frame that is too short or whose
// strides cannot hold a row, -ENOTSUP for every other format.
int yuvLayout(const v4l2_pix_format& format, const unsigned char* data, std::size_t bytesUsed,
              YuvLayout& layout) {
    const std::size_t w = format.width;
    const std::size_t h = format.height;
    const std::size_t chromaWidth = (w + 1) / 2;
    const std::size_t chromaHeight = (h + 1) / 2;
    switch (format.pixelformat) {
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_UYVY: {
        const std::size_t packed = chromaWidth * 4;
        const std::size_t stride = planeStride(format.bytesperline, packed);
        if (!stride)
            return -EBADMSG;
        layout.stride = static_cast<int>(stride);
        layout.y = data;
        layout.bytes = planeBytes(stride, packed, static_cast<int>(h));
        break;
    }
    case V4L2_PIX_FMT_NV12: {
        // One plane of luma, then one of interleaved U, V at half height, same stride.
        const std::size_t stride = planeStride(format.bytesperline, w);
        if (!stride || stride < chromaWidth * 2)
            return -EBADMSG;
        layout.stride = layout.chromaStride = static_cast<int>(stride);
        layout.y = data;
        layout.u = data + stride * h;
        layout.bytes =
            stride * h + planeBytes(stride, chromaWidth * 2, static_cast<int>(chromaHeight));
        break;
    }
    case V4L2_PIX_FMT_YUV420: {
        // Luma, then U and V at half width and height; the chroma stride is half the luma's.
        const std::size_t stride = planeStride(format.bytesperline, w);
        const std::size_t chromaStride = format.bytesperline ? stride / 2 : chromaWidth;
        if (!stride || chromaStride < chromaWidth)
            return -EBADMSG;
        layout.stride = static_cast<int>(stride);
        layout.chromaStride = static_cast<int>(chromaStride);
        layout.y = data;
        layout.u = data + stride * h;
        layout.v = layout.u + chromaStride * chromaHeight;
        layout.bytes = stride * h + chromaStride * chromaHeight +
                       planeBytes(chromaStride, chromaWidth, static_cast<int>(chromaHeight));
        break;
    }
    default:
        return -ENOTSUP;
    }
    return bytesUsed < layout.bytes ? -EBADMSG : 0;
}

bool validSize(const v4l2_pix_format& format) {
    return format.width > 0 && format.height > 0 && format.width <= 16384 && format.height <= 16384;
}

} // namespace

// YUV frames are read as BT.601 with the limited 16-235 luma range that cameras send. JPEG
// (full range by definition) is decoded by libjpeg-turbo straight into the picture: libyuv's
// own JPEG path was measured 8 % faster at 640x480 but upsamples chroma by repetition (up to
// 56 levels off libjpeg's output at a colour edge) and shows frames whose data ran out.
int FrameConverter::convert(const v4l2_pix_format& format, const unsigned char* data,
                            std::size_t bytesUsed, QImage& picture) {
    if (!validSize(format) || !data)
        return -EBADMSG;
    const int width = static_cast<int>(format.width);
    const int height = static_cast<int>(format.height);
    const std::size_t w = static_cast<std::size_t>(width);
    const auto prepare = [&] { return ensurePicture(picture, width, height) ? 0 : -ENOMEM; };
    const auto out = [&] { return picture.bits(); };
    const int outStride = static_cast<int>(w * 4);

    YuvLayout yuv;
    const int layout = yuvLayout(format, data, bytesUsed, yuv);
    if (layout == -EBADMSG)
        return layout;
    switch (format.pixelformat) {
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_UYVY: {
        if (int rc = prepare())
            return rc;
        const auto convertRows =
            format.pixelformat == V4L2_PIX_FMT_YUYV ? libyuv::YUY2ToARGB : libyuv::UYVYToARGB;
        return convertRows(yuv.y, yuv.stride, out(), outStride, width, height) == 0 ? 0 : -EBADMSG;
    }
    case V4L2_PIX_FMT_NV12: {
        if (int rc = prepare())
            return rc;
        return libyuv::NV12ToARGB(yuv.y, yuv.stride, yuv.u, yuv.chromaStride, out(), outStride,
                                  width, height) == 0
                   ? 0
                   : -EBADMSG;
    }
    case V4L2_PIX_FMT_YUV420: {
        if (int rc = prepare())
            return rc;
        return libyuv::I420ToARGB(yuv.y, yuv.stride, yuv.u, yuv.chromaStride, yuv.v,
                                  yuv.chromaStride, out(), outStride, width, height) == 0
                   ? 0
                   : -EBADMSG;
    }
    case V4L2_PIX_FMT_RGB24: {
        // R, G, B bytes in memory: what libyuv calls RAW.
        const std::size_t stride = planeStride(format.bytesperline, w * 3);
        if (!stride || bytesUsed < planeBytes(stride, w * 3, height))
            return -EBADMSG;
        if (int rc = prepare())
            return rc;
        return libyuv::RAWToARGB(data, static_cast<int>(stride), out(), outStride, width, height) ==
                       0
                   ? 0
                   : -EBADMSG;
    }
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG: {
        if (int rc = prepare())
            return rc;
        return decodeJpeg(data, bytesUsed, out(), w * 4, width, height);
    }
    default:
        return convertWithLibv4l(format, data, bytesUsed, picture);
    }
}

namespace {

// The largest size of frame's aspect within fit, or frame itself when it is no larger.
QSize fittedSize(QSize frame, QSize fit) {
    if (fit.isEmpty() || (frame.width() <= fit.width() && frame.height() <= fit.height()))
        return frame;
    return frame.scaled(fit, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
}

} // namespace

// The frame is brought to YU12 at full size (YUYV, UYVY and NV12 by a shuffle of bytes,
// YU12 as it is), its planes are scaled bilinearly (a solid colour stays exact: libyuv's box
// filter was tried and turns 128 into 127 at some ratios) and
// only the scaled planes are converted to RGB: on a 640x480 frame shown at 352x264 that is
// under a third of the pixels of the colour conversion, and no RGB scaling at all.
int FrameConverter::convertToFit(const v4l2_pix_format& format, const unsigned char* data,
                                 std::size_t bytesUsed, QSize fit, QImage& picture) {
    if (!validSize(format) || !data)
        return -EBADMSG;
    const QSize frame(static_cast<int>(format.width), static_cast<int>(format.height));
    const QSize shown = fittedSize(frame, fit);
    YuvLayout yuv;
    const int layout = yuvLayout(format, data, bytesUsed, yuv);
    if (shown == frame || layout == -ENOTSUP) {
        // A failed frame leaves the last good one kept, as the window keeps its picture.
        const int rc = convert(format, data, bytesUsed, picture);
        if (rc == 0)
            hasKept_ = false;
        return rc;
    }
    if (layout)
        return layout;

    const int width = frame.width();
    const int height = frame.height();
    const int chromaWidth = (width + 1) / 2;
    const int chromaHeight = (height + 1) / 2;
    const unsigned char* y = yuv.y;
    const unsigned char* u = yuv.u;
    const unsigned char* v = yuv.v;
    int stride = yuv.stride;
    int chromaStride = yuv.chromaStride;
    if (format.pixelformat != V4L2_PIX_FMT_YUV420) {
        const std::size_t lumaBytes = static_cast<std::size_t>(width) * height;
        const std::size_t chromaBytes = static_cast<std::size_t>(chromaWidth) * chromaHeight;
        planes_.resize(lumaBytes + 2 * chromaBytes);
        unsigned char* py = planes_.data();
        unsigned char* pu = py + lumaBytes;
        unsigned char* pv = pu + chromaBytes;
        int rc = 0;
        switch (format.pixelformat) {
        case V4L2_PIX_FMT_YUYV:
            rc = libyuv::YUY2ToI420(yuv.y, yuv.stride, py, width, pu, chromaWidth, pv, chromaWidth,
                                    width, height);
            break;
        case V4L2_PIX_FMT_UYVY:
            rc = libyuv::UYVYToI420(yuv.y, yuv.stride, py, width, pu, chromaWidth, pv, chromaWidth,
                                    width, height);
            break;
        default: // NV12
            rc = libyuv::NV12ToI420(yuv.y, yuv.stride, yuv.u, yuv.chromaStride, py, width, pu,
                                    chromaWidth, pv, chromaWidth, width, height);
            break;
        }
        if (rc)
            return -EBADMSG;
        y = py;
        u = pu;
        v = pv;
        stride = width;
        chromaStride = chromaWidth;
    }

    const int outWidth = shown.width();
    const int outHeight = shown.height();
    const int outChromaWidth = (outWidth + 1) / 2;
    const std::size_t outLuma = static_cast<std::size_t>(outWidth) * outHeight;
    const std::size_t outChroma = static_cast<std::size_t>(outChromaWidth) * ((outHeight + 1) / 2);
    scaled_.resize(outLuma + 2 * outChroma);
    unsigned char* sy = scaled_.data();
    unsigned char* su = sy + outLuma;
    unsigned char* sv = su + outChroma;
    if (libyuv::I420Scale(y, stride, u, chromaStride, v, chromaStride, width, height, sy, outWidth,
                          su, outChromaWidth, sv, outChromaWidth, outWidth, outHeight,
                          libyuv::kFilterBilinear) != 0)
        return -EBADMSG;
    if (!ensurePicture(picture, outWidth, outHeight))
        return -ENOMEM;
    if (libyuv::I420ToARGB(sy, outWidth, su, outChromaWidth, sv, outChromaWidth, picture.bits(),
                           outWidth * 4, outWidth, outHeight) != 0)
        return -EBADMSG;

    // The frame's own bytes, for a picture at full size when one is asked for. Only a frame
    // that was shown is kept: after a damaged one the last good frame stays.
    kept_.assign(data, data + yuv.bytes);
    keptFormat_ = format;
    hasKept_ = true;
    return 0;
}

int FrameConverter::convertKept(QImage& picture) {
    if (!hasKept_)
        return -ENODATA;
    return convert(keptFormat_, kept_.data(), kept_.size(), picture);
}

namespace {

// Bits per pixel of the uncompressed formats libv4lconvert converts, 0 for the rest. It reads
// these without checking the frame's length, so a short one is refused before it gets there
// (compressed formats it decodes with their own bounds checks).
int rawBitsPerPixel(std::uint32_t fourcc) {
    switch (fourcc) {
    case V4L2_PIX_FMT_GREY:
    case V4L2_PIX_FMT_SBGGR8:
    case V4L2_PIX_FMT_SGBRG8:
    case V4L2_PIX_FMT_SGRBG8:
    case V4L2_PIX_FMT_SRGGB8:
        return 8;
    case V4L2_PIX_FMT_YVU420:
    case V4L2_PIX_FMT_NV21:
    case V4L2_PIX_FMT_HM12:
        return 12;
    case V4L2_PIX_FMT_YVYU:
    case V4L2_PIX_FMT_VYUY:
    case V4L2_PIX_FMT_NV16:
    case V4L2_PIX_FMT_NV61:
    case V4L2_PIX_FMT_YUV422P:
    case V4L2_PIX_FMT_RGB565:
    case V4L2_PIX_FMT_Y16:
        return 16;
    case V4L2_PIX_FMT_BGR24:
        return 24;
    case V4L2_PIX_FMT_RGB32:
    case V4L2_PIX_FMT_BGR32:
        return 32;
    default:
        return 0;
    }
}

} // namespace

int FrameConverter::convertWithLibv4l(const v4l2_pix_format& format, const unsigned char* data,
                                      std::size_t bytesUsed, QImage& picture) {
    const int width = static_cast<int>(format.width);
    const int height = static_cast<int>(format.height);
    const std::size_t packedLine = static_cast<std::size_t>(width) * 3;
    if (const int bits = rawBitsPerPixel(format.pixelformat)) {
        const std::size_t packed =
            static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * bits / 8;
        if (bytesUsed < std::max<std::size_t>(packed, format.sizeimage))
            return -EBADMSG;
    }

    v4l2_format source = {};
    source.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    source.fmt.pix = format;
    v4l2_format target = {};
    target.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    target.fmt.pix.width = format.width;
    target.fmt.pix.height = format.height;
    target.fmt.pix.pixelformat = V4L2_PIX_FMT_RGB24;
    target.fmt.pix.field = V4L2_FIELD_NONE;
    target.fmt.pix.bytesperline = static_cast<std::uint32_t>(packedLine);
    target.fmt.pix.sizeimage = static_cast<std::uint32_t>(packedLine * height);

    if (!ensurePicture(picture, width, height))
        return -ENOMEM;
    // libv4lconvert writes no 32-bit RGB: its packed RGB24 rows go through a buffer kept
    // from frame to frame, then libyuv widens them into the picture.
    scratch_.resize(packedLine * height);
    // libv4lconvert takes its source as non-const but only reads it.
    const int written = v4lconvert_convert(
        data_, &source, &target, const_cast<unsigned char*>(data), static_cast<int>(bytesUsed),
        scratch_.data(), static_cast<int>(target.fmt.pix.sizeimage));
    if (written < static_cast<int>(target.fmt.pix.sizeimage))
        return -EBADMSG;
    return libyuv::RAWToARGB(scratch_.data(), static_cast<int>(packedLine), picture.bits(),
                             width * 4, width, height) == 0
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

bool FrameConverter::canShow(const v4l2_pix_format& format) {
    switch (format.pixelformat) {
    case V4L2_PIX_FMT_RGB24:
        return true; // copied row by row, no conversion needed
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
    const auto [it, inserted] = known.try_emplace(format.pixelformat, false);
    if (inserted)
        it->second = libv4lconvertConverts(format.pixelformat);
    return it->second;
}

} // namespace capture
