// The driver factory: which backend's cameras are the drivers, and the tests' seam to replace it.
// SPDX-License-Identifier: MIT
#pragma once

#include "platform/capture/driver/CameraBackend.h"
#include "platform/capture/driver/CaptureDriver.h"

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
    bool previousDefault_;
};

// The environment variable that forces a backend by its name ("v4l2", "pipewire").
inline constexpr const char* kCaptureBackendVariable = "WEBCAM_DEMO_CAPTURE";

// The backends in priority order.
std::vector<std::unique_ptr<CameraBackend>> DefaultBackends();

// Test seam: the backends the default factory and ListDriverCameras ask (DefaultBackends()
// unless replaced), in force while this object lives.
using BackendSource = std::function<std::vector<std::unique_ptr<CameraBackend>>()>;
class ScopedBackendSource {
public:
    explicit ScopedBackendSource(BackendSource source);
    ~ScopedBackendSource();
    ScopedBackendSource(const ScopedBackendSource&) = delete;
    ScopedBackendSource& operator=(const ScopedBackendSource&) = delete;

private:
    BackendSource previous_;
};

// The drivers as the chosen backend gives them: its cameras in its order, the one whose id is
// `preferred` moved to the front where it is present (the camera last chosen is driver 0).
// `backend` is the chosen one's index; `stalled` says it did not answer (then no camera).
struct DriverList {
    std::optional<std::size_t> backend;
    std::vector<CameraInfo> cameras;
    bool stalled = false;
};
DriverList ListDrivers(const std::vector<std::unique_ptr<CameraBackend>>& backends,
                       std::string_view forced, std::string_view preferred);

// The drivers the default factory opens now, for the format dialog's camera list: the
// current backends, WEBCAM_DEMO_CAPTURE and the camera last chosen. Empty while a test's
// factory replaces the default one (its drivers are no backend's cameras).
std::vector<CameraInfo> ListDriverCameras();

// A watch for the camera whose lasting id is `id` to come back: that of the backend the id
// belongs to ("v4l2:...", "pipewire:..."). nullptr when no backend owns the id, it cannot
// watch, or a test's factory replaces the default one.
std::unique_ptr<CameraWatch> WatchForCamera(std::string_view id);

// Which of the backends named `names` (in priority order) gives the drivers. `forced` is
// WEBCAM_DEMO_CAPTURE's value: a backend's name forces that one, or nothing when no backend
// has that name; empty or any other value leaves the choice to the rule: the first backend
// for which hasCameras(i) holds, else the one named "v4l2" (nothing when there is none).
// hasCameras is asked in priority order and only as far as the rule needs.
std::optional<std::size_t> ChooseBackend(const std::vector<std::string_view>& names,
                                         std::string_view forced,
                                         const std::function<bool(std::size_t)>& hasCameras);

// Driver `index` of ListDrivers(backends, forced, preferred), opened; it knows its camera
// (CaptureDriver::camera()). A chosen backend that stalled fails with -ETIMEDOUT.
std::unique_ptr<CaptureDriver> OpenDriver(std::vector<std::unique_ptr<CameraBackend>> backends,
                                          std::string_view forced, int index, int width, int height,
                                          int* error, std::string_view preferred = {});

} // namespace capture
