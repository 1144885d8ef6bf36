// The driver seam's defaults: the stall watch of a driver that has no watch of its own.
// SPDX-License-Identifier: MIT
#include "platform/capture/driver/CaptureDriver.h"

#include "platform/capture/driver/StallWatch.h"

namespace capture {

CaptureDriver::CaptureDriver() = default;
CaptureDriver::~CaptureDriver() = default;

void CaptureDriver::setLossHandler(std::function<void()> lost) {
    stallWatch().setLossHandler(std::move(lost));
}

void CaptureDriver::watchPreview(bool running) {
    stallWatch().watchPreview(running);
}

void CaptureDriver::frameRead(FrameFate fate) {
    stallWatch().frameRead(fate);
}

bool CaptureDriver::stalled() const {
    return stallWatch_ && stallWatch_->stalled();
}

StallWatch& CaptureDriver::stallWatch() {
    if (!stallWatch_)
        stallWatch_ = std::make_unique<StallWatch>([this] { return currentFormat().interval; });
    return *stallWatch_;
}

} // namespace capture
