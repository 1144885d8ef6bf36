// The driver factory: which backend's cameras are the drivers, and the tests' seam to replace it.
// SPDX-License-Identifier: MIT
#include "platform/capture/connect/DriverFactory.h"

#include "platform/capture/connect/CameraSettings.h"
#include "platform/capture/driver/Logging.h"
#include "platform/capture/pipewire/PipeWireBackend.h"
#include "platform/capture/v4l2/V4l2Backend.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace capture {

namespace {

// Turns a driver index into an opened camera. The default factory reads the remembered camera and
// a fresh set of backends and passes them to OpenDriver; that lists the cameras through
// ListDrivers, which lets ChooseBackend settle on one backend. ListDriverCameras takes the same
// path without opening, so its positions match the factory's indexes while nothing changes in
// between. The shared state sits in function-local statics: the current factory, the backend
// source and the flag that says the default factory is in force.
constexpr std::string_view kKnownBackends[] = {"v4l2", "pipewire"};

BackendSource& backendSource() {
    static BackendSource source = [] { return DefaultBackends(); };
    return source;
}

std::string_view forcedBackend() {
    const char* forced = std::getenv(kCaptureBackendVariable);
    return forced ? forced : "";
}

// Whether Connect uses the default factory (not one a test plugged in).
bool& defaultInUse() {
    // Kept as a flag of its own because a std::function cannot be compared with another to tell
    // the default factory from a replacement.
    static bool inUse = true;
    return inUse;
}

DriverFactory defaultFactory() {
    return [](int index, int width, int height, int* error) {
        // Settings, backend source and environment are read inside the lambda, at each call, so a
        // change made after the factory was built still counts.
        const std::string preferred = CameraSettings::load().lastCamera;
        return OpenDriver(backendSource()(), forcedBackend(), index, width, height, error,
                          preferred);
    };
}

} // namespace

DriverFactory& CurrentDriverFactory() {
    static DriverFactory factory = defaultFactory();
    return factory;
}

void SetDriverFactory(DriverFactory factory) {
    // Tested before the next line moves the function away; afterwards its emptiness would say
    // nothing.
    defaultInUse() = !factory;
    CurrentDriverFactory() = factory ? std::move(factory) : defaultFactory();
}

ScopedDriverFactory::ScopedDriverFactory(DriverFactory factory)
    : previous_(CurrentDriverFactory()), previousDefault_(defaultInUse()) {
    SetDriverFactory(std::move(factory));
}

ScopedDriverFactory::~ScopedDriverFactory() {
    // Restored directly, not through SetDriverFactory: a saved default factory is a non-empty
    // function and would be marked as a replacement.
    CurrentDriverFactory() = std::move(previous_);
    defaultInUse() = previousDefault_;
}

// The source must be callable: unlike SetDriverFactory, an empty function is not turned into the
// default here.
ScopedBackendSource::ScopedBackendSource(BackendSource source)
    : previous_(std::exchange(backendSource(), std::move(source))) {}

ScopedBackendSource::~ScopedBackendSource() {
    backendSource() = std::move(previous_);
}

std::vector<CameraInfo> ListDriverCameras() {
    if (!defaultInUse())
        return {};
    return ListDrivers(backendSource()(), forcedBackend(), CameraSettings::load().lastCamera)
        .cameras;
}

std::unique_ptr<CameraWatch> WatchForCamera(std::string_view id) {
    if (!defaultInUse())
        return nullptr;
    // These backends are gone when the function returns, so the watch handed out must be able to
    // live without its backend.
    for (const auto& backend : backendSource()()) {
        const std::string_view name = backend->name();
        // The colon must follow the name directly: "v4l2:x" belongs to v4l2, "v4l2x:1" does not.
        // The size test comes first and keeps the index in range.
        if (id.size() > name.size() && id.starts_with(name) && id[name.size()] == ':')
            return backend->watch();
    }
    return nullptr;
}

// Asked afresh at every Connect, so a camera plugged in (or a daemon started) since the last
// one counts. A driver must not depend on its backend object, which goes when Connect ends.
std::vector<std::unique_ptr<CameraBackend>> DefaultBackends() {
    std::vector<std::unique_ptr<CameraBackend>> backends;
    // The order is the priority: V4L2 is reached only when PipeWire lists no camera and has not
    // stalled, unless a backend is forced.
    backends.push_back(MakePipeWireBackend());
    backends.push_back(MakeV4l2Backend());
    return backends;
}

