// Test helper: a file system with fewer features than the one the tests run on, as an older
// kernel, a network or FUSE file system, or vfat gives.
// SPDX-License-Identifier: MIT
#pragma once

// While one lives, open() with O_TMPFILE fails with unnamedError (EOPNOTSUPP, as a file system
// without unnamed files answers; EISDIR and EINVAL come from kernels that do not know the flag),
// and, when renameError is not 0, renameat2() with RENAME_NOREPLACE fails with it (EINVAL, as
// a file system without the no-replace rename answers). Every other call is the system's own.
// Only one at a time; the system's behaviour comes back when it goes.
class LimitedFileSystem {
public:
    explicit LimitedFileSystem(int unnamedError, int renameError = 0);
    LimitedFileSystem(const LimitedFileSystem&) = delete;
    LimitedFileSystem& operator=(const LimitedFileSystem&) = delete;
    ~LimitedFileSystem();

    int UnnamedRefused() const; // how many O_TMPFILE opens failed so far
    int RenamesRefused() const; // how many no-replace renames failed so far
};
