// Benchmarks of the main window: start-up to the first shown window, resident memory while
// previewing, and whole watch cycles through the real window, each beside a baseline.
// SPDX-License-Identifier: MIT
#include "platform/capture/connect/DriverFactory.h"
#include "tests/common/SyntheticDriver.h"
#include "ui/WebcamForm.h"
#include "watch/Frame.h"
#include "watch/Snapshot.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QEvent>
#include <QGuiApplication>
#include <QImage>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

using capture::testing::SyntheticDriver;
using capture::testing::SyntheticLog;
using watch::Frame;
using watch::SaveSnapshot;
using watch::TColor;

namespace {

// A child process reports its figures on this descriptor.
constexpr int kReportFd = 3;

std::uint64_t MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts); // the same clock in every process of the machine
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

void ReportToParent(const std::vector<std::uint64_t>& values) {
    const auto bytes = static_cast<ssize_t>(values.size() * sizeof(std::uint64_t));
    if (::write(kReportFd, values.data(), static_cast<std::size_t>(bytes)) != bytes)
        std::perror("report to parent");
}

// Resident and peak resident memory in KiB, from /proc/self/status.
std::pair<std::uint64_t, std::uint64_t> ResidentKiB() {
    std::uint64_t rss = 0, peak = 0;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            unsigned long long v = 0;
            if (std::sscanf(line, "VmRSS: %llu kB", &v) == 1)
                rss = v;
            else if (std::sscanf(line, "VmHWM: %llu kB", &v) == 1)
                peak = v;
        }
        std::fclose(f);
    }
    return {rss, peak};
}

// Marks the window as shown once its first complete paint has been done: the paint of the
// top-level widget comes first, its children follow in the same pass, and a zero timer posted
// from there runs after the pass has ended.
class FirstPaintProbe : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && !FSeen) {
            FSeen = true;
            QTimer::singleShot(0, [] {
                ReportToParent({MonotonicNs()});
                QCoreApplication::quit();
            });
        }
        return false;
    }

private:
    bool FSeen = false;
};

// What the program's main does, up to the window's first paint; or the same with a bare
// window of the same size, the least any Qt program pays.
int ChildStartup(bool programWindow, int argc, char** argv) {
    QApplication application(argc, argv);
    std::unique_ptr<QWidget> window;
    if (programWindow) {
        window = std::make_unique<TFrmWebcam>();
    } else {
        window = std::make_unique<QWidget>();
        window->resize(561, 401);
    }
    FirstPaintProbe probe;
    window->installEventFilter(&probe);
    window->show();
    return application.exec();
}

// The program previewing a synthetic 640 x 480 camera at 30 frames a second for 3 s, with one
// watch cycle on the way; or a bare window idling as long.
int ChildPreview(bool programWindow, int argc, char** argv) {
    QApplication application(argc, argv);
    SyntheticLog cameraLog; // outlives the window and its driver
    capture::SetDriverFactory(SyntheticDriver::SceneFactory(cameraLog, 640, 480, 30));
    std::unique_ptr<TFrmWebcam> form;
    std::unique_ptr<QWidget> bare;
    // The watch cycle below writes its snapshot here, not into the caller's folder.
    QTemporaryDir scratch;
    if (programWindow) {
        QDir::setCurrent(scratch.path());
        form = std::make_unique<TFrmWebcam>();
        form->show();
        form->btnConnect->click();
        form->cbPreview->click();
        QTimer::singleShot(1500, [&] { form->btnCopy->click(); });
    } else {
        bare = std::make_unique<QWidget>();
        bare->resize(561, 401);
        bare->show();
    }
    QTimer::singleShot(3000, [&cameraLog] {
        const auto [rss, peak] = ResidentKiB();
        ReportToParent({rss, peak, cameraLog.framesDelivered});
        QCoreApplication::quit();
    });
    return application.exec();
}

