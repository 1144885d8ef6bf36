// The one stall rule: how long a stream that should deliver may stay quiet, and its quiet time.
// SPDX-License-Identifier: MIT
#include "platform/capture/driver/StallRule.h"

#include <algorithm>
#include <chrono>

namespace capture {

std::int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void StallRule::watch(bool on, std::int64_t nowMs) {
    quietMs_ = quietMs(nowMs);
    sinceMs_ = nowMs;
    watching_ = on;
}

void StallRule::heard(std::int64_t nowMs) {
    quietMs_ = 0;
    sinceMs_ = nowMs;
}

std::int64_t StallRule::quietMs(std::int64_t nowMs) const {
    return watching_ ? quietMs_ + std::max<std::int64_t>(0, nowMs - sinceMs_) : quietMs_;
}

std::int64_t StallRule::remainingMs(std::int64_t nowMs, const FrameInterval& interval) const {
    return std::max<std::int64_t>(0, StallBoundMs(interval) - quietMs(nowMs));
}

} // namespace capture
