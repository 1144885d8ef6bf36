// Turns one camera frame, in whatever pixel format the device delivers, into an RGB picture.
// SPDX-License-Identifier: MIT
#include "platform/capture/FrameConverter.h"

#include <QImage>
#include <cerrno>
#include <cstring>
#include <libv4l-plugin.h>
#include <libv4lconvert.h>
#include <linux/videodev2.h>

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

} // namespace capture
