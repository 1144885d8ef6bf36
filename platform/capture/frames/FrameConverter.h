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

// A frame at full size as bytes and the layout they lie in: what a frame path keeps of a frame
// it showed scaled, to convert again at full size when asked (Save DIB).
struct KeptFrame {
    std::vector<unsigned char> bytes;
    FrameLayout layout;
    RawFrame frame() const { return {layout, bytes.data(), bytes.size()}; }
};

// The common camera formats are converted straight into the picture with SIMD: every YUV
// order of the layout table (packed YUYV, YVYU, UYVY, VYUY; NV12, NV21, NV16, NV61, NV24,
// NV42; YU12, YV12, 422P, 411P, YUV410, YVU410) and RGB24 by libyuv, MJPEG by libjpeg-turbo.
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
    // scaled to it first (its aspect is the caller's business); a JPEG frame at one of its
    // eighth-scales (JpegScaledLength of each side), decoded at that scale. Returns 0, -EBADMSG for
    // a frame that cannot be read (short, corrupt, of a layout its format cannot have, or of a
    // format libv4lconvert does not know), -EINVAL for a picture of another depth or size.
    // After a failure the picture's pixels are undefined.
    //
    // keep, when given and the frame is of a format that unpacksToPlanes and shown smaller than
    // its size: after a successful conversion it holds the frame's full-size planes, swapped in
    // rather than copied (its old bytes become the converter's scratch for the next frame), in
    // the planar 4:2:2 layout (V4L2_PIX_FMT_YUV422P) that converts at full size to the same
    // picture as the frame itself. A failed conversion leaves it untouched, and so does one of
    // any other frame.
    int convert(const RawFrame& frame, QImage& picture, KeptFrame* keep = nullptr);

    // Whether frames of fourcc are scaled before their colours convert (every YUV order): on a
    // 640x480 frame shown at 352x264 that is under a third of the pixels of the colour conversion,
    // and no RGB scaling at all.
    static bool scalesBeforeConverting(std::uint32_t fourcc);

    // Whether a frame of fourcc shown smaller is unpacked whole on its way, so that convert can
    // hand its planes over as the frame to keep: the packed 4:2:2 orders (YUYV, YVYU, UYVY, VYUY).
    static bool unpacksToPlanes(std::uint32_t fourcc);

    // Whether frames of this format can be turned into a picture: the dialog lists only those.
    // Cheap after the first call for each fourcc.
    static bool canShow(std::uint32_t fourcc);

private:
    explicit FrameConverter(v4lconvert_data* data) : data_(data) {}

    int convertYuv(const RawFrame& frame, const PixelLayout& layout, const YuvSampling& sampling,
                   QImage& picture, KeptFrame* keep);
    int convertWithLibv4l(const RawFrame& frame, QImage& picture);

    v4lconvert_data* data_;
    std::vector<unsigned char> scratch_; // RGB24 rows from libv4lconvert, kept between frames
    std::vector<unsigned char> planes_;  // a packed frame's planes or a semi-planar one's chroma
    std::vector<unsigned char> scaled_;  // its planes scaled, before the colour conversion
    PlaneScaler lumaScaler_;             // one per plane size: each keeps its own filter
    PlaneScaler chromaScaler_;
};

} // namespace capture
