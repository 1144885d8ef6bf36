// Turns one camera frame, in whatever pixel format the device delivers, into an RGB picture.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

class QImage;
struct v4l2_pix_format;
struct v4lconvert_data;

namespace capture {

// RGB24 frames are copied row by row; every other format goes through libv4lconvert, the
// same conversion code libv4l2 runs inside its own DQBUF.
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

    // Writes the frame into picture, reallocated as RGB888 of the frame's size when its size
    // or format differs. Returns 0, -EBADMSG for a frame that cannot be read (short, corrupt
    // or of a format libv4lconvert does not know), -ENOMEM when no picture can be allocated.
    int convert(const v4l2_pix_format& format, const unsigned char* data, std::size_t bytesUsed,
                QImage& picture);

    // Whether frames of this format can be turned into a picture: the dialog lists only those.
    // Depends on the pixel format alone; cheap after the first call for each.
    static bool canShow(const v4l2_pix_format& format);

private:
    explicit FrameConverter(v4lconvert_data* data) : data_(data) {}

    v4lconvert_data* data_;
    std::vector<unsigned char> scratch_;
};

} // namespace capture
