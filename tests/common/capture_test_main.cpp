// Test entry point for the capture layer: a QApplication on the offscreen platform.
// SPDX-License-Identifier: MIT
#include "tests/common/ConfigHome.h"

#include <QApplication>
#include <cstdlib>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // ctest sets this; set it too when the binary is run by hand or inside the guest.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    testing::UnitTest::GetInstance()->listeners().Append(new testing_support::FreshConfigHome);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
