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

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// jpeglib.h needs FILE and size_t declared before it.
#include <jerror.h>
#include <jpeglib.h>

static_assert(JPEG_LIB_VERSION == 62, "the snapshot encoder is written for libjpeg API 62");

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
                        std::strerror(error));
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

// Creates name, or truncates the regular file of that name, before any encoding starts. The
// open must never block the user-interface thread nor write somewhere else than a file of that
// name: O_NONBLOCK makes a named pipe without a reader fail at once (ENXIO) instead of waiting
// for one, O_NOFOLLOW refuses a symbolic link planted at the name (ELOOP), and anything else
// that is not a regular file (a pipe with a reader, a device) is refused before it is touched.
// The truncation waits until the file is known to be a regular one.
UniqueFd CreateRegularFile(const std::string& name, struct stat& st) {
    UniqueFd fd{
        ::open(name.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0666)};
    if (!fd.isValid())
        ThrowFileError("create", name, errno);
    if (::fstat(fd.get(), &st) != 0)
        ThrowFileError("create", name, errno);
    if (!S_ISREG(st.st_mode))
        ThrowFileError("create", name, EINVAL);
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0 ||
        ::ftruncate(fd.get(), 0) != 0)
        ThrowFileError("create", name, errno);
    return fd;
}

// Removes a snapshot that could not be written, unless the name has meanwhile come to mean
// another file: only what this writer created or truncated goes.
void RemoveWritten(const std::string& name, const struct stat& written) {
    struct stat now {};
    if (::lstat(name.c_str(), &now) == 0 && now.st_dev == written.st_dev &&
        now.st_ino == written.st_ino)
        ::unlink(name.c_str());
}

} // namespace

void SaveSnapshot(const Frame& frame, const std::string& name) {
    struct stat written {};
    UniqueFd fd = CreateRegularFile(name, written);

    Compressor c;
    // Room for a typical picture at this quality; the buffer doubles when it is not enough.
    c.dest.capacity =
        static_cast<std::size_t>(frame.Width()) * static_cast<std::size_t>(frame.Height()) + 16384;
    c.dest.data = std::make_unique_for_overwrite<JOCTET[]>(c.dest.capacity);
    if (const int code = RunEncoder(c, frame); code != 0)
        throw SnapshotError("JPEG error #" + std::to_string(code)); // the empty file stays

    // The whole stream in one piece. A short write or a failing close (a full disk) must not
    // pass as success, and a truncated snapshot is removed rather than left behind.
    if (const int error = base::WriteAll(fd.get(), c.dest.data.get(), c.dest.size); error != 0) {
        fd.reset();
        RemoveWritten(name, written);
        ThrowFileError("write", name, error);
    }
    if (::close(fd.release()) != 0) {
        const int error = errno;
        RemoveWritten(name, written);
        ThrowFileError("write", name, error);
    }
}
