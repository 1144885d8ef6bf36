// Turns one camera frame, in whatever pixel format the device delivers, into rows of 0xffRRGGBB.
// SPDX-License-Identifier: MIT
#pragma once

#include "platform/capture/driver/PixelLayout.h"
#include "platform/capture/frames/PlaneScaler.h"

#include <QImage>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct v4lconvert_data;

namespace capture {

// The common camera formats are converted straight into the picture with SIMD: every YUV
// order of the layout table (packed YUYV, YVYU, UYVY, VYUY; NV12, NV21, NV16, NV61, NV24,
// NV42; YU12, YV12, 422P, 411P, YUV410, YVU410), RGB24 and BGR24 by libyuv, MJPEG by
// libjpeg-turbo.
// Every other format goes through libv4lconvert, the same conversion code libv4l2 runs inside
// its own DQBUF, then into the picture.
class FrameConverter {
public:
    // fd is the device the frames come from: libv4lconvert reads its quirks (flipped
    // sensors, software white balance) from it. Returns nullptr when libv4lconvert fails.
    static std::unique_ptr<FrameConverter> create(int fd);
    // A converter bound to no device, hence with no device quirks: for frames that were
    // recorded or made up, and for drivers whose frames come from no V4L2 descriptor.
    static std::unique_ptr<FrameConverter> createStandalone();
    ~FrameConverter();

    FrameConverter(const FrameConverter&) = delete;
    FrameConverter& operator=(const FrameConverter&) = delete;

    // Writes the frame into picture, a 32-bit image of 0xffRRGGBB pixels the caller made: at
    // the frame's size, or, for a format that scalesBeforeConverting, smaller: the frame is
    // scaled to it first, reading only the rows and columns the filter samples (its aspect is
    // the caller's business); a JPEG frame at one of its eighth-scales (JpegScaledLength of each
    // side), decoded at that scale. Returns 0, -EBADMSG for a frame that cannot be read (short,
    // corrupt, of a layout its format cannot have, or of a format libv4lconvert does not know),
    // -EINVAL for a picture of another depth or size. After a failure the picture's pixels are
    // undefined. The frame is only read: it may be a driver's buffer, converted again later.
    int convert(const RawFrame& frame, QImage& picture);

    // Whether frames of fourcc are scaled before their colours convert (every YUV order, 24-bit
    // RGB and BGR): on a 640x480 frame shown at 352x264 that is under a third of the pixels of
    // the colour conversion, and no RGB scaling at all.
    static bool scalesBeforeConverting(std::uint32_t fourcc);

    // Whether frames of this format can be turned into a picture: the dialog lists only those.
    // Cheap after the first call for each fourcc.
    static bool canShow(std::uint32_t fourcc);

private:
    explicit FrameConverter(v4lconvert_data* data) : data_(data) {}

    int convertYuv(const RawFrame& frame, const PixelLayout& layout, const YuvSampling& sampling,
                   QImage& picture);
    int scaleYuv(const RawFrame& frame, const PixelLayout& layout, const YuvSampling& sampling,
                 QImage& picture);
    int scaleRgb24(const RawFrame& frame, const PixelLayout& layout, QImage& picture);
    int convertWithLibv4l(const RawFrame& frame, QImage& picture);

    v4lconvert_data* data_;
    std::vector<unsigned char> scratch_; // RGB24 rows from libv4lconvert, kept between frames
    std::vector<unsigned char> planes_;  // a whole frame's planes, where they do not lie apart
    std::vector<unsigned char> scaled_;  // its planes scaled, before the colour conversion
    std::vector<unsigned char> blended_; // one row of interleaved samples, blended vertically
    // One per plane (luma, then the chroma planes; red, green, blue): each keeps its own filter.
    PlaneScaler scalers_[3];
};

} // namespace capture
