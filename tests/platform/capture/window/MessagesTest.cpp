// Tests of the capture vocabulary: TRUE/FALSE survive libjpeg's and X11's macros in any order.
// SPDX-License-Identifier: MIT
#include "platform/capture/window/CaptureMessages.h"
#include "tests/platform/capture/window/MessagesIncludeOrder.h"

#include <gtest/gtest.h>

namespace {

// Catches TRUE/FALSE declared so that a macro included first rewrites them (the build fails)
// or so that the two include orders give the program different values.
TEST(CaptureMessages, TrueFalseAgreeInEitherIncludeOrder) {
    for (const TrueFalse seen : {TrueFalseAfterMacros(), TrueFalseBeforeMacros()}) {
        EXPECT_EQ(seen.yes, 1);
        EXPECT_EQ(seen.no, 0);
    }
    EXPECT_EQ(LRESULT{TRUE}, 1);
    EXPECT_EQ(LRESULT{FALSE}, 0);
}

} // namespace
