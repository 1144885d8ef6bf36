// Judges pictures of the USB test camera's pattern for the program tests' scripts: prints each
// file's verdict and exits 1 when one is torn or grey (or does not load), 2 on bad usage.
// Usage: uvc_picture_check FILE...   (PPM, PNG or BMP)
// SPDX-License-Identifier: MIT
#include "tests/platform/capture/window/UvcPicture.h"

#include <QImage>
#include <QString>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: uvc_picture_check FILE...\n");
        return 2;
    }
    int bad = 0;
    for (int i = 1; i < argc; ++i) {
        const QImage picture(QString::fromLocal8Bit(argv[i]));
        if (picture.isNull()) {
            std::printf("%s: does not load\n", argv[i]);
            ++bad;
            continue;
        }
        const PictureVerdict verdict = JudgeUvcPicture(picture);
        std::printf("%s: %dx%d torn %.3f grey %.3f %s\n", argv[i], picture.width(),
                    picture.height(), verdict.torn, verdict.grey, verdict.bad() ? "BAD" : "ok");
        bad += verdict.bad();
    }
    return bad ? 1 : 0;
}
