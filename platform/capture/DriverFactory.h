// The driver factory: what Connect calls to open driver N, and the tests' seam to replace it.
// SPDX-License-Identifier: MIT
#pragma once

#include "platform/capture/CaptureDriver.h"

#include <functional>
#include <memory>

namespace capture {

// Opens driver `index` for a window of width x height. Returns nullptr and sets *error
// (-errno) on failure.
using DriverFactory =
    std::function<std::unique_ptr<CaptureDriver>(int index, int width, int height, int* error)>;

// The factory Connect uses.
DriverFactory& CurrentDriverFactory();

// Replaces the driver factory used by Connect; an empty function restores the V4L2 one.
void SetDriverFactory(DriverFactory factory);

} // namespace capture
