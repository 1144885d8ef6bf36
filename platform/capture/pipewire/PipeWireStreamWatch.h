// The PipeWire stream's watch: its silence, a daemon that does not answer, and the loss told.
// SPDX-License-Identifier: MIT
#pragma once

#include "platform/capture/driver/CaptureDriver.h"
#include "platform/capture/driver/StallRule.h"
#include "platform/capture/pipewire/PipeWireConnection.h"

#include <cstdint>
#include <functional>
#include <string>

namespace capture {

// One machine, the only judge of a stalled PipeWire stream. The stall rule runs on the
// stream's own buffers while frames are wanted. While the stream is quiet the daemon is asked
// round trip after round trip: one it answers late shows a daemon that was stopped or stalled
// during the silence, and gives the camera a fresh bound from its answer. A stream quiet past
// its bound is lost when the daemon then answers promptly; a daemon that does not answer is
// waited for (up to 10 s). A mode change that waits for a daemon is watched the same way. A loss,
// found here or by the driver, is told to the loss handler once.
class PipeWireStreamWatch {
public:
    PipeWireStreamWatch(PipeWireDaemon& daemon, std::string serial, MonotonicMs now = SteadyMs);

    void setLossHandler(std::function<void()> lost) { lost_ = std::move(lost); }
    // Whether something wants frames (a preview, a grab, the camera's first run in a mode).
    void want(bool wanted) { rule_.watch(wanted, now_()); }
    // Buffers came.
    void heard() { rule_.heard(now_()); }
    void changeBegins() { changeSince_ = now_(); }
    void changeEnds() { changeSince_ = -1; }
    // Looks at the bounds, after every dispatch, while nothing else has lost the camera; the
    // silence bound is interval's.
    void look(const FrameInterval& interval);
    // Lost to silence, or to a daemon that stopped answering.
    bool stalled() const { return silent_ || daemonStalled_; }
    // Tells a loss to the handler, the first time it is found.
    void report(bool lost);

private:
    void answered(bool silent, bool changeWaits, const FrameInterval& interval);
    void waitForDaemon();

    PipeWireDaemon& daemon_;
    std::string serial_;
    MonotonicMs now_;
    StallRule rule_;
    int ping_ = -1;
    std::int64_t pingSince_ = 0;    // when the last round trip was sent
    bool pingAtBound_ = false;      // sent once the silence had passed its bound
    std::int64_t changeSince_ = -1; // when the change began, or last heard the daemon answer
    bool daemonWarned_ = false;
    bool silent_ = false;
    bool daemonStalled_ = false;
    bool lossReported_ = false;
    std::function<void()> lost_;
};

} // namespace capture