// Runs this program again as a child in the given mode; returns the start time and what the
// child reported, or nothing when it failed.
std::optional<std::vector<std::uint64_t>> RunChild(const char* mode, std::size_t values,
                                                   std::uint64_t& startNs) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], kReportFd);
    char self[] = "/proc/self/exe";
    std::string flag = "--child";
    std::string modeArg = mode;
    char* argv[] = {self, flag.data(), modeArg.data(), nullptr};
    pid_t pid = 0;
    startNs = MonotonicNs();
    const int spawned = posix_spawn(&pid, self, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::vector<std::uint64_t> result(values);
    std::size_t got = 0;
    if (spawned == 0) {
        auto* out = reinterpret_cast<char*>(result.data());
        const std::size_t want = values * sizeof(std::uint64_t);
        while (got < want) {
            const ssize_t n = ::read(fds[0], out + got, want - got);
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            got = 0;
    }
    ::close(fds[0]);
    if (got != values * sizeof(std::uint64_t))
        return std::nullopt;
    return result;
}

void BM_StartupToFirstShownWindow(benchmark::State& state, const char* mode) {
    for (auto _ : state) {
        std::uint64_t start = 0;
        const auto shown = RunChild(mode, 1, start);
        if (!shown) {
            state.SkipWithError("the child process failed");
            return;
        }
        state.SetIterationTime(static_cast<double>((*shown)[0] - start) * 1e-9);
    }
    state.SetLabel(QGuiApplication::platformName().toStdString() + " platform");
}
BENCHMARK_CAPTURE(BM_StartupToFirstShownWindow, baseline_bare_window, "startup-bare")
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StartupToFirstShownWindow, program_window, "startup-form")
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

void BM_ResidentMemoryWhilePreviewing(benchmark::State& state, const char* mode) {
    std::vector<std::uint64_t> figures;
    for (auto _ : state) {
        std::uint64_t start = 0;
        const auto reported = RunChild(mode, 3, start);
        if (!reported) {
            state.SkipWithError("the child process failed");
            return;
        }
        figures = *reported;
    }
    state.counters["rss_MiB"] = static_cast<double>(figures[0]) / 1024.0;
    state.counters["peak_MiB"] = static_cast<double>(figures[1]) / 1024.0;
    state.counters["frames"] = static_cast<double>(figures[2]);
    state.SetLabel("synthetic 640x480 camera at 30 fps, 3 s");
}
BENCHMARK_CAPTURE(BM_ResidentMemoryWhilePreviewing, baseline_bare_window, "preview-bare")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ResidentMemoryWhilePreviewing, program_previewing, "preview-form")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The program's window in a scratch working directory, connected to a synthetic camera
// (352 x 288 unless told) whose every frame is ready at once, so Grab Frame puts a new picture
// into the preview area between cycles without waiting. A camera of another size is scaled
// into the panel, as a real one is.
class WindowFixture {
public:
    explicit WindowFixture(int cameraWidth = 352, int cameraHeight = 288) {
        FOldCwd = QDir::currentPath();
        QDir::setCurrent(FDir.path());
        capture::SetDriverFactory(
            SyntheticDriver::SceneFactory(FCameraLog, cameraWidth, cameraHeight, 0));
        FForm.emplace();
        FForm->show();
        FForm->btnConnect->click();
        FForm->btnGrabFrame->click();
        QApplication::processEvents();
    }
    ~WindowFixture() {
        FForm.reset();
        capture::SetDriverFactory({});
        QDir::setCurrent(FOldCwd);
    }
    TFrmWebcam& Form() { return *FForm; }
    // Removes the snapshots written so far, so a cycle in the same second as the last one
    // does not measure the search for a free counted name.
    void RemoveSnapshots() {
        QDir dir(FDir.path());
        for (const QString& name : dir.entryList({QStringLiteral("*.jpg")}, QDir::Files))
            dir.remove(name);
    }

private:
    SyntheticLog FCameraLog; // outlives the window and its driver
    QTemporaryDir FDir;
    QString FOldCwd;
    std::optional<TFrmWebcam> FForm;
};

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One watch cycle through the real window: render of the preview area, count, JPEG, write.
// With newPicture, Grab Frame shifts the camera picture before each cycle (untimed), so every
// cycle is a motion cycle; otherwise every cycle after the first is quiet. With repaint, the
// thumbnails' repaint that the cycle asks for is timed too. cameraWidth x cameraHeight is the
// synthetic camera's frame size.
void BM_WatchCycle(benchmark::State& state, bool newPicture, bool repaint, int cameraWidth,
                   int cameraHeight) {
    WindowFixture fixture(cameraWidth, cameraHeight);
    TFrmWebcam& form = fixture.Form();
    form.btnCopy->click(); // the first cycle compares against nothing
    std::vector<double> times;
    for (auto _ : state) {
        if (newPicture)
            form.btnGrabFrame->click();
        QApplication::processEvents(); // paints left over from outside the timed part
        const auto start = Clock::now();
        form.btnCopy->click();
        if (repaint)
            QApplication::processEvents();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        times.push_back(seconds);
        fixture.RemoveSnapshots();
        const bool motion = form.Timer1->interval() != 8000;
        if (motion != newPicture) {
            state.SkipWithError(newPicture ? "a cycle saw no motion" : "a cycle saw motion");
            return;
        }
    }
    state.counters["median_us"] = Median(times) * 1e6;
}
BENCHMARK_CAPTURE(BM_WatchCycle, motion_352x288, true, false, 352, 288)
    ->UseManualTime()
    ->MinTime(1.0)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_WatchCycle, motion_352x288_with_repaint, true, true, 352, 288)
    ->UseManualTime()
    ->MinTime(1.0)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_WatchCycle, quiet_352x288, false, false, 352, 288)
    ->UseManualTime()
    ->MinTime(1.0)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_WatchCycle, motion_640x480, true, false, 640, 480)
    ->UseManualTime()
    ->MinTime(1.0)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_WatchCycle, motion_640x480_with_repaint, true, true, 640, 480)
    ->UseManualTime()
    ->MinTime(1.0)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_WatchCycle, quiet_640x480, false, false, 640, 480)
    ->UseManualTime()
    ->MinTime(1.0)
    ->Unit(benchmark::kMicrosecond);

