// The driver factory: what Connect calls to open driver N, and the tests' seam to replace it.
// SPDX-License-Identifier: MIT
#include "platform/capture/DriverFactory.h"

#include "platform/capture/V4l2Driver.h"

namespace capture {

namespace {

DriverFactory v4l2Factory() {
    return [](int index, int width, int height, int* error) {
        return OpenV4l2Driver(index, width, height, error);
    };
}

} // namespace

DriverFactory& CurrentDriverFactory() {
    static DriverFactory factory = v4l2Factory();
    return factory;
}

void SetDriverFactory(DriverFactory factory) {
    CurrentDriverFactory() = factory ? std::move(factory) : v4l2Factory();
}

} // namespace capture
