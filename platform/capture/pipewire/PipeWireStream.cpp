// Our stream to the camera as the link machine sees it, its events, and the real pw_stream.
// SPDX-License-Identifier: MIT
#include "platform/capture/pipewire/PipeWireStream.h"

#include "platform/capture/driver/FormatText.h"
#include "platform/capture/driver/Logging.h"
#include "platform/capture/pipewire/PipeWireFormats.h"

#include <cerrno>
#include <cstring>
#include <pipewire/pipewire.h>
#include <spa/param/buffers.h>
#include <spa/param/format-utils.h>
#include <spa/pod/builder.h>

namespace capture {

namespace {

// How many buffers the stream asks for once a format is negotiated: raw frames six, so that the
// frame path may hold two (the one shown and one before the next paint) while the ready one and
// two more stay with the camera; compressed frames, copied out before they are decoded, four.
// The camera's node chooses within its own range (1 to 32 leaves it its minimum). Without this
// the node's own default holds (8 buffers of a whole raw frame each for a 1080p MJPEG camera).
void AskForBuffers(pw_stream* stream, const spa_pod* format) {
    std::uint32_t mediaType = 0, mediaSubtype = 0;
    if (spa_format_parse(format, &mediaType, &mediaSubtype) < 0)
        return;
    const std::int32_t count = mediaSubtype == SPA_MEDIA_SUBTYPE_raw ? 6 : 4;
    std::uint8_t storage[256];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    spa_pod_frame object, choice;
    spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
    spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_buffers, 0);
    spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Range, 0);
    spa_pod_builder_int(&b, count);
    spa_pod_builder_int(&b, 1);
    spa_pod_builder_int(&b, 32);
    spa_pod_builder_pop(&b, &choice);
    const auto* param = static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
    if (!param || b.state.offset > sizeof storage)
        return;
    if (int rc = pw_stream_update_params(stream, &param, 1); rc < 0)
        qCDebug(lcPipeWire, "stream: asking for %d buffers failed: %s", count, std::strerror(-rc));
}

} // namespace

struct PipeWireStream::Hook {
    PipeWireStreamEvents* events = nullptr;
    pw_stream* stream = nullptr;
    std::size_t buffers = 0; // added and not removed: what the stream negotiated
    spa_hook listener = {};
    pw_stream_events streamEvents = {};

    static void onStateChanged(void* data, pw_stream_state old, pw_stream_state state,
                               const char* error) {
        qCDebug(lcPipeWire, "stream: %s -> %s%s%s", pw_stream_state_as_string(old),
                pw_stream_state_as_string(state), error ? ": " : "", error ? error : "");
        if (state == PW_STREAM_STATE_ERROR)
            static_cast<Hook*>(data)->events->onStreamError(error ? error : "");
    }

    static void onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
        auto* hook = static_cast<Hook*>(data);
        if (id != SPA_PARAM_Format)
            return;
        if (param)
            AskForBuffers(hook->stream, param);
        hook->events->onStreamFormat(param);
    }

    static void onAddBuffer(void* data, pw_buffer*) { ++static_cast<Hook*>(data)->buffers; }

    static void onRemoveBuffer(void* data, pw_buffer* buffer) {
        auto* hook = static_cast<Hook*>(data);
        if (hook->buffers > 0)
            --hook->buffers;
        hook->events->onBufferRemoved(buffer);
    }

    static void onProcess(void* data) { static_cast<Hook*>(data)->events->onProcess(); }

    void listen(pw_stream* to_stream, PipeWireStreamEvents& to) {
        stream = to_stream;
        events = &to;
        buffers = 0;
        streamEvents = {};
        streamEvents.version = PW_VERSION_STREAM_EVENTS;
        streamEvents.state_changed = &onStateChanged;
        streamEvents.param_changed = &onParamChanged;
        streamEvents.add_buffer = &onAddBuffer;
        streamEvents.remove_buffer = &onRemoveBuffer;
        streamEvents.process = &onProcess;
        pw_stream_add_listener(to_stream, &listener, &streamEvents, this);
    }
};

PipeWireStream::PipeWireStream(pw_core* core, std::string serial)
    : core_(core), serial_(std::move(serial)), hook_(std::make_unique<Hook>()) {}

PipeWireStream::~PipeWireStream() {
    disconnect();
}

int PipeWireStream::connect(const VideoFormat& mode, PipeWireStreamEvents& events) {
    disconnect();
    // target.object by serial; node.dont-reconnect so that the session manager does not move
    // the stream to another camera when this one goes away.
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Camera",
        PW_KEY_TARGET_OBJECT, serial_.c_str(), PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
    errno = 0;
    stream_ = pw_stream_new(core_, "webcam-demo", props); // takes props
    if (!stream_) {
        const int rc = errno ? -errno : -ENOMEM;
        qCWarning(lcPipeWire, "pw_stream_new: %s", std::strerror(-rc));
        return rc;
    }
    hook_->listen(stream_, events);

    // One fixed mode: a node offered ranges picks its own first mode instead.
    std::uint8_t storage[512];
    const spa_pod* param = BuildModeParam(mode, storage, sizeof storage);
    if (!param) {
        disconnect();
        return -EINVAL;
    }
    const spa_pod* params[] = {param};
    qCDebug(lcPipeWire, "pw_stream_connect to serial %s: %s", serial_.c_str(),
            ModeText(mode).c_str());
    // Active from the start: PipeWire negotiates a link only once both its ends are active.
    const auto flags =
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
    if (int rc = pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1)) {
        qCWarning(lcPipeWire, "pw_stream_connect: %s", std::strerror(-rc));
        disconnect();
        return rc;
    }
    return 0;
}

void PipeWireStream::disconnect() {
    if (!stream_)
        return;
    spa_hook_remove(&hook_->listener);
    pw_stream_destroy(stream_);
    stream_ = nullptr;
}

int PipeWireStream::setActive(bool active) {
    return stream_ ? pw_stream_set_active(stream_, active) : -ENODEV;
}

int PipeWireStream::updateFormat(const VideoFormat& mode) {
    std::uint8_t storage[512];
    const spa_pod* param = BuildModeParam(mode, storage, sizeof storage);
    if (!stream_ || !param)
        return -EINVAL;
    const int rc = pw_stream_update_params(stream_, &param, 1);
    return rc < 0 ? rc : 0;
}

std::uint32_t PipeWireStream::nodeId() const {
    return stream_ ? pw_stream_get_node_id(stream_) : SPA_ID_INVALID;
}

pw_buffer* PipeWireStream::dequeue() {
    return stream_ ? pw_stream_dequeue_buffer(stream_) : nullptr;
}

std::size_t PipeWireStream::bufferCount() const {
    return stream_ ? hook_->buffers : 0;
}

void PipeWireStream::queue(pw_buffer* buffer) {
    if (stream_)
        pw_stream_queue_buffer(stream_, buffer);
}

} // namespace capture
