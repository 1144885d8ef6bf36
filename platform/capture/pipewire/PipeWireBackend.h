// The cameras of the user's PipeWire session as a camera backend.
// SPDX-License-Identifier: MIT
#pragma once

#include "platform/capture/driver/CameraBackend.h"

#include <memory>

namespace capture {

// Lists the session's "Video/Source" nodes (media.role "Camera" where set), each keyed by its
// object.serial, identified by "pipewire:" and a V4L2 camera's bus info and card (else its
// node.name, else its object.path) and ordered by that identity; empty at once when no daemon
// listens, and after a short bound, stalled, when one does not answer.
std::unique_ptr<CameraBackend> MakePipeWireBackend();

} // namespace capture
