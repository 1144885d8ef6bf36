// Test helper: open() and renameat2() of this test binary that refuse unnamed files and the
// no-replace rename on demand. The product's own code calls them from this binary, so it
// reaches these definitions; everything else goes to the system calls unchanged.
// SPDX-License-Identifier: MIT
#include "LimitedFileSystem.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>

#include <fcntl.h>
#include <stdio.h> // RENAME_NOREPLACE
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

std::atomic<int> gUnnamedError{0};
std::atomic<int> gRenameError{0};
std::atomic<int> gUnnamedRefused{0};
std::atomic<int> gRenamesRefused{0};

int OpenAt(int dir, const char* path, int flags, va_list args) {
    // The mode argument is there only when the flags create a file.
    const mode_t mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE
                            ? static_cast<mode_t>(va_arg(args, int))
                            : 0;
    if ((flags & O_TMPFILE) == O_TMPFILE && gUnnamedError.load() != 0) {
        ++gUnnamedRefused;
        errno = gUnnamedError.load();
        return -1;
    }
    return static_cast<int>(::syscall(SYS_openat, dir, path, flags, mode));
}

} // namespace

extern "C" int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int fd = OpenAt(AT_FDCWD, path, flags, args);
    va_end(args);
    return fd;
}

extern "C" int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int fd = OpenAt(AT_FDCWD, path, flags, args);
    va_end(args);
    return fd;
}

extern "C" int renameat2(int oldDir, const char* oldPath, int newDir, const char* newPath,
                         unsigned flags) {
    if ((flags & RENAME_NOREPLACE) != 0 && gRenameError.load() != 0) {
        ++gRenamesRefused;
        errno = gRenameError.load();
        return -1;
    }
    return static_cast<int>(::syscall(SYS_renameat2, oldDir, oldPath, newDir, newPath, flags));
}

LimitedFileSystem::LimitedFileSystem(int unnamedError, int renameError) {
    gUnnamedRefused = 0;
    gRenamesRefused = 0;
    gUnnamedError = unnamedError;
    gRenameError = renameError;
}

LimitedFileSystem::~LimitedFileSystem() {
    gUnnamedError = 0;
    gRenameError = 0;
}

int LimitedFileSystem::UnnamedRefused() const {
    return gUnnamedRefused.load();
}

int LimitedFileSystem::RenamesRefused() const {
    return gRenamesRefused.load();
}
