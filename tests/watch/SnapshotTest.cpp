// Tests of snapshot files: names, JPEG bytes against cjpeg, and every failure path.
// SPDX-License-Identifier: MIT
#include "watch/Snapshot.h"
#include "FailingClose.h"
#include "LimitedFileSystem.h"
#include "StalledWrite.h"
#include "tests/common/TempDir.h"
#include "watch/Frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <jpeglib.h>
// jerror.h after jpeglib.h: the message numbers of the library's errors.
#include <jerror.h>

namespace fs = std::filesystem;

using watch::CountedName;
using watch::Frame;
using watch::SaveSnapshot;
using watch::SnapshotError;
using watch::SnapshotName;
using watch::TColor;

namespace {

std::tm LocalTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

struct NameCase {
    std::tm time;
    const char* expected;
};

// Catches missing zero padding, a 12-hour clock, and the time part left in (or the date part
// lost) at midnight.
TEST(SnapshotName, FollowsTheLocalTime) {
    const NameCase cases[] = {
        {LocalTime(2009, 3, 3, 14, 25, 36), "20090303 142536.jpg"},
        {LocalTime(2010, 1, 1, 9, 5, 3), "20100101 090503.jpg"},
        {LocalTime(2009, 12, 31, 23, 59, 59), "20091231 235959.jpg"},
        {LocalTime(2009, 3, 4, 0, 0, 0), "20090304.jpg"},
        {LocalTime(2009, 3, 4, 0, 0, 1), "20090304 000001.jpg"},
        {LocalTime(2009, 3, 4, 0, 1, 0), "20090304 000100.jpg"},
        {LocalTime(2009, 3, 4, 12, 0, 0), "20090304 120000.jpg"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SnapshotName(c.time), c.expected);
}

std::vector<unsigned char> ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The same pixels as a binary PPM, for the oracle.
void WritePpm(const Frame& f, const fs::path& p) {
    std::ofstream out(p, std::ios::binary);
    out << "P6\n" << f.Width() << " " << f.Height() << "\n255\n";
    for (int y = 0; y < f.Height(); ++y)
        for (int x = 0; x < f.Width(); ++x) {
            const TColor c = f.Read(x, y);
            const char rgb[3] = {static_cast<char>(c & 0xFF), static_cast<char>((c >> 8) & 0xFF),
                                 static_cast<char>((c >> 16) & 0xFF)};
            out.write(rgb, 3);
        }
}

Frame Pattern(int w, int h, bool noise) {
    Frame f;
    f.SetSize(w, h);
    std::mt19937 rng(static_cast<unsigned>(w * 31 + h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const TColor r = noise ? rng() & 0xFF : static_cast<TColor>(x * 255 / std::max(1, w));
            const TColor g = noise ? rng() & 0xFF : static_cast<TColor>(y * 255 / std::max(1, h));
            const TColor b = noise ? rng() & 0xFF : static_cast<TColor>((x + y) & 0xFF);
            f.Scanline(y)[x] = r | g << 8 | b << 16;
        }
    return f;
}

std::string Quoted(const fs::path& p) {
    return "'" + p.string() + "'";
}

struct OracleCase {
    const char* name;
    int width, height;
    bool noise;
};

void PrintTo(const OracleCase& c, std::ostream* os) {
    *os << c.name;
}

class SnapshotOracle : public ::testing::TestWithParam<OracleCase> {};

// Catches any departure from the snapshot encoder settings (quality, baseline tables, float
// DCT, sampling, header, colour order, row order): the file must equal, byte for byte, what
// the library's own cjpeg writes with those settings. Noise makes the stream larger than the
// first output buffer, so its growth is covered too.
TEST_P(SnapshotOracle, BytesEqualCjpegAndDecodeToFrameSize) {
    const OracleCase& c = GetParam();
    if (std::string(CJPEG_PATH).empty() || std::string(DJPEG_PATH).empty())
        GTEST_SKIP() << "cjpeg/djpeg (libjpeg-turbo-progs) not installed";
    testing_support::TempWorkDir dir;
    const Frame frame = Pattern(c.width, c.height, c.noise);
    SaveSnapshot(frame, "20090303 142536.jpg");
    WritePpm(frame, "in.ppm");
    ASSERT_EQ(std::system((std::string(CJPEG_PATH) +
                           " -quality 90 -baseline -dct float -outfile oracle.jpg in.ppm")
                              .c_str()),
              0);
    const auto ours = ReadFile("20090303 142536.jpg");
    ASSERT_GT(ours.size(), 4u);
    EXPECT_EQ(ours, ReadFile("oracle.jpg"));

    ASSERT_EQ(std::system((std::string(DJPEG_PATH) + " -pnm -outfile decoded.ppm " +
                           Quoted("20090303 142536.jpg"))
                              .c_str()),
              0);
    std::ifstream decoded("decoded.ppm", std::ios::binary);
    std::string magic;
    int w = 0, h = 0, maxval = 0;
    decoded >> magic >> w >> h >> maxval;
    EXPECT_EQ(magic, "P6"); // three components; a greyscale image decodes as P5
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
    EXPECT_EQ(maxval, 255);
}

INSTANTIATE_TEST_SUITE_P(Frames, SnapshotOracle,
                         ::testing::Values(OracleCase{"Preview352x288", 352, 288, false},
                                           OracleCase{"Noise352x288", 352, 288, true},
                                           OracleCase{"PartialBlocks37x19", 37, 19, false},
                                           OracleCase{"OnePixel", 1, 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches the counter put anywhere but before the extension (or lost on a name without one,
// or put inside a folder's name), and a counter given to a name that needs none.
TEST(CountedName, PutsTheCounterBeforeTheExtension) {
    const struct {
        const char* name;
        int counter;
        const char* expected;
    } cases[] = {
        {"20261225 031600.jpg", 1, "20261225 031600.jpg"},
        {"20261225 031600.jpg", 2, "20261225 031600-2.jpg"},
        {"20261225 031600.jpg", 13, "20261225 031600-13.jpg"},
        {"20261225.jpg", 2, "20261225-2.jpg"},
        {"plain", 3, "plain-3"},
        {"shots.d/plain", 2, "shots.d/plain-2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CountedName(c.name, c.counter), c.expected) << c.name << " " << c.counter;
}

std::vector<std::string> EntriesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The file systems a snapshot meets: one with unnamed files (O_TMPFILE) and the no-replace
// rename, as the tests run on, and the ones without, where the named temporary and then the
// hard link take over.
struct FileSystemCase {
    const char* name;
    int unnamedError; // what an O_TMPFILE open answers; 0: it works
    int renameError;  // what the no-replace rename answers; 0: it works
};

void PrintTo(const FileSystemCase& c, std::ostream* os) {
    *os << c.name;
}

const FileSystemCase kFileSystems[] = {
    {"UnnamedFiles", 0, 0},
    {"NoUnnamedFiles", EOPNOTSUPP, 0},
    {"UnnamedFlagUnknownEisdir", EISDIR, 0},
    {"UnnamedFlagUnknownEinval", EINVAL, 0},
    {"NoNoReplaceRename", EOPNOTSUPP, EINVAL},
};

class SnapshotOnFileSystem : public ::testing::TestWithParam<FileSystemCase> {};

// Catches an existing file replaced (truncated, appended to or renamed over) when its name
// comes round again, a counter that skips or reuses a name, one that gives up at a file the
// user may not write to, and a temporary file left beside the snapshots; on each file system,
// so a fallback that is never taken (the snapshot fails) or leaves its temporary fails too.
TEST_P(SnapshotOnFileSystem, KeepsAnExistingFileAndTakesTheNextCountedName) {
    const FileSystemCase& c = GetParam();
    testing_support::TempWorkDir dir;
    const Frame frame = Pattern(64, 48, false);
    {
        std::ofstream old("same.jpg", std::ios::binary);
        old << std::string(1 << 20, 'x');
    }
    const auto old = ReadFile("same.jpg");
    { std::ofstream("same-3.jpg") << "kept"; }
    ::chmod("same-3.jpg", 0444);
    LimitedFileSystem limited(c.unnamedError, c.renameError);
    EXPECT_EQ(SaveSnapshot(frame, "fresh.jpg"), "fresh.jpg");
    EXPECT_EQ(SaveSnapshot(frame, "same.jpg"), "same-2.jpg");
    EXPECT_EQ(SaveSnapshot(frame, "same.jpg"), "same-4.jpg");
    EXPECT_EQ(ReadFile("same.jpg"), old);
    EXPECT_EQ(ReadFile("same-3.jpg"), std::vector<unsigned char>({'k', 'e', 'p', 't'}));
    EXPECT_EQ(ReadFile("same-2.jpg"), ReadFile("fresh.jpg"));
    EXPECT_EQ(ReadFile("same-4.jpg"), ReadFile("fresh.jpg"));
    EXPECT_EQ(EntriesIn(dir.path()),
              (std::vector<std::string>{"fresh.jpg", "same-2.jpg", "same-3.jpg", "same-4.jpg",
                                        "same.jpg"}));
    // The limits were met, so the path under test was the one taken.
    EXPECT_EQ(limited.UnnamedRefused(), c.unnamedError != 0 ? 3 : 0);
    if (c.renameError != 0) {
        EXPECT_GE(limited.RenamesRefused(), 3);
    }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, SnapshotOnFileSystem, ::testing::ValuesIn(kFileSystems),
                         [](const auto& info) { return std::string(info.param.name); });

struct CreateFailure {
    const char* name;
    std::string file;
    // Prepares the working directory; returns the directory the message must show.
    std::function<std::string(const fs::path& dir)> prepare;
    const char* reason;
    int entriesLeft;         // what the working directory holds afterwards
    std::string saveAs = {}; // the name given to the writer, when not file
};

void PrintTo(const CreateFailure& c, std::ostream* os) {
    *os << c.name;
}

class SnapshotCreateFailure : public ::testing::TestWithParam<CreateFailure> {};

// Catches a wrong or relative path in the message, a missing system text, and a file left
// behind (or encoding done) when creation fails.
TEST_P(SnapshotCreateFailure, ReportsFullPathAndLeavesNoFile) {
    const CreateFailure& c = GetParam();
    testing_support::TempWorkDir dir;
    const std::string shownDir = c.prepare(dir.path());
    ::alarm(30); // an open that blocks (a pipe waiting for its reader) ends the run loudly
    try {
        SaveSnapshot(Pattern(8, 8, false), c.saveAs.empty() ? c.file : c.saveAs);
        ::alarm(0);
        FAIL() << "no error raised";
    } catch (const SnapshotError& e) {
        ::alarm(0);
        EXPECT_EQ(std::string(e.what()),
                  "Cannot create file \"" + shownDir + "/" + c.file + "\". " + c.reason);
    }
    std::error_code ec;
    EXPECT_FALSE(fs::is_regular_file(dir.path() / c.file, ec));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path(), ec), fs::directory_iterator()),
              c.entriesLeft);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SnapshotCreateFailure,
    ::testing::Values(
        CreateFailure{"MissingDirectory", "missing/x.jpg",
                      [](const fs::path& d) { return d.string(); }, "No such file or directory", 0},
        CreateFailure{"NameIsADirectory", "taken.jpg",
                      [](const fs::path& d) {
                          fs::create_directory(d / "taken.jpg");
                          return d.string();
                      },
                      "Is a directory", 1},
        // The working directory removed while the program is in it: getcwd fails, and
        // the message still names where the file was meant to go.
        CreateFailure{"WorkingDirectoryRemoved", "20090303 142536.jpg",
                      [](const fs::path& d) {
                          fs::remove(d);
                          return d.string();
                      },
                      "No such file or directory", 0},
        // A named pipe with no reader: an open that waits for one hangs the window.
        CreateFailure{"NamedPipeWithoutReader", "20090303 142536.jpg",
                      [](const fs::path& d) {
                          ::mkfifo((d / "20090303 142536.jpg").c_str(), 0666);
                          return d.string();
                      },
                      "No such device or address", 1},
        // A link planted at the name: following it creates (or overwrites) the file
        // it points to, wherever that is.
        CreateFailure{"LinkAtTheName", "20090303 142536.jpg",
                      [](const fs::path& d) {
                          fs::create_symlink(d / "elsewhere", d / "20090303 142536.jpg");
                          return d.string();
                      },
                      "Too many levels of symbolic links", 1},
        // The name taken by an earlier snapshot, the counted name by a link: the
        // message names the counted name, which the snapshot was to have.
        CreateFailure{"LinkAtTheCountedName", "20090303 142536-2.jpg",
                      [](const fs::path& d) {
                          std::ofstream(d / "20090303 142536.jpg") << "earlier";
                          fs::create_symlink(d / "elsewhere", d / "20090303 142536-2.jpg");
                          return d.string();
                      },
                      "Too many levels of symbolic links", 2, "20090303 142536.jpg"}),
    [](const auto& info) { return std::string(info.param.name); });

// Catches a file that is not a regular one being written to or truncated: a link to a file
// must leave that file alone, a pipe that has a reader must get no bytes. (A device such as
// /dev/full stays out of the test: a writer with this fault, run as root, would remove it.)
TEST(SaveSnapshot, RefusesWhatIsNotARegularFile) {
    testing_support::TempWorkDir dir;
    { std::ofstream("victim") << "keep"; }
    fs::create_symlink(dir.path() / "victim", "link.jpg");
    ASSERT_EQ(::mkfifo("pipe.jpg", 0666), 0);
    const int reader = ::open("pipe.jpg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const struct {
        std::string name, shown, reason;
    } cases[] = {
        {"link.jpg", dir.path().string() + "/link.jpg", "Too many levels of symbolic links"},
        {"pipe.jpg", dir.path().string() + "/pipe.jpg", "Invalid argument"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            SaveSnapshot(Pattern(8, 8, false), c.name);
            ADD_FAILURE() << "no error raised";
        } catch (const SnapshotError& e) {
            EXPECT_EQ(std::string(e.what()), "Cannot create file \"" + c.shown + "\". " + c.reason);
        }
    }
    char byte = 0;
    EXPECT_EQ(::read(reader, &byte, 1), 0); // end of file: no byte came, no writer kept it open
    ::close(reader);
    EXPECT_EQ(ReadFile("victim"), std::vector<unsigned char>({'k', 'e', 'e', 'p'}));
    EXPECT_TRUE(fs::is_symlink("link.jpg"));
    EXPECT_TRUE(fs::exists("pipe.jpg"));
}

// Catches a write that fails half-way (a full disk, here the file-size limit) passing as
// success, and the truncated snapshot left behind.
TEST(SaveSnapshot, FailedWriteIsReportedAndLeavesNothing) {
    testing_support::TempWorkDir dir;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto previous = std::signal(SIGXFSZ, SIG_IGN); // EFBIG instead of the signal
    rlimit small = saved;
    small.rlim_cur = 1000; // the noise picture's stream is far larger
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string message;
    try {
        SaveSnapshot(Pattern(64, 48, true), "big.jpg");
    } catch (const SnapshotError& e) {
        message = e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(message, "Cannot write file \"" + dir.path().string() + "/big.jpg\". File too large");
    EXPECT_TRUE(EntriesIn(dir.path()).empty()); // neither the snapshot nor its temporary file
}

// Catches a failing close (a deferred write error) passing as success, and the file that
// may hold a damaged picture left behind or given the snapshot's name: an unnamed file is
// closed once linked (its descriptor shows it as "#INODE (deleted)"), a named temporary before.
TEST(SaveSnapshot, FailedCloseIsReportedAndLeavesNothing) {
    const struct {
        const char* name;
        int unnamedError;
        const char* closing; // the name the descriptor shows
    } cases[] = {
        {"UnnamedFile", 0, "#"},
        {"NamedTemporary", EOPNOTSUPP, ".close.jpg."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TempWorkDir dir;
        std::string message;
        {
            LimitedFileSystem limited(c.unnamedError);
            FailingClose failing(c.closing);
            try {
                SaveSnapshot(Pattern(64, 48, false), "close.jpg");
            } catch (const SnapshotError& e) {
                message = e.what();
            }
            EXPECT_EQ(failing.Failures(), 1);
        }
        EXPECT_EQ(message, "Cannot write file \"" + dir.path().string() +
                               "/close.jpg\". Input/output error");
        EXPECT_TRUE(EntriesIn(dir.path()).empty());
    }
}

// A child process of this test that dies at once; its pid is free (until the system reuses
// it, which takes a wrap of the pid numbers).
pid_t DeadPid() {
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

// Whether process pid holds a regular file open that has some bytes in it.
bool HoldsPartialFile(pid_t pid) {
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fds, ec)) {
        struct stat st {};
        if (::stat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
            return true;
    }
    return false;
}

class SnapshotKilledMidWrite : public ::testing::TestWithParam<FileSystemCase> {};

// Catches a name that exists while the picture is only half written, so that a process killed
// there (SIGKILL, a power cut) leaves a file behind for ever: with unnamed files nothing is
// left at all; without them the hidden temporary stays, and the watch's start removes it.
TEST_P(SnapshotKilledMidWrite, LeavesNothingOnceTheWatchStarts) {
    const FileSystemCase& c = GetParam();
    testing_support::TempWorkDir dir;
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe[0]);
        try {
            LimitedFileSystem limited(c.unnamedError);
            StalledWrite stalled(pipe[1]);
            SaveSnapshot(Pattern(352, 288, true), "killed.jpg");
        } catch (...) {
        }
        ::_exit(3); // the write never stalled
    }
    ::close(pipe[1]);
    pollfd ready{pipe[0], POLLIN, 0};
    const bool stalled = ::poll(&ready, 1, 20000) == 1 && (ready.revents & POLLIN) != 0;
    ::close(pipe[0]);
    EXPECT_TRUE(stalled) << "the snapshot's write did not begin";
    if (stalled) {
        EXPECT_TRUE(HoldsPartialFile(child));
        EXPECT_FALSE(fs::exists("killed.jpg")) << "named while half written";
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    const auto left = EntriesIn(dir.path());
    if (c.unnamedError == 0) {
        EXPECT_TRUE(left.empty()) << left.front();
    } else {
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left.front(), ".killed.jpg." + std::to_string(child) + "-0.tmp");
    }
    EXPECT_EQ(watch::RemoveStaleSnapshotTemporaries("."), c.unnamedError == 0 ? 0 : 1);
    EXPECT_TRUE(EntriesIn(dir.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(FileSystems, SnapshotKilledMidWrite,
                         ::testing::Values(kFileSystems[0], kFileSystems[1]),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches the removal of what is not this program's stale temporary: a file of the user's, one
// of another naming, one whose process still runs (it may be writing it now), and anything
// that is not a regular file (a link is never followed to remove its target).
TEST(RemoveStaleSnapshotTemporaries, RemovesOnlyThoseOfProcessesGone) {
    testing_support::TempWorkDir dir;
    const std::string dead = std::to_string(DeadPid());
    const std::string self = std::to_string(::getpid());
    enum Kind { File, Folder, Link };
    const struct {
        std::string name;
        Kind kind;
        bool kept;
    } cases[] = {
        {".20261225 031600.jpg." + dead + "-0.tmp", File, false},
        {".20261225 031600-2.jpg." + dead + "-12.tmp", File, false},
        {".20261225 031600.jpg." + self + "-0.tmp", File, true}, // this process's own
        {".20261225 031600.jpg.1-0.tmp", File, true},            // init runs
        {".20261225 031601.jpg." + dead + "-0.tmp", Folder, true},
        {".20261225 031602.jpg." + dead + "-0.tmp", Link, true},
        {".notes.txt." + dead + "-0.tmp", File, true},
        {"20261225 031600.jpg." + dead + "-0.tmp", File, true}, // not hidden
        {".20261225 031600.jpg." + dead + ".tmp", File, true},  // no attempt number
        {".20261225 031600.jpg." + dead + "-x.tmp", File, true},
        {"..jpg." + dead + "-0.tmp", File, true},
        {"20261225 031600.jpg", File, true},
    };
    { std::ofstream("target") << "keep"; }
    int removable = 0;
    for (const auto& c : cases) {
        if (c.kind == File)
            std::ofstream(c.name) << "x";
        else if (c.kind == Folder)
            fs::create_directory(c.name);
        else
            fs::create_symlink(dir.path() / "target", c.name);
        removable += c.kept ? 0 : 1;
    }
    EXPECT_EQ(watch::RemoveStaleSnapshotTemporaries(dir.path().string()), removable);
    for (const auto& c : cases)
        EXPECT_EQ(fs::exists(fs::symlink_status(c.name)), c.kept) << c.name;
    EXPECT_EQ(ReadFile("target"), std::vector<unsigned char>({'k', 'e', 'e', 'p'}));
}

// Catches a library error escaping as a crash or as success, and an empty file left at the
// name: the library's message number is reported and no file is made.
TEST(SaveSnapshot, EncoderErrorGivesLibraryMessageNumber) {
    testing_support::TempWorkDir dir;
    const Frame empty;
    Frame wide;
    wide.SetSize(JPEG_MAX_DIMENSION + 1, 1);
    const struct {
        const Frame& frame;
        int code;
    } cases[] = {{empty, JERR_EMPTY_IMAGE}, {wide, JERR_IMAGE_TOO_BIG}};
    for (const auto& c : cases) {
        try {
            SaveSnapshot(c.frame, "bad.jpg");
            ADD_FAILURE() << "no error raised for code " << c.code;
        } catch (const SnapshotError& e) {
            EXPECT_EQ(std::string(e.what()), "JPEG error #" + std::to_string(c.code));
        }
        EXPECT_TRUE(EntriesIn(dir.path()).empty());
    }
}

} // namespace
