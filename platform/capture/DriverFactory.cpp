// The driver factory: which backend's cameras are the drivers, and the tests' seam to replace it.
// SPDX-License-Identifier: MIT
#include "platform/capture/DriverFactory.h"

#include "platform/capture/Logging.h"
#include "platform/capture/PipeWireBackend.h"
#include "platform/capture/V4l2Backend.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace capture {

namespace {

// Turns a driver number into an opened camera. The factory in force lives in one process-wide
// slot; the default one reads the environment variable and hands OpenDriver a newly built list of
// backends. OpenDriver lets ChooseBackend settle on a single backend and then opens the camera at
// that index in its list, so driver numbers never run on from one backend into the next.
// ScopedDriverFactory swaps the slot for a while and puts the old factory back.
constexpr std::string_view kKnownBackends[] = {"v4l2", "pipewire"};

// The variable is read at each call, not when the factory is made, so a changed value counts at
// the next open. Unset is passed on as an empty string, which forces nothing.
DriverFactory defaultFactory() {
    return [](int index, int width, int height, int* error) {
        const char* forced = std::getenv(kCaptureBackendVariable);
        return OpenDriver(DefaultBackends(), forced ? forced : "", index, width, height, error);
    };
}

} // namespace

DriverFactory& CurrentDriverFactory() {
    static DriverFactory factory = defaultFactory();
    return factory;
}

void SetDriverFactory(DriverFactory factory) {
    CurrentDriverFactory() = factory ? std::move(factory) : defaultFactory();
}

ScopedDriverFactory::ScopedDriverFactory(DriverFactory factory)
    : previous_(CurrentDriverFactory()) {
    // previous_ already holds its copy here, because the member initialiser runs before this body
    // replaces the slot.
    SetDriverFactory(std::move(factory));
}

ScopedDriverFactory::~ScopedDriverFactory() {
    // Nested scopes must end in reverse order, or an older factory would be put back over a newer
    // one.
    CurrentDriverFactory() = std::move(previous_);
}

// Asked afresh at every Connect, so a camera plugged in (or a daemon started) since the last
// one counts. A driver must not depend on its backend object, which goes when Connect ends.
std::vector<std::unique_ptr<CameraBackend>> DefaultBackends() {
    std::vector<std::unique_ptr<CameraBackend>> backends;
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
    // A known name ends the choice here even when no such backend is in the list: "pipewire" with
    // only "v4l2" listed gives nothing, not a fallback. An unknown value matches neither name and
    // falls through to the rule.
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

std::unique_ptr<CaptureDriver> OpenDriver(std::vector<std::unique_ptr<CameraBackend>> backends,
                                          std::string_view forced, int index, int width, int height,
                                          int* error) {
    const ErrorSlot slot(error);
    *error = -ENODEV;
    std::vector<std::string_view> names;
    for (const auto& backend : backends)
        names.emplace_back(backend->name());
    if (!forced.empty())
        qCDebug(lcDrivers, "%s=%.*s", kCaptureBackendVariable, static_cast<int>(forced.size()),
                forced.data());

    // Each backend lists its cameras once; the rule may stop before asking the later ones.
    std::vector<std::optional<std::vector<CameraInfo>>> listed(backends.size());
    // The optional tells "not asked yet" from "asked, and empty", so a backend without cameras is
    // not asked twice.
    const auto list = [&](std::size_t i) -> const std::vector<CameraInfo>& {
        if (!listed[i])
            listed[i] = backends[i]->cameras();
        return *listed[i];
    };
    const auto chosen =
        ChooseBackend(names, forced, [&](std::size_t i) { return !list(i).empty(); });
    if (!chosen) {
        qCDebug(lcDrivers, "no backend for the drivers");
        return nullptr;
    }
    const std::vector<CameraInfo>& cameras = list(*chosen);
    qCDebug(lcDrivers, "drivers are the %zu camera(s) of %s", cameras.size(),
            backends[*chosen]->name());
    // An index out of range leaves *error at the -ENODEV set at the start. With two cameras, 0 and
    // 1 pass and 2 is refused.
    if (index < 0 || static_cast<std::size_t>(index) >= cameras.size()) {
        qCDebug(lcDrivers, "no driver %d", index);
        return nullptr;
    }
    const CameraInfo& camera = cameras[static_cast<std::size_t>(index)];
    auto driver = backends[*chosen]->open(camera, width, height, error);
    if (!driver)
        qCDebug(lcDrivers, "driver %d (%s) did not open: %s", index, camera.label.c_str(),
                std::strerror(-*error));
    return driver;
}

} // namespace capture
