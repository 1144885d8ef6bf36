// Move-only owners of a V4L2 device descriptor and of one memory-mapped capture buffer.
// SPDX-License-Identifier: MIT
#pragma once

#include "base/UniqueFd.h"

#include <cstddef>
#include <optional>
#include <sys/types.h>

namespace capture {

// Closes a device descriptor through v4l2_close (CurrentV4l2Io().close), so that libv4l2 drops
// its per-descriptor state (a plain close on a libv4l2-registered descriptor would leave that
// state behind for the next open).
int CloseV4l2Fd(int fd);

// A device descriptor opened through libv4l2; -1 when empty.
using UniqueFd = base::BasicUniqueFd<CloseV4l2Fd>;

// One buffer mapped with v4l2_mmap (CurrentV4l2Io().mmap), unmapped in the destructor. Only map()
// makes one, and it returns nothing when the mapping fails, so a half-mapped buffer cannot exist.
class MappedBuffer {
public:
    static std::optional<MappedBuffer> map(int fd, std::size_t length, off_t offset);
    ~MappedBuffer();

    MappedBuffer(MappedBuffer&& other) noexcept;
    MappedBuffer& operator=(MappedBuffer&& other) noexcept;
    MappedBuffer(const MappedBuffer&) = delete;
    MappedBuffer& operator=(const MappedBuffer&) = delete;

    const unsigned char* data() const { return static_cast<const unsigned char*>(address_); }
    std::size_t length() const { return length_; }

private:
    MappedBuffer(void* address, std::size_t length) : address_(address), length_(length) {}
    void unmap();

    void* address_ = nullptr;
    std::size_t length_ = 0;
};

} // namespace capture
