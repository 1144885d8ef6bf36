// The PipeWire stream's watch with no daemon: silence, a daemon that stops answering, a change
// that waits, and the loss told once, on a clock and a loop the test turns.
// SPDX-License-Identifier: MIT
#include "platform/capture/pipewire/PipeWireStreamWatch.h"
#include "tests/platform/capture/pipewire/FakePipeWire.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>

namespace {

using capture::FrameInterval;
using capture::PipeWireStreamWatch;
using capture::testing::FakeDaemon;

// The driver's loop as the watch sees it: a turn every 250 ms (the loop's timer), the daemon
// answering what it was sent unless it is stopped, the camera's frames while it sends them,
// and a look at the bounds while the stream is not lost, then the loss told.
struct Loop {
    FakeDaemon daemon;
    std::int64_t now = 0;
    PipeWireStreamWatch watch{daemon, "42", [this] { return now; }};
    FrameInterval interval{1, 30};
    bool daemonStopped = false;
    bool frames = false;
    bool answerWakes = false; // the daemon's answer turns the loop again at once
    int told = 0;

    Loop() {
        watch.setLossHandler([this] { ++told; });
    }
    void run(std::int64_t ms) {
        for (const std::int64_t end = now + ms; now < end;) {
            now += 250;
            turn();
        }
    }
    // One turn of the loop now.
    void turn() {
        if (daemonStopped)
            return;
        if (frames)
            watch.heard();
        for (int wakes = 0; wakes < 100; ++wakes) {
            daemon.answer();
            const int sent = daemon.sent();
            if (!watch.stalled())
                watch.look(interval);
            watch.report(watch.stalled());
            // Each answer wakes the loop at once, as the real loop's descriptor does.
            if (!answerWakes || daemon.sent() == sent)
                break;
        }
    }
    // A stopped daemon runs nothing of ours, the loop's timer included; it is looked at all the
    // same when the window's own calls serve the loop. It goes on at exactly ms: its answers
    // wake the loop then (resume()), its camera's frames come later.
    void runStopped(std::int64_t ms) {
        daemonStopped = true;
        for (const std::int64_t end = now + ms; now < end;) {
            now = std::min(now + 250, end);
            if (!watch.stalled())
                watch.look(interval);
            watch.report(watch.stalled());
        }
        daemonStopped = false;
    }
    void resume() {
        const bool hadFrames = frames;
        frames = false;
        turn();
        frames = hadFrames;
    }
};

// Frames for 2 s, then the daemon stopped for ms (and the frames with it); it answers as soon as
// it goes on, the camera's frames come again half a second later.
void daemonStoppedAfterFrames(Loop& l, std::int64_t ms) {
    l.watch.want(true);
    l.frames = true;
    l.run(2000);
    l.frames = false;
    l.runStopped(ms);
    l.resume();
    l.run(500);
    l.frames = true;
    l.run(2000);
}

struct WatchCase {
    const char* name;
    std::function<void(Loop&)> script;
    bool stalled;
};

// Catches a stream with frames taken for a silent one, a silent stream left looking live
// while the daemon answers (vivid's fatal streaming error), silence counted while nobody wants
// frames or forgotten over a pause, a slow camera's bound not stretched to its frame
// intervals, a stopped daemon taken for a dead camera before it had its 10 s (or one that
// answers late not given a fresh bound), a daemon stopped for part of the silence (3.3-3.9 s
// from the last frame, so that it goes on within a second of the bound) whose stop is charged
// to the camera, a stopped daemon waited for forever, and a mode change that waits on a daemon
// that answers taken for a stall.
TEST(PipeWireStreamWatchTest, SilenceAndADaemonThatDoesNotAnswer) {
    const WatchCase cases[] = {
        {"frames keep coming",
         [](Loop& l) {
             l.watch.want(true);
             l.frames = true;
             l.run(20000);
         },
         false},
        {"silent, the daemon answers",
         [](Loop& l) {
             l.watch.want(true);
             l.run(2750);
             EXPECT_FALSE(l.watch.stalled()) << "before the bound";
             l.run(750);
         },
         true},
        {"silent while nothing wants frames",
         [](Loop& l) {
             l.watch.want(false);
             l.run(60000);
         },
         false},
        {"silent in stretches that add up",
         [](Loop& l) {
             l.watch.want(true);
             l.run(2000);
             l.watch.want(false);
             l.run(10000);
             l.watch.want(true);
             l.run(1500);
         },
         true},
        {"a frame sets the silence back",
         [](Loop& l) {
             l.watch.want(true);
             l.run(2500);
             l.watch.heard();
             l.run(2500);
         },
         false},
        {"a 1 fps camera within its 5 frames",
         [](Loop& l) {
             l.interval = {1, 1};
             l.watch.want(true);
             l.run(4750);
         },
         false},
        {"a 1 fps camera after its 5 frames",
         [](Loop& l) {
             l.interval = {1, 1};
             l.watch.want(true);
             l.run(5750);
         },
         true},
        {"the daemon stopped 5 s while silent: a fresh bound after",
         [](Loop& l) {
             l.watch.want(true);
             l.run(3000);
             l.runStopped(5000);
             l.run(2500);
         },
         false},
        {"the daemon stopped 9 s after the bound",
         [](Loop& l) {
             l.watch.want(true);
             l.run(3000);
             l.runStopped(9500);
         },
         false},
        {"the daemon stopped for good",
         [](Loop& l) {
             l.watch.want(true);
             l.run(3000);
             l.runStopped(11000);
         },
         true},
        {"the daemon stopped 3.3 s from the last frame",
         [](Loop& l) { daemonStoppedAfterFrames(l, 3300); }, false},
        {"the daemon stopped 3.6 s from the last frame",
         [](Loop& l) { daemonStoppedAfterFrames(l, 3600); }, false},
        {"the daemon stopped 3.9 s from the last frame",
         [](Loop& l) { daemonStoppedAfterFrames(l, 3900); }, false},
        {"the daemon stopped 3.6 s, then the camera silent: a bound from its answer",
         [](Loop& l) {
             l.watch.want(true);
             l.frames = true;
             l.run(2000);
             l.frames = false;
             l.runStopped(3600);
             l.resume();
             l.run(2750);
             EXPECT_FALSE(l.watch.stalled()) << "before the bound from the daemon's answer";
             l.run(750);
         },
         true},
        {"the daemon stopped 1.5 s late in the silence",
         [](Loop& l) {
             l.watch.want(true);
             l.run(2000);
             l.runStopped(1500);
             l.resume();
             l.run(2750);
         },
         false},
        {"a change that waits on a daemon that answers",
         [](Loop& l) {
             l.watch.changeBegins();
             l.run(30000);
         },
         false},
        {"a change that waits on a stopped daemon",
         [](Loop& l) {
             l.watch.changeBegins();
             l.run(3000);
             l.runStopped(11000);
         },
         true},
        {"a change that ended is not waited on",
         [](Loop& l) {
             l.watch.changeBegins();
             l.run(1000);
             l.watch.changeEnds();
             l.runStopped(20000);
         },
         false},
    };
    for (const WatchCase& c : cases) {
        Loop loop;
        c.script(loop);
        EXPECT_EQ(loop.watch.stalled(), c.stalled) << c.name;
        EXPECT_EQ(loop.told, c.stalled ? 1 : 0) << c.name << ": the loss told once";
    }
}

// The real loop turns whenever the daemon answers. Catches a watch that asks again at every
// answer, round trip after round trip as fast as the daemon answers, for as long as the stream
// is quiet (a silent camera costing the program a core), and one that then misses the loss.
TEST(PipeWireStreamWatchTest, AsksAQuietStreamsDaemonOnceATick) {
    Loop loop;
    loop.answerWakes = true;
    loop.watch.want(true);
    loop.run(2750);
    EXPECT_LE(loop.daemon.sent(), 2750 / 250);
    EXPECT_FALSE(loop.watch.stalled());
    loop.run(500);
    EXPECT_TRUE(loop.watch.stalled());
}

// Catches a loss found by the driver (an unplug, a failed stream) told again on every turn of
// the loop, and a watch whose handler was cleared (the driver going) calling it all the same.
TEST(PipeWireStreamWatchTest, LossToldOnce) {
    FakeDaemon daemon;
    PipeWireStreamWatch watch(daemon, "42", [] { return std::int64_t{0}; });
    int told = 0;
    watch.setLossHandler([&] { ++told; });
    watch.report(false);
    EXPECT_EQ(told, 0);
    for (int i = 0; i < 3; ++i)
        watch.report(true);
    EXPECT_EQ(told, 1);
    PipeWireStreamWatch going(daemon, "42", [] { return std::int64_t{0}; });
    going.setLossHandler([&] { ++told; });
    going.setLossHandler({});
    going.report(true);
    EXPECT_EQ(told, 1);
}

} // namespace
