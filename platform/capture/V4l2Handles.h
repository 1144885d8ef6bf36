// Move-only owners of a V4L2 device descriptor and of one memory-mapped capture buffer.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <optional>
#include <sys/types.h>

namespace capture {

// A device descriptor opened through libv4l2; -1 when empty. Closing goes through
// v4l2_close (CurrentV4l2Io().close) so that libv4l2 drops its per-descriptor state (a plain close
// on a libv4l2-registered descriptor would leave that state behind for the next open).
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }

    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool isValid() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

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
