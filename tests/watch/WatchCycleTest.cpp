// Tests of the watch cycle with fake preview, timer, clock and view and the real snapshot writer.
// SPDX-License-Identifier: MIT
#include "watch/WatchCycle.h"
#include "tests/common/TempDir.h"
#include "watch/Snapshot.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace watch;

namespace {

// Counts every call into the outside world that happens while the timer is on: a cycle must
// switch it off first and on again only at its very end.
struct TimerProbe {
    const WatchTimer* timer = nullptr;
    int callsWhileOn = 0;
    void Check() {
        if (timer->IsActive())
            ++callsWhileOn;
    }
};

class FakeTimer : public WatchTimer {
public:
    void Start() override {
        FActive = true;
        ++starts;
    }
    void Stop() override { FActive = false; }
    bool IsActive() const override { return FActive; }
    std::uint32_t Interval() const override { return FInterval; }
    void SetInterval(std::uint32_t ms) override { FInterval = ms; }

    int starts = 0;

private:
    bool FActive = true; // Connect has switched it on
    std::uint32_t FInterval = kQuietInterval;
};

class FakeSource : public PreviewSource {
public:
    explicit FakeSource(TimerProbe& probe) : FProbe(probe) {}
    int PreviewWidth() const override {
        FProbe.Check();
        return width;
    }
    int PreviewHeight() const override {
        FProbe.Check();
        return height;
    }
    void GrabPreviewArea(Frame& frame, int w, int h) override {
        FProbe.Check();
        if (fail)
            throw std::runtime_error("grab failed");
        ASSERT_EQ(frame.Width(), w);
        ASSERT_EQ(frame.Height(), h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                frame.Scanline(y)[x] = next.Read(x, y);
    }

    int width = 352;
    int height = 288;
    Frame next; // what the preview area displays
    bool fail = false;

private:
    TimerProbe& FProbe;
};

class FakeClock : public Clock {
public:
    explicit FakeClock(TimerProbe& probe) : FProbe(probe) {
        now.tm_year = 2009 - 1900;
        now.tm_mon = 2;
        now.tm_mday = 3;
        now.tm_hour = 14;
        now.tm_min = 25;
        now.tm_sec = 36;
    }
    std::tm LocalNow() override {
        FProbe.Check();
        return now;
    }
    std::tm now{};

private:
    TimerProbe& FProbe;
};

// Keeps copies of what it was given, as a view that converts frames at once would.
class FakeView : public WatchView {
public:
    explicit FakeView(TimerProbe& probe) : FProbe(probe) {}
    void SetTitle(const std::string& t) override {
        FProbe.Check();
        title = t;
    }
    void ShowCurrent(const Frame& f) override {
        FProbe.Check();
        current = f;
    }
    void ShowPrevious(const Frame& f) override {
        FProbe.Check();
        previous = f;
    }
    std::string title = "Webcam Demo";
    Frame current, previous;

private:
    TimerProbe& FProbe;
};

Frame Filled(TColor c, int n = 352 * 288, TColor rest = 0) {
    Frame f;
    f.SetSize(352, 288);
    for (int i = 0; i < 352 * 288; ++i)
        f.Scanline(0)[i] = i < n ? c : rest;
    return f;
}

bool SamePixels(const Frame& a, const Frame& b) {
    if (a.Width() != b.Width() || a.Height() != b.Height())
        return false;
    for (int y = 0; y < a.Height(); ++y)
        for (int x = 0; x < a.Width(); ++x)
            if (a.Read(x, y) != b.Read(x, y))
                return false;
    return true;
}

int FilesIn(const fs::path& dir) {
    return static_cast<int>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

bool IsJpeg(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    unsigned char soi[2] = {};
    in.read(reinterpret_cast<char*>(soi), 2);
    return soi[0] == 0xFF && soi[1] == 0xD8 && fs::file_size(p) > 100;
}

class WatchCycleTest : public ::testing::Test {
protected:
    WatchCycleTest() { probe.timer = &timer; }
    void TearDown() override { EXPECT_EQ(probe.callsWhileOn, 0) << "timer on inside a cycle"; }

    testing_support::TempWorkDir dir;
    TimerProbe probe;
    FakeTimer timer;
    FakeSource source{probe};
    FakeClock clock{probe};
    FakeView view{probe};
    WatchCycle cycle{source, timer, clock, view};
};

// The first cycle compares against the empty previous frame, so an ordinary picture is
// motion: the title shows name and count, the file is written and the interval halves.
TEST_F(WatchCycleTest, FirstCycleAgainstEmptyPreviousIsMotion) {
    source.next = Filled(0x00304050u); // every channel 239 or less
    cycle.Run();
    EXPECT_EQ(view.title, "20090303 142536.jpg 101376");
    EXPECT_TRUE(IsJpeg(dir.path() / "20090303 142536.jpg"));
    EXPECT_EQ(timer.Interval(), 4000u);
    EXPECT_TRUE(timer.IsActive());
    EXPECT_EQ(cycle.Previous().Width(), 0);
    EXPECT_EQ(view.previous.Width(), 0);
    EXPECT_TRUE(SamePixels(cycle.Current(), source.next));
    // A view that copies at the call sees the grabbed picture, not a stale buffer.
    EXPECT_TRUE(SamePixels(view.current, source.next));
}

// Catches the stale temporaries of an earlier run that was killed while writing left in the
// working directory for ever: the watch's first cycle removes them, before its own snapshot.
TEST_F(WatchCycleTest, FirstCycleRemovesStaleTemporariesOfAKilledRun) {
    const pid_t gone = ::fork();
    if (gone == 0)
        ::_exit(0);
    ASSERT_GT(gone, 0);
    ::waitpid(gone, nullptr, 0);
    const std::string stale = ".20090303 142530.jpg." + std::to_string(gone) + "-0.tmp";
    std::ofstream(stale) << "half a picture";
    source.next = Filled(0x00304050u);
    cycle.Run();
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(IsJpeg(dir.path() / "20090303 142536.jpg"));
    EXPECT_EQ(FilesIn(dir.path()), 1);
}

// Catches a wrong halving rule, a floor other than 1000, a quiet cycle that does not restore
// 8000, and frames not handed from current to previous.
TEST_F(WatchCycleTest, IntervalsUnderMotionThenQuiet) {
    const Frame black = Filled(0);
    const Frame white = Filled(0x00FFFFFFu);
    const std::uint32_t expected[] = {4000, 2000, 1000, 1000, 1000};
    for (int i = 0; i < 5; ++i) {
        source.next = i % 2 == 0 ? black : white;
        clock.now.tm_sec = i;
        const Frame before = cycle.Current();
        cycle.Run();
        EXPECT_EQ(timer.Interval(), expected[i]) << "cycle " << i;
        EXPECT_TRUE(timer.IsActive());
        EXPECT_TRUE(SamePixels(cycle.Previous(), before)) << "cycle " << i;
        EXPECT_TRUE(SamePixels(view.previous, before)) << "cycle " << i;
        EXPECT_TRUE(SamePixels(cycle.Current(), source.next)) << "cycle " << i;
    }
    EXPECT_EQ(FilesIn(dir.path()), 5);
    EXPECT_EQ(view.title, "20090303 142504.jpg 101376");

    // The same picture again (preview off): nothing changed, so a quiet cycle.
    clock.now.tm_sec = 30;
    cycle.Run();
    EXPECT_EQ(timer.Interval(), kQuietInterval);
    EXPECT_TRUE(timer.IsActive());
    EXPECT_EQ(FilesIn(dir.path()), 5);
    EXPECT_EQ(view.title, "20090303 142504.jpg 101376");
    EXPECT_EQ(timer.starts, 6);
}

struct Threshold {
    int changed;
    bool motion;
};

void PrintTo(const Threshold& t, std::ostream* os) {
    *os << t.changed << " changed";
}

class WatchCycleThreshold : public WatchCycleTest,
                            public ::testing::WithParamInterface<Threshold> {};

// Catches >= in place of > at the limit of 600 changed pixels.
TEST_P(WatchCycleThreshold, MotionOnlyAbove600) {
    const Threshold t = GetParam();
    source.next = Filled(0);
    cycle.Run(); // against the empty frame: motion
    ASSERT_EQ(FilesIn(dir.path()), 1);
    const std::string firstTitle = view.title;

    timer.SetInterval(4000);
    clock.now.tm_sec = 37;
    source.next = Filled(0x00FFFFFFu, t.changed);
    cycle.Run();
    EXPECT_TRUE(timer.IsActive());
    if (t.motion) {
        EXPECT_EQ(timer.Interval(), 2000u);
        EXPECT_EQ(view.title, "20090303 142537.jpg " + std::to_string(t.changed));
        EXPECT_TRUE(IsJpeg(dir.path() / "20090303 142537.jpg"));
    } else {
        EXPECT_EQ(timer.Interval(), kQuietInterval);
        EXPECT_EQ(view.title, firstTitle);
        EXPECT_EQ(FilesIn(dir.path()), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, WatchCycleThreshold,
                         ::testing::Values(Threshold{0, false}, Threshold{600, false},
                                           Threshold{601, true}, Threshold{1234, true}),
                         [](const auto& info) { return std::to_string(info.param.changed); });

// At exactly midnight the name is the bare date, in the title and on disk.
TEST_F(WatchCycleTest, MidnightNameInTitleAndFile) {
    clock.now.tm_mday = 4;
    clock.now.tm_hour = clock.now.tm_min = clock.now.tm_sec = 0;
    source.next = Filled(0);
    cycle.Run();
    EXPECT_EQ(view.title, "20090304.jpg 101376");
    EXPECT_TRUE(IsJpeg(dir.path() / "20090304.jpg"));
}

// A snapshot that cannot be created ends the cycle: the error reaches the caller, the timer
// stays off, the title already shows the new name and the interval is not halved. The next
// cycle (Copy) resumes the watch from there.
TEST_F(WatchCycleTest, FailedSaveLeavesTimerOffAndIntervalKept) {
    fs::create_directory(dir.path() / "20090303 142536.jpg");
    source.next = Filled(0);
    try {
        cycle.Run();
        FAIL() << "no error raised";
    } catch (const SnapshotError& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot create file \"" + dir.path().string() +
                                             "/20090303 142536.jpg\". Is a directory");
    }
    EXPECT_FALSE(timer.IsActive());
    EXPECT_EQ(view.title, "20090303 142536.jpg 101376");
    EXPECT_EQ(timer.Interval(), kQuietInterval);
    EXPECT_EQ(timer.starts, 0);

    clock.now.tm_sec = 40;
    source.next = Filled(0x00FFFFFFu);
    cycle.Run();
    EXPECT_TRUE(timer.IsActive());
    EXPECT_EQ(timer.Interval(), 4000u);
    EXPECT_TRUE(IsJpeg(dir.path() / "20090303 142540.jpg"));
}

// The local time of a series of instants, in a time zone the test sets for itself.
class ZoneClock : public Clock {
public:
    std::tm LocalNow() override {
        std::tm local{};
        localtime_r(&now, &local);
        return local;
    }
    std::time_t now = 0;
};

// Sets TZ for the test's duration and restores the caller's.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ"))
            FOld = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;
    ~ScopedTimeZone() {
        if (FOld)
            ::setenv("TZ", FOld->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> FOld;
};

struct ClockCase {
    const char* name;
    const char* zone;
    std::vector<std::time_t> instants; // one motion cycle at each
    std::vector<std::string> written;  // the name each cycle's snapshot gets
};

void PrintTo(const ClockCase& c, std::ostream* os) {
    *os << c.name;
}

class WatchCycleClock : public ::testing::TestWithParam<ClockCase> {};

// 2026-10-25 00:00:00 UTC; in Berlin the clocks go back from 03:00 CEST to 02:00 CET at 01:00.
constexpr std::time_t kDstNight = 1792886400;

// Catches an earlier snapshot replaced when its name comes round again (two cycles in one
// second, a clock set back, the hour that daylight saving's end repeats), a title that shows
// the name built instead of the name written, and a counter that is wrong or used without a
// clash.
TEST_P(WatchCycleClock, EverySnapshotKeptUnderItsOwnName) {
    const ClockCase& c = GetParam();
    const ScopedTimeZone zone(c.zone);
    testing_support::TempWorkDir dir;
    TimerProbe probe;
    FakeTimer timer;
    probe.timer = &timer;
    FakeSource source{probe};
    ZoneClock clock;
    FakeView view{probe};
    WatchCycle cycle{source, timer, clock, view};
    if (std::string(c.zone) == "Europe/Berlin") {
        std::tm summer{}, winter{};
        const std::time_t first = kDstNight + 1800, second = kDstNight + 5400;
        localtime_r(&first, &summer);
        localtime_r(&second, &winter);
        if (summer.tm_isdst <= 0 || winter.tm_isdst != 0 || summer.tm_hour != winter.tm_hour)
            GTEST_SKIP() << "no time zone data for Europe/Berlin (tzdata)";
    }

    std::vector<std::vector<char>> contents;
    for (std::size_t i = 0; i < c.instants.size(); ++i) {
        SCOPED_TRACE("cycle " + std::to_string(i));
        // A different picture each cycle, all of it changed: every cycle is motion, and every
        // file is told apart by its bytes.
        source.next =
            Filled(i % 2 == 0 ? 0 : 0x00FFFFFFu, 352 * 288 - static_cast<int>(i), 0x00808080u);
        clock.now = c.instants[i];
        cycle.Run();
        const std::string& name = c.written[i];
        // The grey pixels at the end that both this and the last cycle's picture have are
        // the only ones unchanged.
        const int unchanged = i == 0 ? 0 : static_cast<int>(i) - 1;
        EXPECT_EQ(view.title, name + " " + std::to_string(352 * 288 - unchanged));
        ASSERT_TRUE(IsJpeg(dir.path() / name));
        std::ifstream in(dir.path() / name, std::ios::binary);
        contents.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Every file still holds what its own cycle wrote; nothing else is in the folder.
    EXPECT_EQ(FilesIn(dir.path()), static_cast<int>(c.written.size()));
    for (std::size_t i = 0; i < c.written.size(); ++i) {
        std::ifstream in(dir.path() / c.written[i], std::ios::binary);
        const std::vector<char> now{std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>()};
        EXPECT_EQ(now, contents[i]) << c.written[i] << " was replaced";
    }
}

// 2026-12-25 03:16:00 UTC.
constexpr std::time_t kChristmas = 1798168560;

INSTANTIATE_TEST_SUITE_P(
    Clocks, WatchCycleClock,
    ::testing::Values(
        ClockCase{"FixedClock",
                  "UTC",
                  {kChristmas, kChristmas, kChristmas, kChristmas + 1},
                  {"20261225 031600.jpg", "20261225 031600-2.jpg", "20261225 031600-3.jpg",
                   "20261225 031601.jpg"}},
        ClockCase{
            "ClockSetBack",
            "UTC",
            {kChristmas, kChristmas + 1, kChristmas + 2, kChristmas, kChristmas + 1, kChristmas},
            {"20261225 031600.jpg", "20261225 031601.jpg", "20261225 031602.jpg",
             "20261225 031600-2.jpg", "20261225 031601-2.jpg", "20261225 031600-3.jpg"}},
        // 02:30 CEST, 02:59:59 CEST, then 02:30 CET and 02:59:59 CET: the same wall-clock
        // names an hour apart; 03:00 CET is new again.
        ClockCase{"RepeatedHourInBerlin",
                  "Europe/Berlin",
                  {kDstNight + 1800, kDstNight + 3599, kDstNight + 5400, kDstNight + 7199,
                   kDstNight + 7200},
                  {"20261025 023000.jpg", "20261025 025959.jpg", "20261025 023000-2.jpg",
                   "20261025 025959-2.jpg", "20261025 030000.jpg"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A snapshot whose counted name is taken by something that is not a file fails as the name
// itself would, and the title shows the counted name it tried.
TEST_F(WatchCycleTest, FailureAtACountedNameShowsThatName) {
    std::ofstream(dir.path() / "20090303 142536.jpg") << "earlier";
    fs::create_directory(dir.path() / "20090303 142536-2.jpg");
    source.next = Filled(0);
    try {
        cycle.Run();
        FAIL() << "no error raised";
    } catch (const SnapshotError& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot create file \"" + dir.path().string() +
                                             "/20090303 142536-2.jpg\". Is a directory");
    }
    EXPECT_FALSE(timer.IsActive());
    EXPECT_EQ(view.title, "20090303 142536-2.jpg 101376");
    EXPECT_EQ(FilesIn(dir.path()), 2);
}

// An error before the count (the grab) also leaves the timer off and the interval as it was.
TEST_F(WatchCycleTest, FailedGrabLeavesTimerOff) {
    timer.SetInterval(2000);
    source.fail = true;
    EXPECT_THROW(cycle.Run(), std::runtime_error);
    EXPECT_FALSE(timer.IsActive());
    EXPECT_EQ(timer.Interval(), 2000u);
    EXPECT_EQ(view.title, "Webcam Demo");
    EXPECT_EQ(FilesIn(dir.path()), 0);
}

} // namespace
