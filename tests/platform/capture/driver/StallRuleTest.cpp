// Tests of the one stall rule (its bound and quiet time) and of the default stall watch that a
// driver without a watch of its own keeps, on a clock the tests move by hand.
// SPDX-License-Identifier: MIT
#include "platform/capture/driver/StallRule.h"
#include "platform/capture/driver/StallWatch.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

namespace {

using capture::FrameFate;
using capture::FrameInterval;
using capture::StallRule;
using capture::StallWatch;

struct BoundCase {
    const char* name;
    FrameInterval interval;
    std::int64_t boundMs;
};

// Catches a bound that ignores a slow camera's frame interval (a 1 fps camera lost after 3 s of
// an ordinary wait for its next frames), one that takes an unknown interval for a zero or
// huge one, and a fast camera given less than the 3 s floor.
TEST(StallRuleTest, BoundIsThreeSecondsOrFiveFrames) {
    const BoundCase cases[] = {
        {"unknown interval", {0, 0}, 3000},
        {"rate only", {0, 30}, 3000},
        {"30 fps", {1, 30}, 3000},
        {"just under the floor: 0.59 s frames", {59, 100}, 3000},
        {"just over it: 0.61 s frames", {61, 100}, 3050},
        {"1 fps", {1, 1}, 5000},
        {"a frame every 2 s", {2, 1}, 10000},
        {"1001/30000 (NTSC)", {1001, 30000}, 3000},
    };
    for (const BoundCase& c : cases)
        EXPECT_EQ(capture::StallBoundMs(c.interval), c.boundMs) << c.name;
}

// Catches quiet time counted while nobody wants frames (a preview stopped for a while and
// started again would be lost at once), quiet time forgotten over a pause (a stream that is
// watched in short stretches would never stall), and a sign of life that does not reset it.
TEST(StallRuleTest, QuietTimeCountsOnlyWhileWatched) {
    StallRule rule;
    const FrameInterval fps30{1, 30};
    EXPECT_EQ(rule.quietMs(1000), 0);
    rule.watch(true, 1000);
    EXPECT_EQ(rule.quietMs(2500), 1500);
    rule.watch(false, 2500);
    EXPECT_EQ(rule.quietMs(60000), 1500) << "counted while not watched";
    rule.watch(true, 60000);
    EXPECT_FALSE(rule.expired(61499, fps30));
    EXPECT_EQ(rule.remainingMs(61499, fps30), 1);
    EXPECT_TRUE(rule.expired(61500, fps30));
    EXPECT_EQ(rule.remainingMs(62000, fps30), 0);
    rule.heard(62000);
    EXPECT_EQ(rule.quietMs(62000), 0);
    EXPECT_FALSE(rule.expired(64999, fps30));
    EXPECT_TRUE(rule.expired(65000, fps30));
}

// What happens to the default watch, at a time on the test's clock.
enum class Event { PreviewOn, PreviewOff, Failed, Shown, Look };
struct Step {
    std::int64_t atMs;
    Event event;
};
struct WatchCase {
    const char* name;
    FrameInterval interval;
    std::vector<Step> steps;
    bool stalled;
};

// Catches a run of failed frames followed by nothing left standing behind a frozen picture,
// a stall called before its bound (on the first failure's time, not the last's: the frames of
// the run were no sign of life), a good frame or a preview restarted that does not end the
// run, a failure outside the preview (a grab, bounded by itself) or a camera that is merely
// quiet taken for a stall, and a slow camera's bound not stretched to its frame intervals.
TEST(StallWatchTest, FailedFramesThenNothing) {
    using enum Event;
    const FrameInterval fps30{1, 30}, fps1{1, 1};
    const WatchCase cases[] = {
        {"a failure, then nothing", fps30, {{0, PreviewOn}, {100, Failed}, {3100, Look}}, true},
        {"not before the bound", fps30, {{0, PreviewOn}, {100, Failed}, {3099, Look}}, false},
        {"the run counts from its first failure",
         fps30,
         {{0, PreviewOn}, {100, Failed}, {2000, Failed}, {3000, Failed}, {3100, Look}},
         true},
        {"a frame shown ends the run",
         fps30,
         {{0, PreviewOn}, {100, Failed}, {200, Shown}, {9000, Look}},
         false},
        {"a new run after a frame shown has its own bound",
         fps30,
         {{0, PreviewOn}, {100, Failed}, {200, Shown}, {2000, Failed}, {4900, Look}},
         false},
        {"preview off ends the run",
         fps30,
         {{0, PreviewOn}, {100, Failed}, {200, PreviewOff}, {9000, Look}},
         false},
        {"preview off and on ends the run",
         fps30,
         {{0, PreviewOn}, {100, Failed}, {200, PreviewOff}, {300, PreviewOn}, {9000, Look}},
         false},
        {"failures outside the preview", fps30, {{100, Failed}, {9000, Look}}, false},
        {"quiet with no failure", fps30, {{0, PreviewOn}, {9000, Look}}, false},
        {"a 1 fps camera within 5 frames",
         fps1,
         {{0, PreviewOn}, {0, Failed}, {4999, Look}},
         false},
        {"a 1 fps camera after 5 frames", fps1, {{0, PreviewOn}, {0, Failed}, {5000, Look}}, true},
    };
    for (const WatchCase& c : cases) {
        std::int64_t now = 0;
        StallWatch watch([&] { return c.interval; }, [&] { return now; });
        int lost = 0;
        watch.setLossHandler([&] { ++lost; });
        for (const Step& step : c.steps) {
            now = step.atMs;
            switch (step.event) {
            case PreviewOn:
                watch.watchPreview(true);
                break;
            case PreviewOff:
                watch.watchPreview(false);
                break;
            case Failed:
                watch.frameRead(FrameFate::Failed);
                break;
            case Shown:
                watch.frameRead(FrameFate::Shown);
                break;
            case Look:
                watch.look();
                break;
            }
        }
        EXPECT_EQ(watch.stalled(), c.stalled) << c.name;
        EXPECT_EQ(lost, c.stalled ? 1 : 0) << c.name;
    }
}

// Catches a stall told more than once (the window would tear down twice), and a watch whose
// timer is not running while a run stands (nothing would look at the bound between frames).
TEST(StallWatchTest, TellsTheLossOnceFromItsTimer) {
    StallWatch watch([] { return FrameInterval{1, 30}; });
    int lost = 0;
    watch.setLossHandler([&] { ++lost; });
    watch.watchPreview(true);
    EXPECT_FALSE(watch.armed());
    watch.frameRead(FrameFate::Failed);
    EXPECT_TRUE(watch.armed());
    QElapsedTimer waited;
    waited.start();
    while (lost == 0 && waited.elapsed() < 6000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    EXPECT_EQ(lost, 1);
    EXPECT_GE(waited.elapsed(), 2900);
    EXPECT_TRUE(watch.stalled());
    watch.frameRead(FrameFate::Failed);
    watch.look();
    EXPECT_EQ(lost, 1);
    EXPECT_FALSE(watch.armed());
}

} // namespace
