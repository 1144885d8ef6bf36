// Test helper, preloaded into the program: a slow disk for snapshots. The first write() into a
// snapshot's file while it has no name yet (unnamed, which the descriptor shows as
// "#INODE (deleted)", or the temporary ".NAME.jpg.PID-N.tmp") writes half the bytes, then waits
// SLOW_SNAPSHOT_WRITE_MS milliseconds (1500 unless set) before it returns that short count, so
// a test can act while the picture is half written; the writer goes on with the rest, as after
// any short write. Every other write is the system's own.
// SPDX-License-Identifier: MIT
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include <sys/syscall.h>
#include <unistd.h>

namespace {

// A JPEG stream begins with its start-of-image marker.
bool IsSnapshotTemporary(int fd, const void* data, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (size < 2 || bytes[0] != 0xFF || bytes[1] != 0xD8)
        return false;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[PATH_MAX];
    const ssize_t n = ::readlink(link, path, sizeof path);
    if (n <= 0)
        return false;
    const std::string_view shown(path, static_cast<std::size_t>(n));
    const std::string_view name = shown.substr(shown.rfind('/') + 1);
    return (name.starts_with('#') && name.ends_with(" (deleted)")) ||
           (name.starts_with('.') && name.ends_with(".tmp") &&
            name.find(".jpg.") != std::string_view::npos);
}

// The whole wait, whatever signal comes meanwhile.
void Wait(long ms) {
    timespec left{ms / 1000, (ms % 1000) * 1000000};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

} // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size) {
    static thread_local bool inside = false; // readlink and friends never come back here
    if (!inside && size > 1) {
        inside = true;
        const bool slow = IsSnapshotTemporary(fd, data, size) && ::lseek(fd, 0, SEEK_CUR) == 0;
        inside = false;
        if (slow) {
            const long written = ::syscall(SYS_write, fd, data, size / 2);
            const char* ms = std::getenv("SLOW_SNAPSHOT_WRITE_MS");
            const int saved = errno;
            Wait(ms ? std::atol(ms) : 1500);
            errno = saved;
            return written;
        }
    }
    return ::syscall(SYS_write, fd, data, size);
}
