// One camera as a backend lists it: how to open it again, what a person calls it, and what
// identifies it across a replug and a reboot.
// SPDX-License-Identifier: MIT
#pragma once

#include <string>

namespace capture {

struct CameraInfo {
    // What the backend opens it by (a node path such as "/dev/video0", a PipeWire
    // object.serial); valid only until the camera goes.
    std::string key;
    // For people: "Integrated Camera (/dev/video0)", a PipeWire node's description.
    std::string label;
    // Stays the same across a replug and a reboot: "v4l2:" bus info, card and USB serial,
    // or "pipewire:" node.name. Settings are kept under it; empty when unknown.
    std::string id;
};

} // namespace capture
