// Decodes one JPEG camera frame with libjpeg-turbo, straight into rows of 0xffRRGGBB.
// SPDX-License-Identifier: MIT
#include "platform/capture/frames/JpegDecoder.h"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <jerror.h>
#include <jpeglib.h>

namespace capture {

namespace {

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

} // namespace

// Only plain C data lives in this function, so libjpeg's jump out of a failure skips no
// destructor.
// Only the halvings: libjpeg-turbo's inverse DCT at 3/8, 5/8, 6/8 and 7/8 runs in plain C and
// was measured slower than at full size from 5/8 up (1920x1080: 1/8 4.3 ms, 2/8 4.1, 3/8 5.8,
// 4/8 5.7, 5/8 7.6, 6/8 8.8, 7/8 12.3, 8/8 6.4 ms with the paint).
int JpegScaleToCover(int width, int height, int coverWidth, int coverHeight) {
    for (int eighths = 1; eighths < 8; eighths *= 2) {
        if (JpegScaledLength(width, eighths) >= coverWidth &&
            JpegScaledLength(height, eighths) >= coverHeight)
            return eighths;
    }
    return 8;
}

int DecodeJpeg(const unsigned char* data, std::size_t bytes, unsigned char* out, std::size_t stride,
               int width, int height, int eighths) {
    if (eighths < 1 || eighths > 8)
        return -EINVAL;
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
    info.scale_num = static_cast<unsigned>(eighths);
    info.scale_denom = 8;
    jpeg_start_decompress(&info);
    if (info.output_width != static_cast<JDIMENSION>(JpegScaledLength(width, eighths)) ||
        info.output_height != static_cast<JDIMENSION>(JpegScaledLength(height, eighths))) {
        jpeg_abort_decompress(&info);
        jpeg_destroy_decompress(&info);
        return -EINVAL;
    }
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

} // namespace capture
