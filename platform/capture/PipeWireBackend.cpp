// The cameras of the user's PipeWire session as a camera backend.
// SPDX-License-Identifier: MIT
#include "platform/capture/PipeWireBackend.h"

#include "platform/capture/PipeWireConnection.h"
#include "platform/capture/PipeWireDriver.h"

#include <algorithm>
#include <cerrno>
#include <pipewire/pipewire.h>

namespace capture {

namespace {

// How long a daemon that accepted the connection may take to list its objects before the
// service falls back to the V4L2 nodes. A daemon answers in milliseconds; one that does not
// answer within this is stuck.
constexpr int kListMs = 400;

class PipeWireBackend final : public CameraBackend {
public:
    const char* name() const override { return "pipewire"; }

    std::vector<CameraInfo> cameras() override {
        int error = 0;
        stalled_ = false;
        auto pw = PipeWireConnection::connect(kListMs, &error);
        if (!pw) {
            // A socket that accepted the connection and then no answer: a daemon that is
            // stopped or stuck, not a session without PipeWire.
            stalled_ = error == -ETIMEDOUT;
            if (stalled_)
                qCWarning(lcPipeWire, "the PipeWire daemon did not answer within %d ms", kListMs);
            return {};
        }
        std::vector<std::pair<std::string, CameraInfo>> found;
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
            const std::string name = global.prop(PW_KEY_NODE_NAME);
            std::string label = global.prop(PW_KEY_NODE_DESCRIPTION);
            if (label.empty())
                label = name;
            // node.name is made from the device's bus path ("v4l2_input.pci-0000_00_14.0-usb-
            // 0_1_1.0"), so it stays across a replug, where the serial counts up; else the
            // device's path property.
            std::string lasting = name.empty() ? global.prop(PW_KEY_OBJECT_PATH) : name;
            found.push_back({lasting, CameraInfo{serial, label, "pipewire:" + lasting}});
            qCDebug(lcPipeWire, "camera node %u: serial %s, %s (%s)", id, serial.c_str(),
                    label.c_str(), lasting.c_str());
        }
        // In the order of their lasting names: driver N is the same camera after a replug.
        std::stable_sort(found.begin(), found.end(),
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

    bool stalled() const override { return stalled_; }

private:
    bool stalled_ = false;
};

} // namespace

std::unique_ptr<CameraBackend> MakePipeWireBackend() {
    return std::make_unique<PipeWireBackend>();
}

} // namespace capture
