// The one stall rule: how long a stream that should deliver may stay quiet, and its quiet time.
// SPDX-License-Identifier: MIT
#pragma once

#include "platform/capture/driver/CaptureDriver.h"

#include <cstdint>
#include <functional>

namespace capture {

// Milliseconds on a monotonic clock. The watches (and the PipeWire mode change) take one, so
// that tests can move time by hand.
using MonotonicMs = std::function<std::int64_t()>;
std::int64_t SteadyMs();

// A stream that should deliver and stays quiet this long has stalled: 3 s, or 5 frame intervals
// of a slower camera (a 1 fps camera is not stalled after 3 s).
inline constexpr std::int64_t kStallMs = 3000;
inline constexpr std::int64_t kStallFrames = 5;
inline std::int64_t StallBoundMs(const FrameInterval& interval) {
    return WaitBoundMs(kStallMs, kStallFrames, interval);
}

// One stream's quiet time, measured against that bound. It runs only while the stream is
// watched (something wants its frames), keeps what it counted while it is not, and a sign of
// life sets it back to nothing. What counts as watched and as a sign of life is the owner's.
class StallRule {
public:
    // Starts or stops the count; the time counted so far stays.
    void watch(bool on, std::int64_t nowMs);
    // A sign of life: nothing is counted from now on.
    void heard(std::int64_t nowMs);
    bool watching() const { return watching_; }
    std::int64_t quietMs(std::int64_t nowMs) const;
    // Quiet for the whole bound.
    bool expired(std::int64_t nowMs, const FrameInterval& interval) const {
        return quietMs(nowMs) >= StallBoundMs(interval);
    }
    // How long until expired, for a timer: 0 once it is.
    std::int64_t remainingMs(std::int64_t nowMs, const FrameInterval& interval) const;

private:
    bool watching_ = false;
    std::int64_t quietMs_ = 0; // counted up to sinceMs_
    std::int64_t sinceMs_ = 0;
};

} // namespace capture
