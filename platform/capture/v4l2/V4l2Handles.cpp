// Move-only owners of a V4L2 device descriptor and of one memory-mapped capture buffer.
// SPDX-License-Identifier: MIT
#include "platform/capture/v4l2/V4l2Handles.h"

#include "platform/capture/v4l2/V4l2Io.h"

#include <cerrno>
#include <sys/mman.h>
#include <utility>

namespace capture {

// Releases descriptors and mappings through the replaceable call table, logging a failed release
// rather than throwing. A mapping's address and length move together, and a null address marks an
// owner with nothing left to release.
int CloseV4l2Fd(int fd) {
    const int rc = CurrentV4l2Io().close(fd);
    if (rc == -1)
        qCDebug(lcV4l2, "close of fd %d failed: %s", fd, qUtf8Printable(ErrnoText(errno)));
    return rc;
}

std::optional<MappedBuffer> MappedBuffer::map(int fd, std::size_t length, off_t offset) {
    // Refused before any call is made, so errno says nothing about this case.
    if (length == 0)
        return std::nullopt;
    void* address = CurrentV4l2Io().mmap(length, fd, offset);
    // MAP_FAILED is not null, so a null test would miss the failure.
    if (address == MAP_FAILED)
        return std::nullopt;
    return MappedBuffer(address, length);
}

MappedBuffer::~MappedBuffer() {
    unmap();
}

MappedBuffer::MappedBuffer(MappedBuffer&& other) noexcept
    : address_(std::exchange(other.address_, nullptr)), length_(std::exchange(other.length_, 0)) {}

MappedBuffer& MappedBuffer::operator=(MappedBuffer&& other) noexcept {
    // Without this test, self-assignment would unmap the buffer and leave the object empty.
    if (this != &other) {
        unmap();
        address_ = std::exchange(other.address_, nullptr);
        length_ = std::exchange(other.length_, 0);
    }
    return *this;
}

void MappedBuffer::unmap() {
    if (address_ && CurrentV4l2Io().munmap(address_, length_) == -1)
        qCDebug(lcV4l2, "munmap of %zu bytes failed: %s", length_,
                qUtf8Printable(ErrnoText(errno)));
    // Cleared even when munmap failed, so the destructor does not try again.
    address_ = nullptr;
    length_ = 0;
}

} // namespace capture
