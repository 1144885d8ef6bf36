// Writing a whole buffer to a descriptor, through short writes and signals.
// SPDX-License-Identifier: MIT
#include "base/WriteAll.h"

#include <cerrno>

#include <unistd.h>

namespace base {

int WriteAll(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return EIO;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

} // namespace base
