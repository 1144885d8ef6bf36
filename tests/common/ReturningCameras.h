// Cameras that go and come back: a camera backend of test code behind the default factory,
// whose watch the test makes readable as the system's events do when a camera comes.
// SPDX-License-Identifier: MIT
#pragma once

#include "base/UniqueFd.h"
#include "platform/capture/connect/DriverFactory.h"
#include "tests/common/SyntheticDriver.h"

#include <cstdint>
#include <memory>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace capture::testing {

class ReturningCameras {
public:
    static constexpr std::uint32_t kBrightness = 0x00980900; // V4L2_CID_BRIGHTNESS

    // The cameras the backend lists now, in its order ("fake:" ids); the test plugs and
    // unplugs them by changing the list.
    std::vector<CameraInfo> present;
    SyntheticLog log;
    SyntheticDriver* driver = nullptr; // the one opened last, while it lives
    int watchesMade = 0;
    bool watchRefused = false; // watch() gives nothing, as a backend without its daemon

    static CameraInfo Camera(const std::string& name, const std::string& node) {
        return {node, name + " (" + node + ")", "fake:" + name};
    }

    // A camera may have come: every watch becomes readable, as inotify or a registry's
    // announcement makes it.
    void announce() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(events_.get(), &one, sizeof one);
    }

    BackendSource source() {
        return [this] {
            std::vector<std::unique_ptr<CameraBackend>> backends;
            backends.push_back(std::make_unique<Backend>(*this));
            return backends;
        };
    }

private:
    class Watch final : public CameraWatch {
    public:
        explicit Watch(int fd) : fd_(::dup(fd)) {}
        int fd() const override { return fd_.get(); }
        bool takeEvents() override {
            std::uint64_t count = 0;
            return ::read(fd_.get(), &count, sizeof count) == sizeof count && count > 0;
        }

    private:
        base::UniqueFd fd_;
    };

    class Backend final : public CameraBackend {
    public:
        explicit Backend(ReturningCameras& cameras) : cameras_(cameras) {}
        const char* name() const override { return "fake"; }
        std::vector<CameraInfo> cameras() override { return cameras_.present; }
        std::unique_ptr<CaptureDriver> open(const CameraInfo& camera, int, int,
                                            int* error) override {
            for (const CameraInfo& listed : cameras_.present) {
                if (listed.key != camera.key)
                    continue;
                // A camera plugged in again starts at its defaults.
                auto made = std::make_unique<SyntheticDriver>(cameras_.log);
                made->formats = {{0x56595559, "YUYV", {{640, 360, {{1, 30}}}}},
                                 {0x47504A4D, "MJPG", {{1280, 720, {{1, 30}, {1, 15}}}}}};
                CameraControl brightness;
                brightness.id = kBrightness;
                brightness.name = "Brightness";
                brightness.maximum = 255;
                brightness.defaultValue = brightness.value = 128;
                made->controls = {brightness};
                cameras_.driver = made.get();
                return made;
            }
            *error = -ENODEV;
            return nullptr;
        }
        std::unique_ptr<CameraWatch> watch() override {
            if (cameras_.watchRefused)
                return nullptr;
            ++cameras_.watchesMade;
            return std::make_unique<Watch>(cameras_.events_.get());
        }

    private:
        ReturningCameras& cameras_;
    };

    base::UniqueFd events_{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
};

} // namespace capture::testing
