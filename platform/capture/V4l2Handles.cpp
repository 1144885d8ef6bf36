// Move-only owners of a V4L2 device descriptor and of one memory-mapped capture buffer.
// SPDX-License-Identifier: MIT
#include "platform/capture/V4l2Handles.h"

#include <libv4l2.h>
#include <sys/mman.h>
#include <utility>

namespace capture {

// Releases what the two owners hold through libv4l2 and leaves the emptied owner at -1 or null, so
// each descriptor or mapping is given back once however often it is moved.
void UniqueFd::reset(int fd) {
    if (fd_ >= 0)
        v4l2_close(fd_);
    fd_ = fd;
}

std::optional<MappedBuffer> MappedBuffer::map(int fd, std::size_t length, off_t offset) {
    if (length == 0)
        return std::nullopt;
    void* address = v4l2_mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
    // mmap reports failure as MAP_FAILED, which is not null, so a null test would miss it.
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
    // Without this check a self-move would unmap the buffer and end up empty.
    if (this != &other) {
        unmap();
        address_ = std::exchange(other.address_, nullptr);
        length_ = std::exchange(other.length_, 0);
    }
    return *this;
}

void MappedBuffer::unmap() {
    if (address_)
        v4l2_munmap(address_, length_);
    address_ = nullptr;
    length_ = 0;
}

} // namespace capture
