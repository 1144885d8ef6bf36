// The calls the V4L2 driver makes to the system and to libv4l2, behind one seam, and its log.
// SPDX-License-Identifier: MIT
#pragma once

#include "platform/capture/driver/Logging.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <sys/types.h>

namespace capture {

class FrameConverter;

// The system and libv4l2 calls, each with the real call's contract (-1 and errno on failure).
// The default forwards to them; a test replaces the whole table with a device of its own.
class V4l2Io {
public:
    virtual ~V4l2Io() = default;
    virtual int open(const char* path, int flags);
    // The kernel's own answer, bypassing libv4l2 (which would show emulated formats).
    virtual int kernelIoctl(int fd, unsigned long request, void* arg);
    virtual int fdOpen(int fd, int flags); // v4l2_fd_open
    virtual int close(int fd);             // v4l2_close
    virtual int ioctl(int fd, unsigned long request, void* arg);
    virtual void* mmap(std::size_t length, int fd, off_t offset); // shared, read-write
    virtual int munmap(void* address, std::size_t length);
    // libv4lconvert asks the device itself for its quirks (flipped sensors and the like).
    virtual std::unique_ptr<FrameConverter> createConverter(int fd);
};

// The table in use.
V4l2Io& CurrentV4l2Io();

// Test seam: replaces the table while it lives, then puts the previous one back.
class ScopedV4l2Io {
public:
    explicit ScopedV4l2Io(V4l2Io& replacement);
    ~ScopedV4l2Io();
    ScopedV4l2Io(const ScopedV4l2Io&) = delete;
    ScopedV4l2Io& operator=(const ScopedV4l2Io&) = delete;

private:
    V4l2Io* previous_;
};

// An ioctl through libv4l2 (emulated formats and conversion apply), retried when a signal
// interrupts it. Returns 0 or -errno; a failure is logged with the request's name, except
// the ones that are a normal answer (EAGAIN from DQBUF, EINVAL ending an enumeration).
int V4l2Ioctl(int fd, unsigned long request, void* arg);
// The same through kernelIoctl.
int KernelIoctl(int fd, unsigned long request, void* arg);

// A fixed-size text field of a V4L2 struct (card, bus_info, a control's name): NUL-padded,
// and without a NUL when the text fills it.
template <typename Char, std::size_t N> std::string FixedText(const Char (&field)[N]) {
    static_assert(sizeof(Char) == 1);
    const char* text = reinterpret_cast<const char*>(field);
    return std::string(text, strnlen(text, N));
}

// "VIDIOC_S_FMT" for VIDIOC_S_FMT; a hexadecimal number for a request it does not know.
const char* IoctlName(unsigned long request);

} // namespace capture
