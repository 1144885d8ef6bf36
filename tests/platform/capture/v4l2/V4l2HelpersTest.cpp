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
#include <functional>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <poll.h>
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

// Catches a watch of the device folder that misses a capture node being created or set up by
// udev (its mode changed after), that wakes for what is no camera's node, or whose descriptor
// stays readable once its events are taken (a busy loop in the event loop).
TEST(V4l2NodeWatch, WakesForVideoNodesOnly) {
    TempDir dir;
    const auto watch = capture::MakeV4l2Backend(dir.path().string())->watch();
    ASSERT_NE(watch, nullptr);
    const auto readable = [&] {
        pollfd ready{watch->fd(), POLLIN, 0};
        return ::poll(&ready, 1, 0) == 1;
    };
    EXPECT_FALSE(readable());
    struct Step {
        const char* what;
        std::function<void()> act;
        bool camera;
    };
    const fs::path node = dir.path() / "video3";
    const std::vector<Step> steps = {
        {"media0 created", [&] { std::ofstream(dir.path() / "media0") << ""; }, false},
        {"video3 created", [&] { std::ofstream(node) << ""; }, true},
        {"video3's mode changed",
         [&] { fs::permissions(node, fs::perms::owner_all | fs::perms::group_read); }, true},
        {"video12 moved in",
         [&] {
             std::ofstream(dir.path() / ".tmp") << "";
             fs::rename(dir.path() / ".tmp", dir.path() / "video12");
         },
         true},
        {"video3a created", [&] { std::ofstream(dir.path() / "video3a") << ""; }, false},
    };
    for (const Step& step : steps) {
        step.act();
        EXPECT_TRUE(readable()) << step.what;
        EXPECT_EQ(watch->takeEvents(), step.camera) << step.what;
        EXPECT_FALSE(readable()) << step.what << ": still readable";
    }
    EXPECT_EQ(capture::MakeV4l2Backend((dir.path() / "missing").string())->watch(), nullptr);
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
