// The capture driver over a PipeWire camera node: a pw_stream run in the user-interface thread.
// SPDX-License-Identifier: MIT
#pragma once

#include "platform/capture/driver/CaptureDriver.h"

#include <memory>
#include <string>

namespace capture {

// Opens the camera node whose object.serial is `serial`, at the mode ChooseConnectMode picks for
// a window of width x height, waiting at most half a second for the daemon in all: it answers
// once the stream is linked to that node and negotiated; the camera's first frame is waited
// for from the loop (one that never comes is a loss, reported to the loss handler). nullptr and
// *error = -errno on failure (logged): -ENODEV when no such node exists or the stream was
// linked to another node, -ECONNREFUSED when no daemon listens, -ETIMEDOUT when the daemon or
// the link did not answer in time, -EIO when the node is in error.
std::unique_ptr<CaptureDriver> OpenPipeWireDriver(const std::string& serial, int width, int height,
                                                  int* error);

// Buffers a PipeWire driver has taken from its stream and not given back (the rule: at most
// one); -1 for a driver of another kind. For tests and diagnostics.
long long PipeWireBuffersOutstanding(const CaptureDriver& driver);

} // namespace capture
