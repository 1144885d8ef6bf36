// The driver factory: which backend's cameras are the drivers, and the tests' seam to replace it.
// SPDX-License-Identifier: MIT
#pragma once

#include "platform/capture/CameraBackend.h"
#include "platform/capture/CaptureDriver.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace capture {

// Opens driver `index` for a window of width x height. Returns nullptr and sets *error
// (-errno) on failure.
using DriverFactory =
    std::function<std::unique_ptr<CaptureDriver>(int index, int width, int height, int* error)>;

// The factory Connect uses.
DriverFactory& CurrentDriverFactory();

// Replaces the driver factory used by Connect; an empty function restores the default one,
// which opens driver N of the backend ChooseBackend picks among DefaultBackends().
void SetDriverFactory(DriverFactory factory);

// Test seam: a factory in force while this object lives; the previous one comes back after.
class ScopedDriverFactory {
public:
    explicit ScopedDriverFactory(DriverFactory factory);
    ~ScopedDriverFactory();
    ScopedDriverFactory(const ScopedDriverFactory&) = delete;
    ScopedDriverFactory& operator=(const ScopedDriverFactory&) = delete;

private:
    DriverFactory previous_;
};

// The environment variable that forces a backend by its name ("v4l2", "pipewire").
inline constexpr const char* kCaptureBackendVariable = "WEBCAM_DEMO_CAPTURE";

// The backends in priority order.
std::vector<std::unique_ptr<CameraBackend>> DefaultBackends();

// Which of the backends named `names` (in priority order) gives the drivers. `forced` is
// WEBCAM_DEMO_CAPTURE's value: a backend's name forces that one, or nothing when no backend
// has that name; empty or any other value leaves the choice to the rule: the first backend
// for which hasCameras(i) holds, else the one named "v4l2" (nothing when there is none).
// hasCameras is asked in priority order and only as far as the rule needs.
std::optional<std::size_t> ChooseBackend(const std::vector<std::string_view>& names,
                                         std::string_view forced,
                                         const std::function<bool(std::size_t)>& hasCameras);

// Driver `index` as the default factory opens it from the given backends.
std::unique_ptr<CaptureDriver> OpenDriver(std::vector<std::unique_ptr<CameraBackend>> backends,
                                          std::string_view forced, int index, int width, int height,
                                          int* error);

} // namespace capture
