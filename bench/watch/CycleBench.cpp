// Benchmarks of snapshot writing and of whole watch cycles against an in-memory preview.
// SPDX-License-Identifier: MIT
#include "tests/common/TempDir.h"
#include "watch/Snapshot.h"
#include "watch/WatchCycle.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include <unistd.h>

using namespace watch;

namespace {

// A picture like a webcam's: smooth shading with some sensor noise; shift moves the shading,
// so two shifts far apart differ at most pixels.
Frame CameraPicture(int w, int h, int shift, unsigned seed) {
    std::mt19937 rng(seed);
    Frame f;
    f.SetSize(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const auto noise = [&] { return static_cast<int>(rng() % 7) - 3; };
            const auto clamp = [](int v) {
                return static_cast<TColor>(v < 0 ? 0 : v > 255 ? 255 : v);
            };
            const int r = ((x + shift) * 255 / w) % 256 + noise();
            const int g = ((y + shift) * 255 / h) % 256 + noise();
            const int b = ((x + y + 2 * shift) / 3) % 256 + noise();
            f.Scanline(y)[x] = clamp(r) | clamp(g) << 8 | clamp(b) << 16;
        }
    return f;
}

// What the preview area displays, copied row by row as the window's grab would.
class MemorySource : public PreviewSource {
public:
    int PreviewWidth() const override { return 352; }
    int PreviewHeight() const override { return 288; }
    void GrabPreviewArea(Frame& frame, int w, int h) override {
        const Frame& shown = *pictures[next];
        next = (next + 1) % count;
        for (int y = 0; y < h; ++y)
            std::memcpy(frame.Scanline(y), shown.Scanline(y), sizeof(TColor) * w);
    }
    const Frame* pictures[2] = {};
    int count = 1;
    int next = 0;
};

class NullTimer : public WatchTimer {
public:
    void Start() override { FActive = true; }
    void Stop() override { FActive = false; }
    bool IsActive() const override { return FActive; }
    std::uint32_t Interval() const override { return FInterval; }
    void SetInterval(std::uint32_t ms) override { FInterval = ms; }

private:
    bool FActive = false;
    std::uint32_t FInterval = kQuietInterval;
};

// 2009-03-03 14:25:36, or with stepping a second later at every reading: then every motion
// cycle writes a new file, as the program does, instead of truncating the same one.
class BenchClock : public Clock {
public:
    bool stepping = false;
    std::tm LocalNow() override {
        std::tm t{};
        t.tm_year = 109;
        t.tm_mon = 2;
        t.tm_mday = 3;
        t.tm_hour = 14;
        t.tm_min = 25;
        t.tm_sec = 36;
        if (stepping) {
            t.tm_sec += static_cast<int>(FReadings++ % (3600L * 24 * 365));
            const std::time_t at = ::timegm(&t);
            ::gmtime_r(&at, &t);
        }
        return t;
    }

private:
    long FReadings = 0;
};

class NullView : public WatchView {
public:
    void SetTitle(const std::string& t) override { benchmark::DoNotOptimize(t.data()); }
    void ShowCurrent(const Frame& f) override { benchmark::DoNotOptimize(&f); }
    void ShowPrevious(const Frame& f) override { benchmark::DoNotOptimize(&f); }
};

struct CycleRig {
    MemorySource source;
    NullTimer timer;
    BenchClock clock;
    NullView view;
    WatchCycle cycle{source, timer, clock, view};
    Frame a = CameraPicture(352, 288, 0, 1);
    Frame b = CameraPicture(352, 288, 60, 2);

    explicit CycleRig(bool motion, bool newFileEachCycle = false) {
        clock.stepping = newFileEachCycle;
        source.pictures[0] = &a;
        source.pictures[1] = &b;
        source.count = motion ? 2 : 1;
        cycle.Run(); // against the empty previous frame: sizes both frames
        cycle.Run();
    }
};

long RssKiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

void BM_SaveSnapshot352x288(benchmark::State& state) {
    testing_support::TempWorkDir dir;
    const Frame frame = CameraPicture(352, 288, 0, 1);
    for (auto _ : state) {
        const std::string written = SaveSnapshot(frame, "20090303 142536.jpg");
        state.PauseTiming();
        std::filesystem::remove(written); // the same free name next time
        state.ResumeTiming();
    }
    SaveSnapshot(frame, "20090303 142536.jpg");
    state.counters["file_KiB"] =
        static_cast<double>(std::filesystem::file_size("20090303 142536.jpg")) / 1024.0;
}

// Motion cycles whose name is always taken by an earlier snapshot, so each one takes the next
// counted name; that file is removed again (untimed), so every cycle meets one clash.
void BM_MotionCycleNameTaken352x288(benchmark::State& state) {
    testing_support::TempWorkDir dir;
    CycleRig rig(true); // its two cycles wrote the name and its first counted name
    std::filesystem::remove("20090303 142536-2.jpg");
    for (auto _ : state) {
        rig.cycle.Run();
        state.PauseTiming();
        std::filesystem::remove("20090303 142536-2.jpg");
        state.ResumeTiming();
    }
    if (rig.timer.Interval() != kShortestInterval)
        state.SkipWithError("the cycles were not motion cycles");
}

// The same with a new file name each cycle, as the program runs: creating a file costs less
// than truncating one that still has its blocks.
void BM_MotionCycleNewFile352x288(benchmark::State& state) {
    testing_support::TempWorkDir dir;
    CycleRig rig(true, true);
    for (auto _ : state)
        rig.cycle.Run();
    if (rig.timer.Interval() != kShortestInterval)
        state.SkipWithError("the cycles were not motion cycles");
}

void BM_QuietCycle352x288(benchmark::State& state) {
    testing_support::TempWorkDir dir;
    CycleRig rig(false);
    for (auto _ : state)
        rig.cycle.Run();
    if (rig.timer.Interval() != kQuietInterval)
        state.SkipWithError("the cycles were not quiet cycles");
}

// Reference for the quiet cycle: what one copy of a preview frame alone costs, the copy that
// the cycle avoids by handing the current frame's pixels to the previous frame.
void BM_FrameCopy352x288(benchmark::State& state) {
    const Frame source = CameraPicture(352, 288, 0, 1);
    Frame target;
    for (auto _ : state) {
        target = source;
        benchmark::DoNotOptimize(target.Scanline(0));
    }
}

// Memory stays flat: resident size before and after 10,000 cycles, alternately motion and
// quiet runs of 50. Each snapshot has a name of its own; the files go after each run.
void BM_Memory10000Cycles(benchmark::State& state) {
    testing_support::TempWorkDir dir;
    CycleRig rig(true, true);
    const auto removeSnapshots = [&dir] {
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            std::filesystem::remove(entry.path());
    };
    long before = 0, after = 0;
    for (auto _ : state) {
        for (int i = 0; i < 200; ++i)
            rig.cycle.Run();
        before = RssKiB();
        for (int i = 0; i < 10000; ++i) {
            rig.source.count = (i / 50) % 2 == 0 ? 2 : 1;
            rig.cycle.Run();
            if (i % 50 == 49)
                removeSnapshots();
        }
        after = RssKiB();
    }
    state.counters["rss_before_KiB"] = static_cast<double>(before);
    state.counters["rss_after_KiB"] = static_cast<double>(after);
    state.counters["growth_KiB"] = static_cast<double>(after - before);
}

BENCHMARK(BM_SaveSnapshot352x288)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MotionCycleNameTaken352x288)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_MotionCycleNewFile352x288)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_QuietCycle352x288)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_FrameCopy352x288)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Memory10000Cycles)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
