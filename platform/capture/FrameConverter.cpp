// Turns one camera frame, in whatever pixel format the device delivers, into an RGB picture.
// SPDX-License-Identifier: MIT
#include "platform/capture/FrameConverter.h"

#include <QImage>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <libv4l-plugin.h>
#include <libv4lconvert.h>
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
        picture.format() == QImage::Format_RGB888) {
        return true;
    }
    picture = QImage(width, height, QImage::Format_RGB888);
    return !picture.isNull();
}

} // namespace

int FrameConverter::convert(const v4l2_pix_format& format, const unsigned char* data,
                            std::size_t bytesUsed, QImage& picture) {
    const int width = static_cast<int>(format.width);
    const int height = static_cast<int>(format.height);
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384 || !data)
        return -EBADMSG;
    const std::size_t packedLine = static_cast<std::size_t>(width) * 3;

    if (format.pixelformat == V4L2_PIX_FMT_RGB24) {
        const std::size_t stride = format.bytesperline ? format.bytesperline : packedLine;
        if (stride < packedLine || bytesUsed < stride * (height - 1) + packedLine)
            return -EBADMSG;
        if (!ensurePicture(picture, width, height))
            return -ENOMEM;
        for (int y = 0; y < height; ++y)
            std::memcpy(picture.scanLine(y), data + stride * y, packedLine);
        return 0;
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
    // QImage pads RGB888 rows to 4 bytes; libv4lconvert writes packed rows. Convert in place
    // when the two agree (any width divisible by 4), else through a scratch buffer.
    const bool direct = static_cast<std::size_t>(picture.bytesPerLine()) == packedLine;
    unsigned char* out = nullptr;
    if (direct) {
        out = picture.bits();
    } else {
        scratch_.resize(packedLine * height);
        out = scratch_.data();
    }
    // libv4lconvert takes its source as non-const but only reads it.
    const int written = v4lconvert_convert(
        data_, &source, &target, const_cast<unsigned char*>(data), static_cast<int>(bytesUsed), out,
        static_cast<int>(target.fmt.pix.sizeimage));
    if (written < static_cast<int>(target.fmt.pix.sizeimage))
        return -EBADMSG;
    if (!direct) {
        for (int y = 0; y < height; ++y)
            std::memcpy(picture.scanLine(y), out + packedLine * y, packedLine);
    }
    return 0;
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
