// Turns one camera frame, in whatever pixel format the device delivers, into an RGB picture.
// SPDX-License-Identifier: MIT
#pragma once

#include <QImage>
#include <cstddef>
#include <linux/videodev2.h>
#include <memory>
#include <vector>

struct v4lconvert_data;

namespace capture {

// The format of every picture a capture window holds: the raster engine's own 0xffRRGGBB,
// which it paints and scales without converting first.
inline constexpr QImage::Format kPictureFormat = QImage::Format_RGB32;

// The common camera formats are converted straight into the picture with SIMD: YUYV, UYVY,
// NV12, YU12 and RGB24 by libyuv, MJPEG by libjpeg-turbo. Every other format goes through
// libv4lconvert, the same conversion code libv4l2 runs inside its own DQBUF, then into the
// picture.
class FrameConverter {
public:
    // fd is the device the frames come from: libv4lconvert reads its quirks (flipped
    // sensors, software white balance) from it. Returns nullptr when libv4lconvert fails.
    static std::unique_ptr<FrameConverter> create(int fd);
    // A converter bound to no device, hence with no device quirks: for frames that were
    // recorded or made up.
    static std::unique_ptr<FrameConverter> createStandalone();
    ~FrameConverter();

    FrameConverter(const FrameConverter&) = delete;
    FrameConverter& operator=(const FrameConverter&) = delete;

    // Writes the frame into picture, reallocated as kPictureFormat of the frame's size when
    // its size or format differs. Returns 0, -EBADMSG for a frame that cannot be read (short,
    // corrupt or of a format libv4lconvert does not know), -ENOMEM when no picture can be
    // allocated. After a failure the picture's pixels are undefined.
    int convert(const v4l2_pix_format& format, const unsigned char* data, std::size_t bytesUsed,
                QImage& picture);

    // Like convert, but a frame larger than fit (in pixels) may come out already scaled to
    // the largest size of its aspect within fit: YUYV, UYVY, NV12 and YU12 frames are scaled
    // before their colours are converted, which costs far less than converting every pixel
    // and scaling the result. Such a frame's bytes are kept until the next call that
    // succeeds, so that convertKept can give it at full size. Frames of other formats, and
    // frames that fit, come out at full size, as convert gives them.
    int convertToFit(const v4l2_pix_format& format, const unsigned char* data,
                     std::size_t bytesUsed, QSize fit, QImage& picture);
    // The frame that the last successful convertToFit gave scaled, converted at full size.
    // -ENODATA when that call gave its picture at full size, or there was none.
    int convertKept(QImage& picture);

    // Whether frames of this format can be turned into a picture: the dialog lists only those.
    // Depends on the pixel format alone; cheap after the first call for each.
    static bool canShow(const v4l2_pix_format& format);

private:
    explicit FrameConverter(v4lconvert_data* data) : data_(data) {}

    int convertWithLibv4l(const v4l2_pix_format& format, const unsigned char* data,
                          std::size_t bytesUsed, QImage& picture);

    v4lconvert_data* data_;
    std::vector<unsigned char> scratch_; // RGB24 rows from libv4lconvert, kept between frames
    std::vector<unsigned char> planes_;  // a frame as YU12 at full size, before scaling
    std::vector<unsigned char> scaled_;  // its planes scaled, before the colour conversion
    std::vector<unsigned char> kept_;    // the bytes of the last frame convertToFit scaled
    v4l2_pix_format keptFormat_{};
    bool hasKept_ = false;
};

} // namespace capture
