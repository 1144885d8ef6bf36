// The PipeWire stream's watch: its silence, a daemon that does not answer, and the loss told.
// SPDX-License-Identifier: MIT
#include "platform/capture/pipewire/PipeWireStreamWatch.h"

#include "platform/capture/driver/Logging.h"

namespace capture {

namespace {

// A round trip answered within this shows a daemon that runs; a later answer, one that was
// stopped or stalled. One that does not answer for kStalledMs has lost its cameras for us.
constexpr std::int64_t kAnswerMs = 1000;
constexpr std::int64_t kStalledMs = 10000;
// A stream quiet this long has the daemon asked, again and again until a frame comes: a daemon
// stopped for a while during the silence is then seen, not only one stopped at its bound.
constexpr std::int64_t kAskAfterMs = 500;
constexpr std::int64_t kAskEveryMs = 250;

} // namespace

PipeWireStreamWatch::PipeWireStreamWatch(PipeWireDaemon& daemon, std::string serial,
                                         MonotonicMs now)
    : daemon_(daemon), serial_(std::move(serial)), now_(std::move(now)) {}

// While the stream is quiet (or a change waits), a round trip is on its way every tick: a daemon
// that takes longer than kAnswerMs to answer one was stopped or stalled during the silence,
// and the silence then counts from its answer. Only a round trip sent once the bound has passed
// judges the camera: answered promptly, the silence is the camera's.
void PipeWireStreamWatch::look(const FrameInterval& interval) {
    const std::int64_t now = now_();
    bool silent = rule_.expired(now, interval);
    bool changeWaits = changeSince_ >= 0 && now - changeSince_ >= kStallMs;
    if (ping_ >= 0 && daemon_.answered(ping_)) {
        answered(silent, changeWaits, interval);
        if (silent_)
            return;
        silent = rule_.expired(now, interval);
        changeWaits = changeSince_ >= 0 && now - changeSince_ >= kStallMs;
    }
    const bool quiet = rule_.watching() && rule_.quietMs(now) >= kAskAfterMs;
    if (!quiet && !silent && !changeWaits) {
        ping_ = -1;
        daemonWarned_ = false;
        return;
    }
    // One round trip a tick: each answer wakes the loop, which would otherwise ask again at
    // once, round trip after round trip, for as long as the stream is quiet.
    if (ping_ < 0 && now - pingSince_ < kAskEveryMs)
        return;
    if (ping_ < 0) {
        ping_ = daemon_.startSync();
        pingSince_ = now;
        pingAtBound_ = silent;
        return;
    }
    waitForDaemon();
}

void PipeWireStreamWatch::report(bool lost) {
    if (!lost || lossReported_)
        return;
    lossReported_ = true;
    if (lost_)
        lost_();
}

void PipeWireStreamWatch::answered(bool silent, bool changeWaits, const FrameInterval& interval) {
    const std::int64_t took = now_() - pingSince_;
    ping_ = -1;
    daemonWarned_ = false;
    if (took > kAnswerMs) {
        qCInfo(lcPipeWire, "the daemon answers again after %lld ms", static_cast<long long>(took));
        rule_.heard(now_());
        if (changeWaits)
            changeSince_ = now_();
    } else if (silent && pingAtBound_) {
        qCWarning(lcPipeWire,
                  "camera %s lost: no frame for %lld ms (bound %lld ms) while the daemon answers",
                  serial_.c_str(), static_cast<long long>(rule_.quietMs(now_())),
                  static_cast<long long>(StallBoundMs(interval)));
        silent_ = true;
    } else if (changeWaits) {
        changeSince_ = now_(); // a change that waits on a daemon that answers: its steps' own
                               // bounds apply
    }
}

void PipeWireStreamWatch::waitForDaemon() {
    const std::int64_t waited = now_() - pingSince_;
    if (waited > kAnswerMs && !daemonWarned_) {
        qCWarning(lcPipeWire, "the PipeWire daemon does not answer; waiting up to %lld ms",
                  static_cast<long long>(kStalledMs));
        daemonWarned_ = true;
    }
    if (waited > kStalledMs) {
        qCWarning(lcPipeWire, "camera %s lost: the daemon has not answered for %lld ms",
                  serial_.c_str(), static_cast<long long>(waited));
        daemonStalled_ = true;
    }
}

} // namespace capture
