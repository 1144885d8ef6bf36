// A source of cameras for the capture service: V4L2 nodes or a PipeWire session's cameras.
// SPDX-License-Identifier: MIT
#pragma once

#include "platform/capture/driver/CameraInfo.h"
#include "platform/capture/driver/CaptureDriver.h"

#include <memory>
#include <string>
#include <vector>

namespace capture {

// Hears, through the system's own events, that a backend's cameras may have changed: a
// descriptor that becomes readable then (for a QSocketNotifier) and nothing costs while idle.
class CameraWatch {
public:
    virtual ~CameraWatch() = default;
    CameraWatch() = default;
    CameraWatch(const CameraWatch&) = delete;
    CameraWatch& operator=(const CameraWatch&) = delete;

    virtual int fd() const = 0;
    // Takes what made fd readable: true when a camera may have come (a node created, a camera
    // announced), false for what cannot bring one back.
    virtual bool takeEvents() = 0;
    // True once the watch can hear nothing more (its daemon went away).
    virtual bool ended() const { return false; }
};

class CameraBackend {
public:
    virtual ~CameraBackend() = default;

    // The backend's name, as WEBCAM_DEMO_CAPTURE spells it: "v4l2" or "pipewire".
    virtual const char* name() const = 0;

    // The cameras as drivers 0, 1, ... in this backend's order, one that survives a replug
    // (by bus path, serial and name). Empty when the backend has no camera or no daemon.
    virtual std::vector<CameraInfo> cameras() = 0;
    // After cameras(): true when the backend's service is there but did not answer in time (a
    // stopped daemon). That is not "no camera here": no other backend may stand in for it.
    virtual bool stalled() const { return false; }

    // Opens one of the cameras that cameras() listed, for a window of width x height.
    // nullptr and *error = -errno on failure (-ENODEV: gone, -EBUSY: held elsewhere).
    virtual std::unique_ptr<CaptureDriver> open(const CameraInfo& camera, int width, int height,
                                                int* error) = 0;

    // A watch for cameras coming, that lives on after the backend; nullptr where it cannot
    // watch (no daemon to listen to, no folder to watch).
    virtual std::unique_ptr<CameraWatch> watch() { return nullptr; }
};

} // namespace capture
