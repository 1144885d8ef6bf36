// The capture driver over a PipeWire camera node: a pw_stream run in the user-interface thread.
// SPDX-License-Identifier: MIT
#pragma once

#include "platform/capture/CaptureDriver.h"

#include <memory>
#include <string>

namespace capture {

// Opens the camera node whose object.serial is `serial`, at the mode ChooseConnectMode picks
// for a window of width x height. nullptr and *error = -errno on failure: -ENODEV when no such node
// exists or the stream was linked to another node, -ECONNREFUSED when no daemon listens,
// -ETIMEDOUT when negotiation did not finish in time.
std::unique_ptr<CaptureDriver> OpenPipeWireDriver(const std::string& serial, int width, int height,
                                                  int* error);

} // namespace capture
