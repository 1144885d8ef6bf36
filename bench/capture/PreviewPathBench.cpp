// The same camera mode previewed through each capture path (V4L2 beside PipeWire) in one run:
// CPU seconds of this process and of the PipeWire daemon, frames shown, CPU per shown frame.
// Run inside the vivid machine by run_preview_paths.sh; skips elsewhere.
// SPDX-License-Identifier: MIT
#include "platform/capture/dialog/FormatDialog.h"
#include "platform/capture/window/CaptureService.h"
#include "platform/capture/window/CaptureWindow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QWidget>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <linux/videodev2.h>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

double ownCpuSeconds() {
    rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// user + system CPU seconds of another process, from /proc/PID/stat; 0 when it is not there.
double processCpuSeconds(const char* pidText) {
    if (!pidText || !*pidText)
        return 0;
    std::ifstream stat(std::string("/proc/") + pidText + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    // Fields after the name start at 3 (state); utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stoul(field);
        if (i == 15)
            stime = std::stoul(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int previewSeconds() {
    const char* text = std::getenv("BENCH_PREVIEW_SECONDS");
    return text ? std::max(1, std::atoi(text)) : 60;
}

std::map<std::string, double> perFrameMs; // path -> CPU ms of this process per shown frame

// Previews YUYV 640x480 at 25 fps, chosen in the format dialog as the program's user would,
// for previewSeconds() with the program's preview rate, through the path named by arg.
void previewPath(benchmark::State& state, const char* path) {
    if (!std::getenv("PW_PID")) {
        state.SkipWithError("needs the vivid machine with a PipeWire session (PW_PID)");
        return;
    }
    setenv("WEBCAM_DEMO_CAPTURE", path, 1);
    for (auto _ : state) {
        QWidget panel;
        panel.resize(352, 288);
        const HWND hwnd = capCreateCaptureWindowA("Corvex", WS_CHILD | WS_VISIBLE, 0, 0, 352, 288,
                                                  WindowHandle(&panel), 0);
        panel.show();
        auto* window = panel.findChild<capture::CaptureWindow*>();
        if (!window || SendMessage(hwnd, WM_CAP_DRIVER_CONNECT, 0, 0) != TRUE) {
            state.SkipWithError("Connect failed");
            break;
        }
        bool chosen = false;
        capture::SetFormatDialogHook([&](capture::FormatDialog& dialog) {
            chosen = dialog.select({V4L2_PIX_FMT_YUYV, 640, 480, {1, 25}});
            dialog.accept();
        });
        SendMessage(hwnd, WM_CAP_DLG_VIDEOFORMAT, 0, 0);
        capture::SetFormatDialogHook({});
        if (!chosen) {
            state.SkipWithError("the dialog does not offer YUYV 640x480 at 25 fps");
            break;
        }
        SendMessage(hwnd, WM_CAP_SET_PREVIEWRATE, 4, 0); // the program's rate
        SendMessage(hwnd, WM_CAP_SET_PREVIEW, 1, 0);
        // Settle: the first frames carry the start-up of the stream.
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 2000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        const auto framesBefore = window->framesShown();
        const double ownBefore = ownCpuSeconds();
        const double daemonBefore = processCpuSeconds(std::getenv("PW_PID"));
        clock.restart();
        while (clock.elapsed() < previewSeconds() * 1000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        const double seconds = clock.elapsed() / 1000.0;
        const double own = ownCpuSeconds() - ownBefore;
        const double daemon = processCpuSeconds(std::getenv("PW_PID")) - daemonBefore;
        const auto frames = window->framesShown() - framesBefore;
        SendMessage(hwnd, WM_CAP_SET_PREVIEW, 0, 0);
        SendMessage(hwnd, WM_CAP_DRIVER_DISCONNECT, 0, 0);
        state.SetIterationTime(seconds);
        state.counters["cpu_s"] = own;
        state.counters["daemon_cpu_s"] = daemon;
        state.counters["frames"] = static_cast<double>(frames);
        state.counters["fps"] = frames / seconds;
        const double ms = frames ? 1000.0 * own / static_cast<double>(frames) : 0;
        state.counters["cpu_ms_per_frame"] = ms;
        state.counters["with_daemon_ms_per_frame"] =
            frames ? 1000.0 * (own + daemon) / static_cast<double>(frames) : 0;
        perFrameMs[path] = ms;
    }
    unsetenv("WEBCAM_DEMO_CAPTURE");
}

// V4L2 first: once PipeWire has streamed the camera it holds the device for a while.
BENCHMARK_CAPTURE(previewPath, v4l2, "v4l2")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(previewPath, pipewire, "pipewire")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (perFrameMs.count("v4l2") && perFrameMs.count("pipewire") && perFrameMs["v4l2"] > 0)
        std::printf("PipeWire / V4L2 CPU per shown frame (this process): %.2fx (goal <= 1.2x)\n",
                    perFrameMs["pipewire"] / perFrameMs["v4l2"]);
    return 0;
}
