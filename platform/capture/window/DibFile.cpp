// Device-independent bitmap files: the picture as a 24-bit BMP, replaced on disk in one step.
// SPDX-License-Identifier: MIT
#include "platform/capture/window/DibFile.h"

#include "base/UniqueFd.h"
#include "base/WriteAll.h"

#include <QImage>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace capture {

namespace {

void put16(std::string& out, std::uint16_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>(value >> 8));
}

void put32(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// The file a save at path replaces: path itself, or the file that the chain of symbolic links
// at path ends in (a link is written through, not replaced). A relative link is relative to
// the folder that holds it. Empty when the chain cannot be followed (a loop, a folder that
// cannot be read).
struct Target {
    std::string path;
    bool exists = false;
    struct stat old {};
};

std::optional<Target> resolveTarget(const char* path) {
    Target target{path};
    for (int links = 0; links < 40; ++links) {
        if (::lstat(target.path.c_str(), &target.old) != 0)
            return errno == ENOENT ? std::optional<Target>(target) : std::nullopt;
        if (!S_ISLNK(target.old.st_mode)) {
            target.exists = true;
            return target;
        }
        char link[PATH_MAX];
        const ssize_t n = ::readlink(target.path.c_str(), link, sizeof link);
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link)
            return std::nullopt;
        const std::string_view to(link, static_cast<std::size_t>(n));
        const std::size_t slash = target.path.rfind('/');
        if (to.front() == '/' || slash == std::string::npos)
            target.path.assign(to);
        else
            target.path = target.path.substr(0, slash + 1).append(to);
    }
    return std::nullopt;
}

// Gives the new file the old one's owner and group where the process may: any owner for
// root, otherwise only a group the user belongs to; what is not allowed stays the user's.
void keepOwner(int fd, const struct stat& old) {
    if (::fchown(fd, old.st_uid, old.st_gid) == 0)
        return;
    if (::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
        // Not one of the user's groups either: the new file keeps the user's own.
    }
}

} // namespace

std::string EncodeDib(const QImage& picture) {
    if (picture.isNull() || picture.width() <= 0 || picture.height() <= 0)
        return {};
    const QImage rgb = picture.format() == QImage::Format_RGB888
                           ? picture
                           : picture.convertToFormat(QImage::Format_RGB888);
    const std::uint64_t width = static_cast<std::uint64_t>(rgb.width());
    const std::uint64_t height = static_cast<std::uint64_t>(rgb.height());
    const std::uint64_t stride = (width * 3 + 3) & ~std::uint64_t{3};
    const std::uint64_t imageSize = stride * height;
    constexpr std::uint32_t headers = 14 + 40;
    if (imageSize + headers > UINT32_MAX)
        return {};

    std::string out;
    out.reserve(headers + imageSize);
    out += "BM";
    put32(out, static_cast<std::uint32_t>(headers + imageSize));
    put32(out, 0); // two reserved 16-bit fields
    put32(out, headers);
    put32(out, 40);
    put32(out, static_cast<std::uint32_t>(width));
    put32(out, static_cast<std::uint32_t>(height)); // positive: rows run bottom-up
    put16(out, 1);                                  // planes
    put16(out, 24);                                 // bits per pixel
    put32(out, 0);                                  // BI_RGB, uncompressed
    put32(out, static_cast<std::uint32_t>(imageSize));
    put32(out, 2835); // 72 dots per inch, in pixels per metre
    put32(out, 2835);
    put32(out, 0); // colours used
    put32(out, 0); // important colours

    const std::size_t padding = static_cast<std::size_t>(stride - width * 3);
    for (int y = rgb.height() - 1; y >= 0; --y) {
        const uchar* row = rgb.constScanLine(y);
        for (std::uint64_t x = 0; x < width; ++x) {
            const uchar* pixel = row + x * 3;
            out.push_back(static_cast<char>(pixel[2]));
            out.push_back(static_cast<char>(pixel[1]));
            out.push_back(static_cast<char>(pixel[0]));
        }
        out.append(padding, '\0');
    }
    return out;
}

bool WriteFileReplacing(const char* path, std::string_view bytes) {
    if (!path || !*path)
        return false;
    const std::optional<Target> target = resolveTarget(path);
    if (!target)
        return false;
    if (target->exists) {
        // Only a regular file is replaced: renaming over a pipe, a device or a folder would
        // destroy something that is not a picture. One the user may not write to stays too,
        // as opening it for writing would fail.
        if (!S_ISREG(target->old.st_mode) ||
            ::faccessat(AT_FDCWD, target->path.c_str(), W_OK, AT_EACCESS) != 0)
            return false;
    }
    const std::size_t slash = target->path.rfind('/');
    const std::string folder =
        slash == std::string::npos ? std::string() : target->path.substr(0, slash + 1);

    // A short name of our own, so a long target name cannot push it past NAME_MAX; O_EXCL
    // makes a clash with another writer fail instead of sharing the file. While it replaces
    // an existing file it starts readable by its owner only, until it has that file's mode.
    static std::atomic<unsigned> counter{0};
    std::string temporary;
    base::UniqueFd fd;
    for (int attempt = 0; attempt < 16 && !fd.isValid(); ++attempt) {
        char name[64];
        std::snprintf(name, sizeof name, ".dib-%ld-%u.tmp", static_cast<long>(::getpid()),
                      counter.fetch_add(1));
        temporary = folder + name;
        fd = base::UniqueFd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                   target->exists ? 0600 : 0666));
        if (!fd.isValid() && errno != EEXIST)
            return false;
    }
    if (!fd.isValid())
        return false;

    bool ok = true;
    if (target->exists) {
        keepOwner(fd.get(), target->old);
        // After the owner: a change of owner clears the set-user-ID and set-group-ID bits.
        ok = ::fchmod(fd.get(), target->old.st_mode & 07777) == 0;
    }
    ok = ok && base::WriteAll(fd.get(), bytes.data(), bytes.size()) == 0;
    // fsync before rename: otherwise a crash right after could leave the new name pointing
    // at an empty file on some file systems.
    ok = ok && ::fsync(fd.get()) == 0;
    ok = (::close(fd.release()) == 0) && ok;
    ok = ok && ::rename(temporary.c_str(), target->path.c_str()) == 0;
    if (!ok)
        ::unlink(temporary.c_str());
    return ok;
}

} // namespace capture
