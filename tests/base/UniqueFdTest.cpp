// Tests of the owned descriptor: moves, release and reset.
// SPDX-License-Identifier: MIT
#include "base/UniqueFd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <utility>

namespace {

bool isOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

// Catches a double close after a move, and a reset that leaks the old descriptor.
TEST(UniqueFd, MoveLeavesEmptyAndResetCloses) {
    base::UniqueFd a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int raw = a.get();
    ASSERT_TRUE(a.isValid());
    base::UniqueFd b(std::move(a));
    EXPECT_EQ(a.get(), -1);
    EXPECT_EQ(b.get(), raw);
    b.reset();
    EXPECT_FALSE(isOpen(raw));
    EXPECT_FALSE(b.isValid());
    {
        base::UniqueFd c(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        const int fd = c.release();
        EXPECT_TRUE(isOpen(fd));
        ::close(fd);
    }
}

} // namespace
