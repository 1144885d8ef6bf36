// Snapshot files: the name built from the local time, and the JPEG writer over libjpeg (API 62).
// SPDX-License-Identifier: MIT
#include "watch/Snapshot.h"

#include "base/UniqueFd.h"
#include "base/WriteAll.h"
#include "watch/Frame.h"

#include <bit>
#include <cerrno>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h> // renameat2
#include <sys/stat.h>
#include <unistd.h>

// jpeglib.h needs FILE and size_t declared before it.
#include <jerror.h>
#include <jpeglib.h>

static_assert(JPEG_LIB_VERSION == 62, "the snapshot encoder is written for libjpeg API 62");

namespace watch {

std::string SnapshotName(const std::tm& t) {
    // long long: no overflow for any tm_year, so odd clocks still give a name.
    const long long year = 1900LL + t.tm_year;
    const int month = t.tm_mon + 1;
    char text[96];
    if (t.tm_hour == 0 && t.tm_min == 0 && t.tm_sec == 0)
        std::snprintf(text, sizeof text, "%04lld%02d%02d.jpg", year, month, t.tm_mday);
    else
        std::snprintf(text, sizeof text, "%04lld%02d%02d %02d%02d%02d.jpg", year, month, t.tm_mday,
                      t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

namespace {

using base::UniqueFd;

// The path that a message shows for name: the working directory joined with name. When the
// working directory no longer exists, getcwd fails; the kernel still knows where it was and
// shows it as "<path> (deleted)". The mark is dropped so the message names the path the file
// was meant to have; the system text ("No such file or directory") says what went wrong.
std::string FullPath(const std::string& name) {
    if (!name.empty() && name.front() == '/')
        return name;
    std::string dir;
    if (const std::unique_ptr<char, decltype(&std::free)> cwd{::getcwd(nullptr, 0), &std::free})
        dir = cwd.get();
    else {
        char link[4096];
        const ssize_t n = ::readlink("/proc/self/cwd", link, sizeof link);
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link)
            return name;
        dir.assign(link, static_cast<std::size_t>(n));
        constexpr std::string_view kDeleted = " (deleted)";
        if (dir.ends_with(kDeleted))
            dir.resize(dir.size() - kDeleted.size());
    }
    if (dir.empty() || dir.back() != '/')
        dir += '/';
    return dir + name;
}

[[noreturn]] void ThrowFileError(const char* what, const std::string& name, int error) {
    throw SnapshotError(std::string("Cannot ") + what + " file \"" + FullPath(name) + "\". " +
                            std::strerror(error),
                        name);
}

// The library's error exit jumps back into RunEncoder, so no C++ exception ever crosses
// libjpeg's C frames; the caller raises the error once the library has returned.
struct ErrorManager {
    jpeg_error_mgr pub; // first member: the library sees only this
    std::jmp_buf jump;
};

void ErrorExit(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}

void OutputMessage(j_common_ptr) {} // warnings and trace messages are dropped

// Collects the compressed stream in one growing buffer that this code owns, so nothing is
// lost or leaked when the encoder fails halfway.
struct MemoryDestination {
    jpeg_destination_mgr pub; // first member: the library sees only this
    std::unique_ptr<JOCTET[]> data;
    std::size_t capacity = 0;
    std::size_t size = 0;
};

void InitDestination(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<MemoryDestination*>(cinfo->dest);
    dest->pub.next_output_byte = dest->data.get();
    dest->pub.free_in_buffer = dest->capacity;
}

boolean EmptyOutputBuffer(j_compress_ptr cinfo) {
    // Called when the whole buffer is full. Doubles it; a failed allocation becomes the
    // library's own out-of-memory error, raised only after the C++ objects here are gone.
    auto* dest = reinterpret_cast<MemoryDestination*>(cinfo->dest);
    const std::size_t used = dest->capacity;
    bool grown = false;
    try {
        auto bigger = std::make_unique_for_overwrite<JOCTET[]>(used * 2);
        std::memcpy(bigger.get(), dest->data.get(), used);
        dest->data = std::move(bigger);
        dest->capacity = used * 2;
        grown = true;
    } catch (...) {
    }
    if (!grown)
        ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 1);
    dest->pub.next_output_byte = dest->data.get() + used;
    dest->pub.free_in_buffer = dest->capacity - used;
    return TRUE;
}

void TermDestination(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<MemoryDestination*>(cinfo->dest);
    dest->size = dest->capacity - dest->pub.free_in_buffer;
}

// Owns the compressor for one snapshot; destroying a compressor that was never created (the
// struct still zeroed) is harmless, so the destructor runs on every path.
struct Compressor {
    jpeg_compress_struct cinfo{};
    ErrorManager err{};
    MemoryDestination dest{};

    Compressor() {
        cinfo.err = jpeg_std_error(&err.pub);
        err.pub.error_exit = ErrorExit;
        err.pub.output_message = OutputMessage;
        dest.pub.init_destination = InitDestination;
        dest.pub.empty_output_buffer = EmptyOutputBuffer;
        dest.pub.term_destination = TermDestination;
    }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;
    ~Compressor() { jpeg_destroy_compress(&cinfo); }
};

// A frame's pixel is the 32-bit value 0x00BBGGRR; in memory that is R, G, B, 0 on a
// little-endian machine, so rows go to the encoder as they are, with no conversion copy.
constexpr J_COLOR_SPACE kFrameColorSpace =
    std::endian::native == std::endian::little ? JCS_EXT_RGBX : JCS_EXT_XBGR;

// Encodes frame into c.dest. Returns 0, or the library's message number when it failed.
// All state that outlives a longjmp lives in c, outside this function, and nothing here has
// a destructor, so the jump skips no C++ cleanup.
int RunEncoder(Compressor& c, const Frame& frame) {
    if (setjmp(c.err.jump) != 0)
        return c.err.pub.msg_code;

    jpeg_CreateCompress(&c.cinfo, JPEG_LIB_VERSION, sizeof(jpeg_compress_struct));
    c.cinfo.dest = &c.dest.pub;
    c.cinfo.image_width = static_cast<JDIMENSION>(frame.Width());
    c.cinfo.image_height = static_cast<JDIMENSION>(frame.Height());
    c.cinfo.input_components = 4; // R, G, B and the unused byte, which the encoder skips
    c.cinfo.in_color_space = kFrameColorSpace;
    jpeg_set_defaults(&c.cinfo);
    jpeg_set_quality(&c.cinfo, 90, TRUE);
    c.cinfo.dct_method = JDCT_FLOAT;

    jpeg_start_compress(&c.cinfo, TRUE);
    for (int y = 0; y < frame.Height(); ++y) {
        // The encoder only reads its input rows.
        JSAMPROW row = reinterpret_cast<JSAMPROW>(const_cast<TColor*>(frame.Scanline(y)));
        jpeg_write_scanlines(&c.cinfo, &row, 1);
    }
    jpeg_finish_compress(&c.cinfo);
    return 0;
}

// The folder part of name ("" for the working directory, else up to and with its last slash).
std::string FolderOf(const std::string& name) {
    const std::size_t slash = name.rfind('/');
    return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

// The file the picture is written to before it takes its name. Where the file system has
// O_TMPFILE it has no name at all (temporary is empty), so a process killed halfway leaves
// nothing behind; elsewhere it is a hidden file beside the snapshot, named by
// TemporaryName, which RemoveStaleSnapshotTemporaries recognises.
struct PendingFile {
    UniqueFd fd;
    std::string temporary;
    struct stat st {};
};

std::string TemporaryName(const std::string& name, int attempt) {
    const std::string folder = FolderOf(name);
    return folder + '.' + name.substr(folder.size()) + '.' + std::to_string(::getpid()) + '-' +
           std::to_string(attempt) + ".tmp";
}

// The unnamed file is linked through its /proc/self/fd entry, which needs no privilege
// (linkat's AT_EMPTY_PATH does); without /proc the named temporary is used.
bool CanLinkUnnamedFiles() {
    static const bool can = ::access("/proc/self/fd", X_OK) == 0;
    return can;
}

// An unnamed file in name's folder, or an invalid descriptor when none can be made. A file
// system without O_TMPFILE answers EOPNOTSUPP (kernels and file systems that do not know the
// flag, EISDIR or EINVAL); every other failure (no folder, no right to write in it, a folder
// removed, which gives EPERM here) is left to the named temporary, whose error says best what
// is wrong.
UniqueFd CreateUnnamed(const std::string& name) {
    if (!CanLinkUnnamedFiles())
        return UniqueFd{};
    const std::string folder = FolderOf(name);
    return UniqueFd{
        ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666)};
}

// The pending file for name: unnamed where it can be, else a free hidden name beside name,
// unique to this process. O_EXCL with O_NOFOLLOW creates that or fails, so nothing that
// already exists is ever opened.
PendingFile CreatePending(const std::string& name) {
    PendingFile file;
    file.fd = CreateUnnamed(name);
    if (file.fd.isValid()) {
        if (::fstat(file.fd.get(), &file.st) != 0)
            ThrowFileError("create", name, errno);
        return file;
    }
    int error = EEXIST;
    for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
        file.temporary = TemporaryName(name, attempt);
        file.fd.reset(::open(file.temporary.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (file.fd.isValid()) {
            if (::fstat(file.fd.get(), &file.st) == 0)
                return file;
            error = errno;
            file.fd.reset();
            ::unlink(file.temporary.c_str());
            break;
        }
        error = errno;
    }
    ThrowFileError("create", name, error);
}

// Removes the file written under name, unless that name has meanwhile come to mean another file.
void RemoveWritten(const std::string& name, const struct stat& written) {
    struct stat now {};
    if (::lstat(name.c_str(), &now) == 0 && now.st_dev == written.st_dev &&
        now.st_ino == written.st_ino)
        ::unlink(name.c_str());
}

// Why a name that is taken by something other than a regular file cannot be a snapshot, as
// the open of that name for writing would say: a symbolic link is never followed (ELOOP), a
// folder cannot be written (EISDIR), a socket cannot be opened and a named pipe without a
// reader has nobody to write to (ENXIO); a pipe with a reader or a device is no file (EINVAL).
// Only a pipe is opened to tell (non-blocking, so it never waits for a reader); nothing is
// written to it.
int WhyNotAFile(const std::string& name, const struct stat& st) {
    if (S_ISLNK(st.st_mode))
        return ELOOP;
    if (S_ISDIR(st.st_mode))
        return EISDIR;
    if (S_ISSOCK(st.st_mode))
        return ENXIO;
    if (S_ISFIFO(st.st_mode)) {
        const UniqueFd fd{::open(name.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC)};
        if (!fd.isValid())
            return errno;
    }
    return EINVAL;
}

// Gives the complete named temporary file the name target without ever replacing what is
// there. Returns 0, or the errno: EEXIST when target is taken.
int RenameWithoutReplacing(const std::string& temporary, const std::string& target) {
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return errno;
    // A file system without the no-replace rename: a new hard link, which fails when the name
    // exists, then the temporary name goes.
    if (::link(temporary.c_str(), target.c_str()) != 0)
        return errno;
    ::unlink(temporary.c_str());
    return 0;
}

// Gives the complete pending file the name target; a link, like the rename, never replaces
// what is there. Returns 0, or the errno: EEXIST when target is taken.
int NameWithoutReplacing(const PendingFile& file, const std::string& target) {
    if (!file.temporary.empty())
        return RenameWithoutReplacing(file.temporary, target);
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", file.fd.get());
    return ::linkat(AT_FDCWD, self, AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// Ends a pending file that will not become a snapshot: an unnamed one goes with its
// descriptor, a named one is removed.
void Discard(PendingFile& file) {
    file.fd.reset();
    if (!file.temporary.empty())
        RemoveWritten(file.temporary, file.st);
}

// Whether entry (a name in a folder) is a temporary file of TemporaryName's pattern for a
// snapshot, ".NAME.jpg.PID-N.tmp", and gives its PID.
bool IsSnapshotTemporary(std::string_view entry, long& pid) {
    constexpr std::string_view kEnd = ".tmp";
    if (entry.size() < 2 + kEnd.size() || entry.front() != '.' || !entry.ends_with(kEnd))
        return false;
    const std::string_view core = entry.substr(1, entry.size() - 1 - kEnd.size());
    const std::size_t dot = core.rfind('.');
    // NAME.jpg, with a NAME
    if (dot == std::string_view::npos || dot <= 4 || !core.substr(0, dot).ends_with(".jpg"))
        return false;
    const std::string_view counter = core.substr(dot + 1); // "PID-N"
    const std::size_t dash = counter.find('-');
    const auto digits = [](std::string_view text) {
        return !text.empty() && text.size() <= 9 &&
               text.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if (dash == std::string_view::npos || !digits(counter.substr(0, dash)) ||
        !digits(counter.substr(dash + 1)))
        return false;
    pid = std::strtol(std::string(counter.substr(0, dash)).c_str(), nullptr, 10);
    return pid > 0;
}

// The largest counter tried before a snapshot gives up on its name.
constexpr int kLastCounter = 9999;

} // namespace

std::string CountedName(const std::string& name, int counter) {
    if (counter < 2)
        return name;
    const std::size_t slash = name.rfind('/');
    const std::size_t dot = name.rfind('.');
    const std::size_t at =
        dot == std::string::npos || (slash != std::string::npos && dot < slash) ? name.size() : dot;
    return name.substr(0, at) + '-' + std::to_string(counter) + name.substr(at);
}

std::string SaveSnapshot(const Frame& frame, const std::string& name) {
    // Encoded first, so a library error leaves no file at all.
    Compressor c;
    // Room for a typical picture at this quality; the buffer doubles when it is not enough.
    c.dest.capacity =
        static_cast<std::size_t>(frame.Width()) * static_cast<std::size_t>(frame.Height()) + 16384;
    c.dest.data = std::make_unique_for_overwrite<JOCTET[]>(c.dest.capacity);
    if (const int code = RunEncoder(c, frame); code != 0)
        throw SnapshotError("JPEG error #" + std::to_string(code), name);

    PendingFile file = CreatePending(name);
    // The whole stream in one piece, on the disk before it has a name: otherwise a power cut
    // right after could leave the name holding an empty file on some file systems. A short
    // write, a failing fsync or close (a full disk) must not pass as success; the pending file
    // then goes and the message names the snapshot.
    int error = base::WriteAll(file.fd.get(), c.dest.data.get(), c.dest.size);
    if (error == 0 && ::fsync(file.fd.get()) != 0)
        error = errno;
    // A named temporary is closed before it takes its name, so a deferred write error leaves no
    // snapshot; an unnamed file must stay open until it is linked.
    if (error == 0 && !file.temporary.empty() && ::close(file.fd.release()) != 0)
        error = errno;
    if (error != 0) {
        Discard(file);
        ThrowFileError("write", name, error);
    }

    // The first free name of name, name-2, name-3, ...: a regular file already there is an
    // earlier snapshot (the same second again, a clock set back, the repeated hour when
    // daylight saving ends) and is kept.
    int counter = 1;
    for (int tries = 0; counter <= kLastCounter && tries <= 2 * kLastCounter; ++tries) {
        const std::string target = CountedName(name, counter);
        error = NameWithoutReplacing(file, target);
        if (error == 0) {
            if (file.fd.isValid() && ::close(file.fd.release()) != 0) {
                error = errno;
                RemoveWritten(target, file.st);
                ThrowFileError("write", name, error);
            }
            return target;
        }
        if (error != EEXIST) {
            Discard(file);
            ThrowFileError("create", target, error);
        }
        struct stat taken {};
        if (::lstat(target.c_str(), &taken) != 0)
            continue; // gone again meanwhile: the same name once more
        if (S_ISREG(taken.st_mode)) {
            ++counter;
            continue;
        }
        Discard(file);
        ThrowFileError("create", target, WhyNotAFile(target, taken));
    }
    Discard(file);
    ThrowFileError("create", name, EEXIST);
}

int RemoveStaleSnapshotTemporaries(const std::string& folder) {
    const UniqueFd dirFd{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (!dirFd.isValid())
        return 0;
    // fdopendir takes over the descriptor it is given, so the listing has one of its own.
    struct CloseDir {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    const std::unique_ptr<DIR, CloseDir> dir{::fdopendir(::fcntl(dirFd.get(), F_DUPFD_CLOEXEC, 0))};
    if (!dir)
        return 0;
    int removed = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        long pid = 0;
        if (!IsSnapshotTemporary(entry->d_name, pid) || pid == ::getpid())
            continue;
        // Only a process that no longer runs has left its temporary for good; one that does
        // (or EPERM: another user's) may be writing it now.
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
            continue;
        struct stat st {};
        if (::fstatat(dirFd.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode))
            continue;
        if (::unlinkat(dirFd.get(), entry->d_name, 0) == 0)
            ++removed;
    }
    return removed;
}

} // namespace watch
