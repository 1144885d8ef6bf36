// Test helpers: a frame described as V4L2 describes it, through the converter or the frame path.
// SPDX-License-Identifier: MIT
#pragma once

#include "platform/capture/frames/FrameConverter.h"
#include "platform/capture/frames/FramePath.h"

#include <QImage>
#include <cstddef>
#include <linux/videodev2.h>

namespace capture::testing {

inline RawFrame RawOf(const v4l2_pix_format& format, const unsigned char* data, std::size_t bytes) {
    return {{format.pixelformat, format.width, format.height, format.bytesperline}, data, bytes};
}

// The converter's own job: the frame at full size into a picture made for it.
inline int ConvertWhole(FrameConverter& converter, const v4l2_pix_format& format,
                        const unsigned char* data, std::size_t bytes, QImage& picture) {
    picture =
        QImage(static_cast<int>(format.width), static_cast<int>(format.height), kPictureFormat);
    return converter.convert(RawOf(format, data, bytes), picture);
}

// The window's: the frame shown for a window of fit pixels.
inline int ConvertToFit(FramePath& path, const v4l2_pix_format& format, const unsigned char* data,
                        std::size_t bytes, QSize fit, QImage& picture) {
    return path.show(RawOf(format, data, bytes), fit, picture);
}

} // namespace capture::testing
