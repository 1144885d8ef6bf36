// A mode change of the PipeWire driver: renegotiated in place, else relinked, else undone.
// SPDX-License-Identifier: MIT
#pragma once

#include "platform/capture/driver/CaptureDriver.h"
#include "platform/capture/driver/StallRule.h"
#include "platform/capture/pipewire/PipeWireCameraLink.h"

#include <cstdint>
#include <string>

namespace capture {

// One machine, moved on by one event: step(), after every dispatch of the loop. A new mode is
// first given to the linked stream (the camera paused, then renegotiated); a new link is made
// when the node refuses that, no frame of the new mode comes, or another program streams the
// camera; a mode the camera refuses brings the previous one back. It never waits itself.
class PipeWireModeChange {
public:
    PipeWireModeChange(PipeWireCameraLink& link, PipeWireDaemon& daemon,
                       const PipeWireCameraState& camera, std::string serial,
                       MonotonicMs now = SteadyMs);

    // Every change makes a new link, none renegotiates the linked stream: for libcamera's
    // source, which cannot configure a camera it has started and keeps it started while our
    // stream is paused (a renegotiation fails there, and so does every link after it until the
    // camera is suspended).
    void relinkOnly() { relinkOnly_ = true; }
    // Begins a change to mode (again, if one goes on).
    void begin(const VideoFormat& mode);
    // One event: what the daemon, the camera and the link did since the last one.
    void step();
    // Buffers came on the link.
    void frameCame();

    bool busy() const { return step_ != Step::None; }
    // The mode asked for (while busy: the mode the window should expect).
    const VideoFormat& target() const { return target_; }
    // How the last change ended: 0, -EINVAL when the previous mode came back, -ENODEV.
    int result() const { return result_; }
    // The previous mode did not come back either: the camera is lost.
    bool lostCamera() const { return lostCamera_; }

private:
    enum class Step {
        None,
        Pausing,  // our stream inactive, the camera going idle before its new format
        Update,   // the linked stream was given the new format
        Settling, // relinking: our stream inactive, the camera going idle
        Dropping, // relinking: the old stream gone, the daemon taking its link down
        Retry,    // relinking: the camera gave the old mode; a new link shortly
        Linking,  // relinking: a new stream linked and negotiating
    };

    void pausing();
    void updating();
    void settling();
    void dropping();
    void linking();
    void updateFormat();
    void relink();
    void dropAndWait();
    void relinkFailed(int rc);
    bool mayRetry(int rc) const;
    void retryShortly();
    void finish(int rc);
    bool gone() const { return camera_.gone(daemon_); }
    std::int64_t stepMs() const { return now_() - stepSince_; }
    std::int64_t renegotiateBoundMs() const;

    PipeWireCameraLink& link_;
    PipeWireDaemon& daemon_;
    const PipeWireCameraState& camera_;
    std::string serial_;
    MonotonicMs now_;
    Step step_ = Step::None;
    VideoFormat target_;
    VideoFormat previous_; // the mode to go back to
    bool restoring_ = false;
    bool frameInMode_ = false; // a frame of exactly the new mode came (Update)
    bool idleAtSettle_ = false;
    int retries_ = 0;
    int result_ = 0;
    int seq_ = -1;                // the round trip the step waits for
    std::int64_t stepSince_ = -1; // when the step's own bound began; -1: not yet
    bool lostCamera_ = false;
    bool relinkOnly_ = false;
};

} // namespace capture
