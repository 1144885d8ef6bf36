// The calls the V4L2 driver makes to the system and to libv4l2, behind one seam, and its log.
// SPDX-License-Identifier: MIT
#include "platform/capture/v4l2/V4l2Io.h"

#include "platform/capture/frames/FrameConverter.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <libv4l2.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace capture {

// Forwards the driver's device calls to the system and libv4l2 through a table that can be
// swapped. One process-wide pointer, first aimed at the real calls, names the table in use, and
// ScopedV4l2Io redirects it for its own lifetime. V4l2Ioctl and KernelIoctl share one retry loop,
// which turns -1 and errno into 0 or -errno and logs what is not a normal answer.
int V4l2Io::open(const char* path, int flags) {
    return ::open(path, flags);
}

int V4l2Io::kernelIoctl(int fd, unsigned long request, void* arg) {
    return ::ioctl(fd, request, arg);
}

int V4l2Io::fdOpen(int fd, int flags) {
    return v4l2_fd_open(fd, flags);
}

int V4l2Io::close(int fd) {
    return v4l2_close(fd);
}

int V4l2Io::ioctl(int fd, unsigned long request, void* arg) {
    return v4l2_ioctl(fd, request, arg);
}

void* V4l2Io::mmap(std::size_t length, int fd, off_t offset) {
    return v4l2_mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
}

int V4l2Io::munmap(void* address, std::size_t length) {
    return v4l2_munmap(address, length);
}

std::unique_ptr<FrameConverter> V4l2Io::createConverter(int fd) {
    return FrameConverter::create(fd);
}

namespace {

// Returns the pointer itself by reference, so that ScopedV4l2Io can reassign it; the statics are
// built on first use.
V4l2Io*& current() {
    static V4l2Io system;
    static V4l2Io* instance = &system;
    return instance;
}

bool isNormalAnswer(unsigned long request, int error) {
    switch (request) {
    case VIDIOC_DQBUF:
        return error == EAGAIN;
    case VIDIOC_ENUM_FMT:
    case VIDIOC_ENUM_FRAMESIZES:
    case VIDIOC_ENUM_FRAMEINTERVALS:
    case VIDIOC_QUERY_EXT_CTRL: // the end of the control list
        // ENOTTY means the driver does not implement the request, which ends the listing just as
        // EINVAL does.
        return error == EINVAL || error == ENOTTY;
    case VIDIOC_QUERYMENU: // a menu index the driver skips
        return error == EINVAL;
    default:
        return false;
    }
}

template <typename Call> int retried(int fd, unsigned long request, Call call) {
    for (;;) {
        // Any result but -1 counts as success and becomes 0.
        if (call() != -1)
            return 0;
        // Copied at once, because logging may change errno.
        const int error = errno;
        if (error == EINTR)
            continue;
        if (!isNormalAnswer(request, error))
            qCDebug(lcV4l2, "%s on fd %d failed: %s", IoctlName(request), fd,
                    qUtf8Printable(ErrnoText(error)));
        // DQBUF with no buffer ready: EAGAIN is 11 on Linux, so this returns -11 and logs nothing.
        return -error;
    }
}

} // namespace

V4l2Io& CurrentV4l2Io() {
    return *current();
}

// The replacement is not owned and must outlive this object; nested scopes must end in reverse
// order to restore the right table.
ScopedV4l2Io::ScopedV4l2Io(V4l2Io& replacement) : previous_(current()) {
    current() = &replacement;
}

ScopedV4l2Io::~ScopedV4l2Io() {
    current() = previous_;
}

int V4l2Ioctl(int fd, unsigned long request, void* arg) {
    return retried(fd, request, [&] { return CurrentV4l2Io().ioctl(fd, request, arg); });
}

int KernelIoctl(int fd, unsigned long request, void* arg) {
    return retried(fd, request, [&] { return CurrentV4l2Io().kernelIoctl(fd, request, arg); });
}

const char* IoctlName(unsigned long request) {
    switch (request) {
// The # operator takes the name unexpanded, so the text stays symbolic while the case label
// becomes the request's number.
#define CAPTURE_IOCTL_NAME(name)                                                                   \
    case name:                                                                                     \
        return #name;
        CAPTURE_IOCTL_NAME(VIDIOC_QUERYCAP)
        CAPTURE_IOCTL_NAME(VIDIOC_ENUM_FMT)
        CAPTURE_IOCTL_NAME(VIDIOC_G_FMT)
        CAPTURE_IOCTL_NAME(VIDIOC_S_FMT)
        CAPTURE_IOCTL_NAME(VIDIOC_TRY_FMT)
        CAPTURE_IOCTL_NAME(VIDIOC_REQBUFS)
        CAPTURE_IOCTL_NAME(VIDIOC_QUERYBUF)
        CAPTURE_IOCTL_NAME(VIDIOC_QBUF)
        CAPTURE_IOCTL_NAME(VIDIOC_DQBUF)
        CAPTURE_IOCTL_NAME(VIDIOC_STREAMON)
        CAPTURE_IOCTL_NAME(VIDIOC_STREAMOFF)
        CAPTURE_IOCTL_NAME(VIDIOC_G_PARM)
        CAPTURE_IOCTL_NAME(VIDIOC_S_PARM)
        CAPTURE_IOCTL_NAME(VIDIOC_ENUM_FRAMESIZES)
        CAPTURE_IOCTL_NAME(VIDIOC_ENUM_FRAMEINTERVALS)
        CAPTURE_IOCTL_NAME(VIDIOC_QUERY_EXT_CTRL)
        CAPTURE_IOCTL_NAME(VIDIOC_QUERYMENU)
        CAPTURE_IOCTL_NAME(VIDIOC_G_EXT_CTRLS)
        CAPTURE_IOCTL_NAME(VIDIOC_S_EXT_CTRLS)
#undef CAPTURE_IOCTL_NAME
    default: {
        // Static storage keeps the pointer valid after return, until this thread names another
        // unknown request. The longest text is 8 characters, 16 digits and a NUL: 25 bytes of 32.
        thread_local char text[32];
        std::snprintf(text, sizeof text, "ioctl 0x%lx", request);
        return text;
    }
    }
}

} // namespace capture
