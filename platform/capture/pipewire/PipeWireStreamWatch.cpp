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

} // namespace

PipeWireStreamWatch::PipeWireStreamWatch(PipeWireDaemon& daemon, std::string serial,
                                         MonotonicMs now)
    : daemon_(daemon), serial_(std::move(serial)), now_(std::move(now)) {}

// The daemon is asked only once the stream is quiet past its bound, or a change has waited
// that long.
void PipeWireStreamWatch::look(const FrameInterval& interval) {
    const bool silent = rule_.expired(now_(), interval);
    const bool changeWaits = changeSince_ >= 0 && now_() - changeSince_ >= kStallMs;
    if (!silent && !changeWaits) {
        ping_ = -1;
        daemonWarned_ = false;
        return;
    }
    if (ping_ < 0) {
        ping_ = daemon_.startSync();
        pingSince_ = now_();
        return;
    }
    if (daemon_.answered(ping_))
        answered(silent, changeWaits, interval);
    else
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
    if (took <= kAnswerMs && silent) {
        qCWarning(lcPipeWire,
                  "camera %s lost: no frame for %lld ms (bound %lld ms) while the daemon answers",
                  serial_.c_str(), static_cast<long long>(rule_.quietMs(now_())),
                  static_cast<long long>(StallBoundMs(interval)));
        silent_ = true;
    } else if (took > kAnswerMs) {
        qCInfo(lcPipeWire, "the daemon answers again after %lld ms", static_cast<long long>(took));
        rule_.heard(now_());
        if (changeWaits)
            changeSince_ = now_();
    } else {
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
