// Compiles the capture vocabulary after libjpeg's and X11's TRUE/FALSE macros.
// SPDX-License-Identifier: MIT
// The include order is what this file tests: libjpeg and X11 first.
// clang-format off
#include <cstdio>
#include <X11/Xlib.h>
#include <X11/Xregion.h>
#include <X11/Intrinsic.h>
#include <jpeglib.h>
#include "platform/capture/window/CaptureMessages.h"
// clang-format on

#include "tests/platform/capture/window/MessagesIncludeOrder.h"

TrueFalse TrueFalseAfterMacros() {
    const LRESULT yes = TRUE;
    const boolean no = FALSE; // libjpeg's own type still takes the shared value
    return {yes, no};
}
