// TRUE and FALSE as seen by translation units that include the capture vocabulary and
// libjpeg's and X11's headers in opposite orders.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

struct TrueFalse {
    std::intptr_t yes;
    std::intptr_t no;
};

TrueFalse TrueFalseAfterMacros();
TrueFalse TrueFalseBeforeMacros();
