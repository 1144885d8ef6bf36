// The cameras of the user's PipeWire session as a camera backend.
// SPDX-License-Identifier: MIT
#include "platform/capture/PipeWireBackend.h"

#include "platform/capture/PipeWireConnection.h"
#include "platform/capture/PipeWireDriver.h"

#include <algorithm>
#include <charconv>
#include <pipewire/pipewire.h>

namespace capture {

namespace {

// How long a daemon that accepted the connection may take to list its objects before the
// service falls back to the V4L2 nodes. A daemon answers in milliseconds; one that does not
// answer within this is stuck.
constexpr int kListMs = 400;

std::uint64_t serialNumber(const std::string& text) {
    std::uint64_t value = UINT64_MAX;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

class PipeWireBackend final : public CameraBackend {
public:
    const char* name() const override { return "pipewire"; }

    std::vector<CameraInfo> cameras() override {
        int error = 0;
        auto pw = PipeWireConnection::connect(kListMs, &error);
        if (!pw)
            return {};
        std::vector<std::pair<std::uint64_t, CameraInfo>> found;
        for (const auto& [id, global] : pw->globals()) {
            if (global.type != PW_TYPE_INTERFACE_Node ||
                global.prop(PW_KEY_MEDIA_CLASS) != "Video/Source")
                continue;
            const std::string role = global.prop(PW_KEY_MEDIA_ROLE);
            if (!role.empty() && role != "Camera")
                continue;
            const std::string serial = global.prop(PW_KEY_OBJECT_SERIAL);
            if (serial.empty())
                continue;
            std::string label = global.prop(PW_KEY_NODE_DESCRIPTION);
            if (label.empty())
                label = global.prop(PW_KEY_NODE_NAME);
            found.push_back({serialNumber(serial), CameraInfo{serial, label}});
            qCDebug(lcPipeWire, "camera node %u: serial %s, %s", id, serial.c_str(), label.c_str());
        }
        std::sort(found.begin(), found.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<CameraInfo> cameras;
        for (auto& [serial, camera] : found)
            cameras.push_back(std::move(camera));
        return cameras;
    }

    std::unique_ptr<CaptureDriver> open(const CameraInfo& camera, int width, int height,
                                        int* error) override {
        return OpenPipeWireDriver(camera.key, width, height, error);
    }
};

} // namespace

std::unique_ptr<CameraBackend> MakePipeWireBackend() {
    return std::make_unique<PipeWireBackend>();
}

} // namespace capture
