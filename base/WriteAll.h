// Writing a whole buffer to a descriptor, through short writes and signals.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>

namespace base {

// Writes size bytes from data to fd. Returns 0, or the errno of the write that failed; a write
// that makes no progress counts as EIO, so a full device cannot make the loop spin.
int WriteAll(int fd, const void* data, std::size_t size);

} // namespace base
