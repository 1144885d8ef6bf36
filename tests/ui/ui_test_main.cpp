// Test entry point of the ui layer: one QApplication for all tests, offscreen unless told
// otherwise.
// SPDX-License-Identifier: MIT
#include "tests/common/ConfigHome.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char* argv[]) {
    // Listing the tests at build time runs this too, where no display may exist.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::testing::UnitTest::GetInstance()->listeners().Append(new testing_support::FreshConfigHome);
    QApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