std::optional<std::size_t> ChooseBackend(const std::vector<std::string_view>& names,
                                         std::string_view forced,
                                         const std::function<bool(std::size_t)>& hasCameras) {
    const auto named = [&](std::string_view name) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name)
                return i;
        }
        return std::nullopt;
    };
    // A known name that is not among `names` ends the choice with nothing instead of falling
    // through to the rule: "pipewire" forced on {"v4l2"} gives no backend.
    for (std::string_view known : kKnownBackends) {
        if (forced == known)
            return named(known);
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (hasCameras(i))
            return i;
    }
    return named("v4l2");
}

DriverList ListDrivers(const std::vector<std::unique_ptr<CameraBackend>>& backends,
                       std::string_view forced, std::string_view preferred) {
    DriverList result;
    std::vector<std::string_view> names;
    for (const auto& backend : backends)
        names.emplace_back(backend->name());
    if (!forced.empty())
        qCDebug(lcDrivers, "%s=%.*s", kCaptureBackendVariable, static_cast<int>(forced.size()),
                forced.data());

    // Each backend lists its cameras once; the rule may stop before asking the later ones.
    // A backend that stalled counts as one with cameras: the rule stops at it, and no later
    // backend stands in (a stopped PipeWire daemon still holds its cameras).
    std::vector<std::optional<std::vector<CameraInfo>>> listed(backends.size());
    // The outer optional tells "not asked yet" from "asked, and no cameras", so an empty answer is
    // not asked for twice.
    const auto list = [&](std::size_t i) -> const std::vector<CameraInfo>& {
        if (!listed[i])
            listed[i] = backends[i]->cameras();
        return *listed[i];
    };
    result.backend = ChooseBackend(
        names, forced, [&](std::size_t i) { return !list(i).empty() || backends[i]->stalled(); });
    if (!result.backend) {
        qCDebug(lcDrivers, "no backend for the drivers");
        return result;
    }
    // With a forced backend the rule never called `list`, so the cameras are first asked for here;
    // otherwise this is the answer already held.
    result.cameras = list(*result.backend);
    result.stalled = result.cameras.empty() && backends[*result.backend]->stalled();
    const auto first = std::find_if(result.cameras.begin(), result.cameras.end(),
                                    [&](const CameraInfo& c) { return c.id == preferred; });
    // The others keep their order: A, B, C with C preferred becomes C, A, B. The empty check keeps
    // a camera without an id from matching an empty preference.
    if (!preferred.empty() && first != result.cameras.end())
        std::rotate(result.cameras.begin(), first, first + 1);
    qCDebug(lcDrivers, "drivers are the %zu camera(s) of %s", result.cameras.size(),
            backends[*result.backend]->name());
    return result;
}

std::unique_ptr<CaptureDriver> OpenDriver(std::vector<std::unique_ptr<CameraBackend>> backends,
                                          std::string_view forced, int index, int width, int height,
                                          int* error, std::string_view preferred) {
    const ErrorSlot slot(error);
    *error = -ENODEV;
    const DriverList drivers = ListDrivers(backends, forced, preferred);
    // This return and the one for an index out of range leave with the -ENODEV stored beforehand.
    if (!drivers.backend)
        return nullptr;
    if (drivers.stalled) {
        *error = -ETIMEDOUT;
        qCWarning(lcDrivers, "Connect failed: %s did not answer; no other backend stands in",
                  backends[*drivers.backend]->name());
        return nullptr;
    }
    const std::vector<CameraInfo>& cameras = drivers.cameras;
    // The sign is tested first, since a negative index cast to size_t would become a huge one.
    if (index < 0 || static_cast<std::size_t>(index) >= cameras.size()) {
        qCDebug(lcDrivers, "no driver %d", index);
        return nullptr;
    }
    const CameraInfo& camera = cameras[static_cast<std::size_t>(index)];
    auto driver = backends[*drivers.backend]->open(camera, width, height, error);
    if (!driver) {
        qCDebug(lcDrivers, "driver %d (%s) did not open: %s", index, camera.label.c_str(),
                std::strerror(-*error));
        return nullptr;
    }
    driver->setCamera(camera);
    qCInfo(lcDrivers, "driver %d is %s (%s)", index, camera.label.c_str(), camera.id.c_str());
    return driver;
}

} // namespace capture
