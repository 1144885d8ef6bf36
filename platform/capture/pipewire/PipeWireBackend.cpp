// The cameras of the user's PipeWire session as a camera backend.
// SPDX-License-Identifier: MIT
#include "platform/capture/pipewire/PipeWireBackend.h"

#include "platform/capture/pipewire/PipeWireConnection.h"
#include "platform/capture/pipewire/PipeWireDriver.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <pipewire/pipewire.h>
#include <string>
#include <utility>
#include <vector>

namespace capture {

namespace {

// How long a daemon that accepted the connection may take to list its objects before the
// service falls back to the V4L2 nodes. A daemon answers in milliseconds; one that does not
// answer within this is stuck.
constexpr int kListMs = 400;

using Props = std::map<std::string, std::string>;

// The full properties of the given nodes (the registry announces only some of them; the bus
// info of a V4L2 camera is not among those): each node bound, its info awaited in one round
// trip. A node that gives none is left out of the map.
std::map<std::uint32_t, Props> nodeProps(PipeWireConnection& pw,
                                         const std::vector<std::uint32_t>& ids) {
    struct Bound {
        pw_proxy* proxy = nullptr;
        spa_hook listener = {};
        Props* props = nullptr;
    };
    std::map<std::uint32_t, Props> result;
    std::vector<std::unique_ptr<Bound>> bound;
    static const pw_node_events events = [] {
        pw_node_events e = {};
        e.version = PW_VERSION_NODE_EVENTS;
        e.info = [](void* data, const pw_node_info* info) {
            auto* self = static_cast<Bound*>(data);
            if (!info || !info->props)
                return;
            const spa_dict_item* item;
            spa_dict_for_each(item, info->props) {
                if (item->key && item->value)
                    (*self->props)[item->key] = item->value;
            }
        };
        return e;
    }();
    for (const std::uint32_t id : ids) {
        auto entry = std::make_unique<Bound>();
        entry->proxy = static_cast<pw_proxy*>(
            pw_registry_bind(pw.registry(), id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
        if (!entry->proxy)
            continue;
        entry->props = &result[id];
        pw_node_add_listener(reinterpret_cast<pw_node*>(entry->proxy), &entry->listener, &events,
                             entry.get());
        bound.push_back(std::move(entry));
    }
    if (!bound.empty() && !pw.sync(kListMs))
        qCDebug(lcPipeWire, "camera nodes: no info within %d ms", kListMs);
    for (auto& entry : bound) {
        spa_hook_remove(&entry->listener);
        pw_proxy_destroy(entry->proxy);
    }
    return result;
}

// A node the session offers as a camera: a video source (role "Camera" where set) that can be
// opened by its serial.
bool IsCameraNode(const PipeWireConnection::Global& global) {
    if (global.type != PW_TYPE_INTERFACE_Node || global.prop(PW_KEY_MEDIA_CLASS) != "Video/Source")
        return false;
    const std::string role = global.prop(PW_KEY_MEDIA_ROLE);
    if (!role.empty() && role != "Camera")
        return false;
    return !global.prop(PW_KEY_OBJECT_SERIAL).empty();
}

// The session's registry, kept open: it announces each camera node as it comes.
class PipeWireCameraWatch final : public CameraWatch {
public:
    explicit PipeWireCameraWatch(std::unique_ptr<PipeWireConnection> pw) : pw_(std::move(pw)) {
        pw_->onAdded([this](std::uint32_t id) {
            const auto it = pw_->globals().find(id);
            if (it != pw_->globals().end() && IsCameraNode(it->second)) {
                qCDebug(lcPipeWire, "camera node %u announced", id);
                cameraAdded_ = true;
            }
        });
    }
    ~PipeWireCameraWatch() override { pw_->onAdded({}); }

    int fd() const override { return pw_->fd(); }
    bool takeEvents() override {
        pw_->dispatch();
        return std::exchange(cameraAdded_, false);
    }
    bool ended() const override { return pw_->lost(); }

private:
    std::unique_ptr<PipeWireConnection> pw_;
    bool cameraAdded_ = false;
};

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
        std::vector<std::uint32_t> ids;
        for (const auto& [id, global] : pw->globals()) {
            if (IsCameraNode(global))
                ids.push_back(id);
        }
        const std::map<std::uint32_t, Props> props = nodeProps(*pw, ids);
        std::vector<std::pair<std::string, CameraInfo>> found;
        for (const std::uint32_t id : ids) {
            const PipeWireConnection::Global& global = pw->globals().at(id);
            const auto full = props.find(id);
            const auto fullProp = [&](const char* key) {
                if (full == props.end())
                    return std::string();
                const auto it = full->second.find(key);
                return it == full->second.end() ? std::string() : it->second;
            };
            const std::string serial = global.prop(PW_KEY_OBJECT_SERIAL);
            const std::string name = global.prop(PW_KEY_NODE_NAME);
            std::string label = global.prop(PW_KEY_NODE_DESCRIPTION);
            if (label.empty())
                label = name;
            // Two cameras of one model share a description; their device nodes tell them apart.
            const std::string path = global.prop(PW_KEY_OBJECT_PATH);
            if (path.starts_with("v4l2:"))
                label += " (" + path.substr(5) + ")";
            // What stays across a replug: a V4L2 camera's bus info and card, as on the V4L2
            // path (node.name is made from the device's bus path, but two cameras of one
            // device get ".2" suffixes in the order they appear); else node.name, else the
            // device's path.
            const std::string bus = fullProp("api.v4l2.cap.bus_info");
            std::string lasting;
            if (!bus.empty())
                lasting = bus + "|" + fullProp("api.v4l2.cap.card");
            else if (!name.empty())
                lasting = name;
            else
                lasting = path;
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

    std::unique_ptr<CameraWatch> watch() override {
        int error = 0;
        auto pw = PipeWireConnection::connect(kListMs, &error);
        if (!pw) {
            qCWarning(lcPipeWire, "cannot watch the PipeWire session for cameras: %s",
                      std::strerror(-error));
            return nullptr;
        }
        return std::make_unique<PipeWireCameraWatch>(std::move(pw));
    }

private:
    bool stalled_ = false;
};

} // namespace

std::unique_ptr<CameraBackend> MakePipeWireBackend() {
    return std::make_unique<PipeWireBackend>();
}

} // namespace capture
