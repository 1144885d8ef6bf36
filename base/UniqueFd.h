// An owned file descriptor: -1 when empty, move only, closed once by the function it names.
// SPDX-License-Identifier: MIT
#pragma once

#include <unistd.h>

namespace base {

// Close is how the descriptor ends: ::close for a plain file; a descriptor that a library
// registered (libv4l2 keeps state per descriptor) must go back through that library's close.
template <int (*Close)(int)> class BasicUniqueFd {
public:
    BasicUniqueFd() = default;
    explicit BasicUniqueFd(int fd) : fd_(fd) {}
    ~BasicUniqueFd() { reset(); }

    BasicUniqueFd(BasicUniqueFd&& other) noexcept : fd_(other.release()) {}
    BasicUniqueFd& operator=(BasicUniqueFd&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    BasicUniqueFd(const BasicUniqueFd&) = delete;
    BasicUniqueFd& operator=(const BasicUniqueFd&) = delete;

    int get() const { return fd_; }
    bool isValid() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it, for a caller that must see close's result.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0)
            Close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

using UniqueFd = BasicUniqueFd<::close>;

} // namespace base
