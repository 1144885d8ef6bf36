// Tests of the V4L2 side that need no device: node order and listing.
// SPDX-License-Identifier: MIT
#include "platform/capture/v4l2/V4l2Backend.h"
#include "platform/capture/v4l2/V4l2Driver.h"
#include "tests/common/TempDir.h"
#include "tests/platform/capture/v4l2/V4l2Open.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

using testing_support::TempDir;

// Catches a lexical order (video10 before video2) or names that are not capture nodes.
TEST(ListVideoNodes, NumericOrderOfVideoNodesOnly) {
    TempDir dir;
    for (const char* name :
         {"video10", "video2", "video0", "videox", "video", "vbi0", "media0", "video3a"})
        std::ofstream(dir.path() / name) << "";
    const std::string d = dir.path().string();
    EXPECT_EQ(capture::ListVideoNodes(d),
              (std::vector<std::string>{d + "/video0", d + "/video2", d + "/video10"}));
    EXPECT_TRUE(capture::ListVideoNodes(d + "/missing").empty());
}

// last driver.
TEST(OpenV4l2Driver, NoCaptureNodeIsNoDriver) {
    TempDir dir;
    std::ofstream(dir.path() / "video0") << "not a device";
    int error = 0;
    EXPECT_EQ(capture::testing::OpenV4l2Driver(0, 352, 288, &error, dir.path().string()), nullptr);
    EXPECT_EQ(error, -ENODEV);
    EXPECT_EQ(capture::testing::OpenV4l2Driver(-1, 352, 288, &error, dir.path().string()), nullptr);
    EXPECT_EQ(capture::testing::OpenV4l2Driver(0, 352, 288, &error, (dir.path() / "none").string()),
              nullptr);
    EXPECT_EQ(error, -ENODEV);
}

} // namespace
