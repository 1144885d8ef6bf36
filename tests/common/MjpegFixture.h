// Test and benchmark helper: encodes a picture as an MJPEG camera frame with libjpeg.
// SPDX-License-Identifier: MIT
#pragma once

#include <QImage>
#include <cstdlib>
#include <jpeglib.h>
#include <vector>

// Baseline JPEG with 4:2:2 chroma, as webcams send it. rgb must be QImage::Format_RGB888.
inline std::vector<unsigned char> EncodeMjpeg(const QImage& rgb, int quality) {
    jpeg_compress_struct cinfo = {};
    jpeg_error_mgr jerr = {};
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = rgb.width();
    cinfo.image_height = rgb.height();
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    cinfo.comp_info[0].h_samp_factor = 2;
    cinfo.comp_info[0].v_samp_factor = 1;
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(rgb.constScanLine(cinfo.next_scanline));
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    std::vector<unsigned char> bytes(out, out + size);
    jpeg_destroy_compress(&cinfo);
    std::free(out);
    return bytes;
}
