// Test helper: driver N of the V4L2 backend over a folder of nodes, as Connect would open it.
// SPDX-License-Identifier: MIT
#pragma once

#include "platform/capture/driver/CameraBackend.h"
#include "platform/capture/v4l2/V4l2Backend.h"

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

namespace capture::testing {

// nullptr and *error = -errno on failure (-ENODEV when there is no such camera).
inline std::unique_ptr<CaptureDriver> OpenV4l2Driver(int index, int width, int height, int* error,
                                                     const std::string& dir = "/dev") {
    *error = -ENODEV;
    auto backend = MakeV4l2Backend(dir);
    const std::vector<CameraInfo> cameras = backend->cameras();
    if (index < 0 || static_cast<std::size_t>(index) >= cameras.size())
        return nullptr;
    return backend->open(cameras[static_cast<std::size_t>(index)], width, height, error);
}

} // namespace capture::testing
