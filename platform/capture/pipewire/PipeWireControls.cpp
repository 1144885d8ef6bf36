// A PipeWire camera node's picture controls: the PropInfo params its V4L2 or libcamera source
// publishes, set through a Props param (pw_node_set_param).
// SPDX-License-Identifier: MIT
#include "platform/capture/pipewire/PipeWireControls.h"

#include "platform/capture/driver/Logging.h"
#include "platform/capture/pipewire/PipeWireConnection.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <pipewire/pipewire.h>
#include <spa/param/props.h>
#include <spa/pod/builder.h>
#include <spa/pod/iter.h>
#include <spa/pod/parser.h>
#include <string>

namespace capture {

namespace {

// The node's own properties (device path, name, descriptor), not controls. PipeWire's V4L2
// source numbers its controls above them; its libcamera source gives each control libcamera's
// own id, below them.
bool NodeProperty(std::uint32_t id) {
    return id >= SPA_PROP_START_Device && id < SPA_PROP_START_Audio;
}
// How long the node may take to list its controls when a remembered one is set at Connect.
constexpr int kSetMs = 500;

std::string podString(const spa_pod* pod) {
    const char* text = nullptr;
    if (pod && spa_pod_get_string(pod, &text) == 0 && text)
        return text;
    return {};
}

std::vector<ControlMenuItem> labels(const spa_pod* pod) {
    std::vector<ControlMenuItem> items;
    if (!pod || !spa_pod_is_struct(pod))
        return items;
    spa_pod_parser parser;
    spa_pod_frame frame;
    spa_pod_parser_pod(&parser, pod);
    if (spa_pod_parser_push_struct(&parser, &frame) < 0)
        return items;
    for (;;) {
        int32_t value = 0;
        const char* name = nullptr;
        if (spa_pod_parser_get_int(&parser, &value) < 0 ||
            spa_pod_parser_get_string(&parser, &name) < 0)
            break;
        items.push_back({value, name ? name : ""});
    }
    return items;
}

} // namespace

std::optional<CameraControl> ParsePropInfo(const spa_pod* param) {
    if (!param || !spa_pod_is_object_type(param, SPA_TYPE_OBJECT_PropInfo))
        return std::nullopt;
    const auto* object = reinterpret_cast<const spa_pod_object*>(param);
    CameraControl control;
    const spa_pod* type = nullptr;
    const spa_pod* labelPod = nullptr;
    std::string name, description;
    bool haveId = false;
    const spa_pod_prop* prop;
    SPA_POD_OBJECT_FOREACH(object, prop) {
        switch (prop->key) {
        case SPA_PROP_INFO_id:
            haveId = spa_pod_get_id(&prop->value, &control.id) == 0;
            break;
        case SPA_PROP_INFO_name:
            name = podString(&prop->value);
            break;
        case SPA_PROP_INFO_description:
            description = podString(&prop->value);
            break;
        case SPA_PROP_INFO_type:
            type = &prop->value;
            break;
        case SPA_PROP_INFO_labels:
            labelPod = &prop->value;
            break;
        default:
            break;
        }
    }
    if (!haveId || NodeProperty(control.id) || !type)
        return std::nullopt;
    control.name = !description.empty() ? description : name;
    std::uint32_t count = 0, choice = SPA_CHOICE_None;
    const spa_pod* values = spa_pod_get_values(type, &count, &choice);
    if (!values || count == 0)
        return std::nullopt;
    const void* body = SPA_POD_BODY_CONST(values);
    if (spa_pod_is_bool(values)) {
        const auto* flags = static_cast<const int32_t*>(body);
        control.type = ControlType::Boolean;
        control.minimum = 0;
        control.maximum = 1;
        control.defaultValue = control.value = flags[0] != 0;
    } else if (spa_pod_is_int(values)) {
        const auto* ints = static_cast<const int32_t*>(body);
        control.defaultValue = control.value = ints[0];
        if (choice == SPA_CHOICE_Enum) {
            control.type = ControlType::Menu;
            control.items = labels(labelPod);
            if (control.items.empty()) {
                for (std::uint32_t i = 1; i < count; ++i)
                    control.items.push_back({ints[i], std::to_string(ints[i])});
                control.type = ControlType::IntegerMenu;
            }
            if (control.items.empty())
                return std::nullopt;
            control.minimum = control.items.front().value;
            control.maximum = control.items.back().value;
        } else if ((choice == SPA_CHOICE_Range || choice == SPA_CHOICE_Step) && count >= 3) {
            control.type = ControlType::Integer;
            control.minimum = ints[1];
            control.maximum = ints[2];
            control.step = choice == SPA_CHOICE_Step && count >= 4 && ints[3] > 0 ? ints[3] : 1;
        } else {
            return std::nullopt;
        }
    } else if (spa_pod_is_float(values)) {
        // libcamera's brightness, contrast and saturation: a range of floats.
        const auto* floats = static_cast<const float*>(body);
        if ((choice != SPA_CHOICE_Range && choice != SPA_CHOICE_Step) || count < 3 ||
            !std::isfinite(floats[0]) || !std::isfinite(floats[1]) || !std::isfinite(floats[2]) ||
            floats[2] < floats[1])
            return std::nullopt;
        control.type = ControlType::Float;
        control.defaultValue = control.value = FloatControlUnits(floats[0]);
        control.minimum = FloatControlUnits(floats[1]);
        control.maximum = FloatControlUnits(floats[2]);
        control.step = choice == SPA_CHOICE_Step && count >= 4 && floats[3] > 0
                           ? std::max<std::int64_t>(FloatControlUnits(floats[3]), 1)
                           : 1;
    } else {
        return std::nullopt;
    }
    // PipeWire keeps no control classes: one group.
    control.group = 0;
    control.groupName = "Camera Controls";
    return control;
}

int PipeWireControls::enumerate(PipeWireConnection& pw, pw_node* node, int timeoutMs,
                                std::vector<CameraControl>& controls) {
    // A listing the daemon left unanswered for a whole bound: until it answers that one, every
    // listing is answered at once, as last read, so that a window that reads the controls back
    // at each slider step waits one bound in all, not one a step.
    if (unanswered_ >= 0) {
        pw.dispatch();
        if (!pw.answered(unanswered_) && !pw.lost())
            return lastRead(controls);
        unanswered_ = -1;
        if (!pw.lost())
            qCInfo(lcPipeWire, "the daemon answers again: picture controls read from the camera");
    }
    controls.clear();
    struct Collect {
        std::vector<CameraControl>* out;
    } collect{&controls};
    pw_node_events events = {};
    events.version = PW_VERSION_NODE_EVENTS;
    events.param = [](void* data, int, std::uint32_t id, std::uint32_t, std::uint32_t,
                      const spa_pod* param) {
        if (id != SPA_PARAM_PropInfo)
            return;
        if (auto control = ParsePropInfo(param))
            static_cast<Collect*>(data)->out->push_back(std::move(*control));
    };
    spa_hook listener = {};
    pw_node_add_listener(node, &listener, &events, &collect);
    pw_node_enum_params(node, 0, SPA_PARAM_PropInfo, 0, UINT32_MAX, nullptr);
    const int number = pw.startSync();
    const bool answered =
        number >= 0 && pw.runUntil([&] { return pw.answered(number); }, timeoutMs);
    spa_hook_remove(&listener);
    if (!answered) {
        if (pw.lost()) {
            controls.clear();
            return -ENODEV;
        }
        unanswered_ = number;
        qCWarning(lcPipeWire,
                  "the daemon did not list the picture controls within %d ms: they are shown as "
                  "last read until it answers",
                  timeoutMs);
        return lastRead(controls);
    }
    listed_ = controls;
    types_.clear();
    for (CameraControl& control : controls) {
        types_[control.id] = control.type;
        // PropInfo gives the default; what this connection set since is what the camera has.
        const auto set = values_.find(control.id);
        if (set != values_.end())
            control.value = set->second;
    }
    qCDebug(lcPipeWire, "%zu picture controls", controls.size());
    return 0;
}

// The controls as last listed, with what this connection set since; -ETIMEDOUT when none were.
int PipeWireControls::lastRead(std::vector<CameraControl>& controls) const {
    controls = listed_;
    if (controls.empty())
        return -ETIMEDOUT;
    for (CameraControl& control : controls) {
        const auto set = values_.find(control.id);
        if (set != values_.end())
            control.value = set->second;
    }
    return 0;
}

int PipeWireControls::set(PipeWireConnection& pw, pw_node* node, std::uint32_t id,
                          std::int64_t value) {
    if (types_.empty()) { // the remembered controls come before any dialog listed them
        std::vector<CameraControl> listed;
        if (int rc = enumerate(pw, node, kSetMs, listed))
            return rc;
    }
    const auto it = types_.find(id);
    if (it == types_.end())
        return -EINVAL;
    std::uint8_t buffer[256];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_pod_frame frame;
    spa_pod_builder_push_object(&builder, &frame, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props);
    spa_pod_builder_prop(&builder, id, 0);
    if (it->second == ControlType::Boolean)
        spa_pod_builder_bool(&builder, value != 0);
    else if (it->second == ControlType::Float)
        spa_pod_builder_float(&builder, static_cast<float>(FloatControlValue(value)));
    else
        spa_pod_builder_int(&builder, static_cast<int32_t>(value));
    const auto* param = static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &frame));
    if (!param)
        return -ENOSPC;
    const int rc = pw_node_set_param(node, SPA_PARAM_Props, 0, param);
    if (rc < 0) {
        qCWarning(lcPipeWire, "pw_node_set_param(Props) for control %u: %s", id,
                  std::strerror(-rc));
        return rc;
    }
    values_[id] = value;
    // Sent and handled before the round trip's answer comes; a failure shows as a core error.
    pw.dispatch();
    return 0;
}

} // namespace capture
