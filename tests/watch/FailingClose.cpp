// Test helper: a close() of this test binary that fails on demand for the files of one name
// prefix.
// The product's own code calls close() from this binary, so it reaches this definition; every
// other descriptor is closed as the system would.
// SPDX-License-Identifier: MIT
#include "FailingClose.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <string_view>

#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The name prefix to fail on; null when disarmed. Set and read by the test's own thread only; other
// threads (none in these tests) would see the name at worst, never a torn string, because the
// pointer is swapped atomically.
std::atomic<const std::string*> gName{nullptr};
std::atomic<int> gFailures{0};

bool IsArmedFor(int fd) {
    const std::string* name = gName.load();
    if (name == nullptr || fd < 0)
        return false;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[PATH_MAX];
    const ssize_t n = ::readlink(link, path, sizeof path);
    if (n <= 0)
        return false;
    const std::string_view shown(path, static_cast<std::size_t>(n));
    const std::size_t slash = shown.rfind('/');
    return slash != std::string_view::npos && shown.substr(slash + 1).starts_with(*name);
}

} // namespace

extern "C" int close(int fd) {
    const bool fail = IsArmedFor(fd);
    const long result = ::syscall(SYS_close, fd);
    if (fail && result == 0) {
        ++gFailures;
        errno = EIO;
        return -1;
    }
    return static_cast<int>(result);
}

FailingClose::FailingClose(std::string name) {
    gFailures = 0;
    gName = new std::string(std::move(name));
}

FailingClose::~FailingClose() {
    delete gName.exchange(nullptr);
}

int FailingClose::Failures() const {
    return gFailures.load();
}
