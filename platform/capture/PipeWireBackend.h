// The cameras of the user's PipeWire session as a camera backend.
// SPDX-License-Identifier: MIT
#pragma once

#include "platform/capture/CameraBackend.h"

#include <memory>

namespace capture {

// Lists the session's "Video/Source" nodes (media.role "Camera" where set) in node.name
// order, each keyed by its object.serial and identified by "pipewire:" node.name; empty at
// once when no daemon listens, and after a short bound, stalled, when one does not answer.
std::unique_ptr<CameraBackend> MakePipeWireBackend();

} // namespace capture
