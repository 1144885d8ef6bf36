// Tests of the V4L2 side that need no device: node order and listing, descriptor handles.
// SPDX-License-Identifier: MIT
#include "platform/capture/v4l2/V4l2Backend.h"
#include "platform/capture/v4l2/V4l2Driver.h"
#include "platform/capture/v4l2/V4l2Handles.h"
#include "tests/capture/V4l2Open.h"
#include "tests/common/TempDir.h"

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

bool isOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

// Catches a double close after a move, and a reset that leaks the old descriptor.
TEST(UniqueFd, MoveLeavesEmptyAndResetCloses) {
    capture::UniqueFd a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int raw = a.get();
    ASSERT_TRUE(a.isValid());
    capture::UniqueFd b(std::move(a));
    EXPECT_EQ(a.get(), -1);
    EXPECT_EQ(b.get(), raw);
    b.reset();
    EXPECT_FALSE(isOpen(raw));
    EXPECT_FALSE(b.isValid());
    {
        capture::UniqueFd c(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        const int fd = c.release();
        EXPECT_TRUE(isOpen(fd));
        ::close(fd);
    }
}

} // namespace
