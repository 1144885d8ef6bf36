// The stall watch of a driver that learns of its frames only from the window: the default one.
// SPDX-License-Identifier: MIT
#include "platform/capture/driver/StallWatch.h"

#include "platform/capture/driver/Logging.h"

#include <algorithm>

namespace capture {

namespace {

// A QTimer's interval is an int: a longer bound is looked at again when the timer fires.
constexpr std::int64_t kLongestTimerMs = 60000;

} // namespace

StallWatch::StallWatch(std::function<FrameInterval()> interval, MonotonicMs now)
    : interval_(std::move(interval)), now_(std::move(now)) {
    timer_.setSingleShot(true);
    QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] { look(); });
}

void StallWatch::watchPreview(bool running) {
    previewing_ = running;
    endRun();
}

void StallWatch::frameRead(FrameFate fate) {
    if (fate == FrameFate::Shown) {
        endRun();
        return;
    }
    // A stalled stream is told once; what it reads after that starts no run.
    if (!previewing_ || stalled_ || failed_++ > 0)
        return;
    runInterval_ = interval_();
    rule_.heard(now_());
    rule_.watch(true, now_());
    schedule();
}

void StallWatch::look() {
    if (!rule_.watching() || stalled_)
        return;
    if (!rule_.expired(now_(), runInterval_)) {
        schedule(); // a coarse timer may fire a little early
        return;
    }
    stalled_ = true;
    qCWarning(lcWindow,
              "%d frames in a row could not be shown and none came in %lld ms: the "
              "stream has stalled",
              failed_, static_cast<long long>(rule_.quietMs(now_())));
    endRun();
    if (lost_)
        lost_();
}

void StallWatch::endRun() {
    failed_ = 0;
    rule_.watch(false, now_());
    timer_.stop();
}

void StallWatch::schedule() {
    const std::int64_t remaining = rule_.remainingMs(now_(), runInterval_);
    timer_.start(static_cast<int>(std::clamp<std::int64_t>(remaining, 1, kLongestTimerMs)));
}

} // namespace capture