// Baseline: Qt's usual way to read back what a widget shows, for the same rectangle.
void BM_BaselineQtGrabOfPreviewArea(benchmark::State& state) {
    WindowFixture fixture;
    for (auto _ : state) {
        QImage pixels = fixture.Form().grab(QRect(0, 0, 352, 288)).toImage();
        benchmark::DoNotOptimize(pixels.constBits());
    }
}
BENCHMARK(BM_BaselineQtGrabOfPreviewArea)->Unit(benchmark::kMicrosecond);

// Baseline: the snapshot writer alone on a 352 x 288 frame of the same picture.
void BM_BaselineSnapshotAlone(benchmark::State& state) {
    WindowFixture fixture;
    const QImage shown =
        fixture.Form().grab(QRect(0, 0, 352, 288)).toImage().convertToFormat(QImage::Format_RGB32);
    Frame frame;
    frame.SetSize(352, 288);
    for (int y = 0; y < 288; ++y) {
        const auto* in = reinterpret_cast<const QRgb*>(shown.constScanLine(y));
        for (int x = 0; x < 352; ++x)
            frame.Scanline(y)[x] =
                static_cast<TColor>(qRed(in[x]) | qGreen(in[x]) << 8 | qBlue(in[x]) << 16);
    }
    for (auto _ : state) {
        const std::string written = SaveSnapshot(frame, "baseline.jpg");
        state.PauseTiming();
        std::filesystem::remove(written); // the same name next time, as in the cycles
        state.ResumeTiming();
    }
}
BENCHMARK(BM_BaselineSnapshotAlone)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    // Offscreen unless a platform is chosen; children inherit the choice.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    if (argc >= 3 && std::strcmp(argv[1], "--child") == 0) {
        const std::string mode = argv[2];
        int childArgc = 1;
        if (mode == "startup-bare" || mode == "startup-form")
            return ChildStartup(mode == "startup-form", childArgc, argv);
        if (mode == "preview-bare" || mode == "preview-form")
            return ChildPreview(mode == "preview-form", childArgc, argv);
        return 2;
    }
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
