// Test helper: a disk that stalls in the middle of a file, so that a test can kill the writer
// there.
// SPDX-License-Identifier: MIT
#pragma once

// While one lives, the first write() of more than one byte into a regular file writes half the
// bytes, then writes one byte to notifyFd (a pipe the test reads) and waits for ever. Meant for
// a child process the test kills; every other write is the system's own.
class StalledWrite {
public:
    explicit StalledWrite(int notifyFd);
    StalledWrite(const StalledWrite&) = delete;
    StalledWrite& operator=(const StalledWrite&) = delete;
    ~StalledWrite();
};
