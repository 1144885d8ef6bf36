// Compiles libjpeg's and X11's headers after the capture vocabulary has defined TRUE/FALSE.
// SPDX-License-Identifier: MIT
// The include order is what this file tests: the capture vocabulary first.
// clang-format off
#include "platform/capture/window/CaptureMessages.h"
#include <cstdio>
#include <jpeglib.h>
#include <X11/Xlib.h>
#include <X11/Intrinsic.h>
#include <X11/Xregion.h>
// clang-format on

#include "tests/platform/capture/window/MessagesIncludeOrder.h"

TrueFalse TrueFalseBeforeMacros() {
    const boolean yes = TRUE;
    const LRESULT no = FALSE;
    return {yes, no};
}
