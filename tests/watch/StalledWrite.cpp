// Test helper: a write() of this test binary that stalls half-way on demand. The product's own
// code writes through this binary, so it reaches this definition.
// SPDX-License-Identifier: MIT
#include "StalledWrite.h"

#include <atomic>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::atomic<int> gNotifyFd{-1};

} // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size) {
    const int notify = gNotifyFd.load();
    struct stat st {};
    if (notify >= 0 && size > 1 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        gNotifyFd = -1; // only the first
        ::syscall(SYS_write, fd, data, size / 2);
        const char byte = 'w';
        ::syscall(SYS_write, notify, &byte, 1);
        for (;;)
            ::pause();
    }
    return ::syscall(SYS_write, fd, data, size);
}

StalledWrite::StalledWrite(int notifyFd) {
    gNotifyFd = notifyFd;
}

StalledWrite::~StalledWrite() {
    gNotifyFd = -1;
}
