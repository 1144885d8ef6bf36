// The stall watch of a driver that learns of its frames only from the window: the default one.
// SPDX-License-Identifier: MIT
#pragma once

#include "platform/capture/driver/CaptureDriver.h"
#include "platform/capture/driver/StallRule.h"

#include <QTimer>
#include <functional>

namespace capture {

// The stall rule as a driver that sees no buffers of its own keeps it (the V4L2 driver, whose
// frames may fail in the window's converter, and the drivers tests plug in). Only a run of
// failed frames while the preview runs is watched: its first frame is the last sign of life,
// a frame shown ends it. A camera that goes quiet without a failure is left alone, as it
// always was on this path. A run that stands for the rule's bound is a stall: warned once,
// then told to the loss handler, from the event loop.
class StallWatch {
public:
    // interval: the stream's frame interval, read when a run begins.
    explicit StallWatch(std::function<FrameInterval()> interval, MonotonicMs now = SteadyMs);
    StallWatch(const StallWatch&) = delete;
    StallWatch& operator=(const StallWatch&) = delete;

    void setLossHandler(std::function<void()> lost) { lost_ = std::move(lost); }
    // The preview starts or stops: a run of failed frames ends either way.
    void watchPreview(bool running);
    void frameRead(FrameFate fate);
    bool stalled() const { return stalled_; }
    // Looks at the bound now; the timer calls it when the bound should be up.
    void look();
    // A run stands and its timer runs.
    bool armed() const { return timer_.isActive(); }

private:
    void endRun();
    void schedule();

    std::function<FrameInterval()> interval_;
    MonotonicMs now_;
    StallRule rule_;
    FrameInterval runInterval_; // the stream's when the run began
    QTimer timer_;
    bool previewing_ = false;
    int failed_ = 0; // frames of the run, for the warning
    bool stalled_ = false;
    std::function<void()> lost_;
};

} // namespace capture
