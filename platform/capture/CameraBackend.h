// A source of cameras for the capture service: V4L2 nodes or a PipeWire session's cameras.
// SPDX-License-Identifier: MIT
#pragma once

#include "platform/capture/CaptureDriver.h"

#include <memory>
#include <string>
#include <vector>

namespace capture {

// One camera as a backend lists it. `key` is what the backend opens it by again (a node
// path such as "/dev/video0", or a PipeWire object.serial); `label` is for log lines only.
struct CameraInfo {
    std::string key;
    std::string label;
};

class CameraBackend {
public:
    virtual ~CameraBackend() = default;

    // The backend's name, as WEBCAM_DEMO_CAPTURE spells it: "v4l2" or "pipewire".
    virtual const char* name() const = 0;

    // The cameras as drivers 0, 1, ... in this backend's order. Empty when the backend has no
    // camera or cannot be reached (no daemon, no answer within its short bound).
    virtual std::vector<CameraInfo> cameras() = 0;

    // Opens one of the cameras that cameras() listed, for a window of width x height.
    // nullptr and *error = -errno on failure (-ENODEV: gone, -EBUSY: held elsewhere).
    virtual std::unique_ptr<CaptureDriver> open(const CameraInfo& camera, int width, int height,
                                                int* error) = 0;
};

} // namespace capture
