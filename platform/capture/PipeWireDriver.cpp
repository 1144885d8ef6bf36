// The capture driver over a PipeWire camera node: a pw_stream run in the user-interface thread.
// SPDX-License-Identifier: MIT
#include "platform/capture/PipeWireDriver.h"

#include "platform/capture/FrameConverter.h"
#include "platform/capture/FrameSizes.h"
#include "platform/capture/PipeWireConnection.h"
#include "platform/capture/PipeWireFormats.h"

#include <QImage>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/videodev2.h>
#include <map>
#include <optional>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>

namespace capture {

namespace {

// Bounds of the waits for the daemon. Listing the registry is quick; linking and negotiating
// a stream goes through the session manager and the camera's own start-up.
constexpr int kRegistryMs = 2000;
constexpr int kNegotiateMs = 5000;
constexpr int kSettleMs = 1000;

bool canShow(std::uint32_t fourcc) {
    return FrameConverter::canShow(fourcc);
}

struct StreamDeleter {
    void operator()(pw_stream* stream) const { pw_stream_destroy(stream); }
};
using StreamPtr = std::unique_ptr<pw_stream, StreamDeleter>;

struct ProxyDeleter {
    void operator()(pw_proxy* proxy) const { pw_proxy_destroy(proxy); }
};

const char* stateName(pw_stream_state state) {
    return pw_stream_state_as_string(state);
}

class PipeWireDriver final : public CaptureDriver {
public:
    PipeWireDriver(std::unique_ptr<PipeWireConnection> pw, std::uint32_t nodeId, std::string serial)
        : pw_(std::move(pw)), nodeId_(nodeId), serial_(std::move(serial)) {
        pw_->onRemoved([this](std::uint32_t id) {
            if (id == nodeId_) {
                qCDebug(lcPipeWire, "camera node %u removed", id);
                nodeGone_ = true;
            }
        });
    }

    ~PipeWireDriver() override {
        dropStream();
        if (node_) {
            spa_hook_remove(&nodeListener_);
            node_.reset();
        }
        pw_->onRemoved({});
    }

    // Binds the camera node, to follow its state, and reads its EnumFormat params into the
    // list the dialog shows. Read once, before our stream links, so that the list is the
    // camera's whole list and not what it runs in for us.
    int enumerateNode() {
        auto* node = static_cast<pw_node*>(
            pw_registry_bind(pw_->registry(), nodeId_, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
        if (!node)
            return errno ? -errno : -ENOMEM;
        node_.reset(reinterpret_cast<pw_proxy*>(node));
        nodeEvents_ = {};
        nodeEvents_.version = PW_VERSION_NODE_EVENTS;
        nodeEvents_.info = [](void* data, const pw_node_info* info) {
            if (info && (info->change_mask & PW_NODE_CHANGE_MASK_STATE)) {
                qCDebug(lcPipeWire, "camera node is %s", pw_node_state_as_string(info->state));
                static_cast<PipeWireDriver*>(data)->nodeState_ = info->state;
            }
        };
        nodeEvents_.param = [](void* data, int, std::uint32_t id, std::uint32_t, std::uint32_t,
                               const spa_pod* param) {
            if (id != SPA_PARAM_EnumFormat)
                return;
            if (auto offer = ParseFormatOffer(param))
                static_cast<PipeWireDriver*>(data)->offers_.push_back(std::move(*offer));
        };
        pw_node_add_listener(node, &nodeListener_, &nodeEvents_, this);
        offers_.clear();
        pw_node_enum_params(node, 0, SPA_PARAM_EnumFormat, 0, UINT32_MAX, nullptr);
        const bool answered = pw_->sync(kRegistryMs);
        if (!answered)
            return lost() ? -ENODEV : -ETIMEDOUT;
        std::vector<PixelFormatChoice> formats = MergeFormatOffers(offers_);
        std::erase_if(formats, [](const PixelFormatChoice& f) { return !canShow(f.fourcc); });
        for (PixelFormatChoice& format : formats)
            format.description = describe(format.fourcc);
        qCDebug(lcPipeWire, "node %u: %zu EnumFormat params, %zu formats we can show", nodeId_,
                offers_.size(), formats.size());
        formats_ = std::move(formats);
        return formats_.empty() ? -ENOTSUP : 0;
    }

    // Connect: the mode the rule shared with the V4L2 driver picks among the camera's formats.
    int negotiate(int width, int height) {
        return connectStream(ChooseConnectMode(formats_, static_cast<std::uint32_t>(width),
                                               static_cast<std::uint32_t>(height)));
    }

    int pollFd() const override { return pw_->fd(); }

    int startStreaming() override {
        if (int rc = check())
            return rc;
        if (active_)
            return 0;
        releaseHeld(); // a frame from before the start is stale
        if (int rc = pw_stream_set_active(stream_.get(), true)) {
            qCDebug(lcPipeWire, "pw_stream_set_active(true): %s", std::strerror(-rc));
            return rc;
        }
        active_ = true;
        return 0;
    }

    void stopStreaming() override {
        releaseHeld();
        if (!active_)
            return;
        active_ = false;
        if (stream_ && !lost())
            pw_stream_set_active(stream_.get(), false);
    }

    bool isStreaming() const override { return active_; }

    int readLatestFrame(const FrameSink& sink) override {
        pw_->dispatch();
        if (int rc = check())
            return rc;
        if (!active_)
            return -EINVAL;
        pw_buffer* buffer = held_;
        held_ = nullptr;
        if (!buffer)
            return -EAGAIN;
        const int rc = handOver(*buffer, sink);
        pw_stream_queue_buffer(stream_.get(), buffer);
        if (rc && rc != -EAGAIN)
            qCDebug(lcPipeWire, "frame not converted: %s", std::strerror(-rc));
        return rc;
    }

    // Standalone: the frames come from no V4L2 descriptor whose quirks libv4lconvert could read.
    std::unique_ptr<FrameConverter> makeConverter() override {
        return FrameConverter::createStandalone();
    }

    int enumerateFormats(std::vector<PixelFormatChoice>& formats) override {
        pw_->dispatch();
        if (lost())
            return -ENODEV;
        formats = formats_;
        return 0;
    }

    VideoFormat currentFormat() const override { return current_; }

    int setFormat(const VideoFormat& wanted) override {
        if (active_)
            return -EBUSY;
        pw_->dispatch();
        if (lost())
            return -ENODEV;
        const auto format = std::find_if(formats_.begin(), formats_.end(),
                                         [&](const auto& f) { return f.fourcc == wanted.fourcc; });
        if (format == formats_.end())
            return -EINVAL;
        VideoFormat mode = wanted;
        if (mode.interval.numerator == 0 || mode.interval.denominator == 0) {
            const VideoFormat fastest = ChooseMode(*format, wanted.width, wanted.height);
            if (fastest.width == wanted.width && fastest.height == wanted.height)
                mode.interval = fastest.interval;
        }
        const VideoFormat previous = current_;
        const bool idle = settle();
        int rc = connectStream(mode);
        // An idle camera that had not let go of the old mode yet gives a new link that one:
        // try again shortly. One that another program keeps running cannot change its mode.
        for (int retry = 0; idle && rc == -EBUSY && retry < 4 && !gone(); ++retry) {
            pw_->runUntil([] { return false; }, 250);
            rc = connectStream(mode);
        }
        if (rc == 0)
            return 0;
        if (gone())
            return -ENODEV;
        // The camera refused the mode: go back to the one it had.
        qCDebug(lcPipeWire, "mode refused (%s); back to the previous one", std::strerror(-rc));
        settle();
        if (connectStream(previous) != 0 && gone())
            return -ENODEV;
        return -EINVAL;
    }

private:
    static std::string describe(std::uint32_t fourcc) {
        switch (fourcc) {
        case V4L2_PIX_FMT_YUYV:
            return "YUYV 4:2:2";
        case V4L2_PIX_FMT_MJPEG:
            return "Motion-JPEG";
        case V4L2_PIX_FMT_RGB24:
            return "24-bit RGB 8-8-8";
        default:
            return FourccText(fourcc);
        }
    }

    // The camera node or the daemon went away.
    bool gone() const { return nodeGone_ || pw_->lost(); }
    // Gone, or the stream failed after it was linked.
    bool lost() const { return gone() || streamFailed_; }

    // -ENODEV once the camera, the stream or the daemon is gone: the window then tears down.
    int check() const {
        if (lost())
            return -ENODEV;
        return stream_ ? 0 : -ENODEV;
    }

    void releaseHeld() {
        if (held_ && stream_)
            pw_stream_queue_buffer(stream_.get(), held_);
        held_ = nullptr;
    }

    // A camera still running in the old mode when our link goes would give the next link that
    // mode (and buffers filled for it): stop our side and let the camera go idle first. It stays
    // running when another program streams it; then the wait ends at its bound (the window
    // waits with it, so the bound is short: the camera idles within milliseconds).
    // True when the camera went idle (or had no stream of ours to stop).
    bool settle() {
        if (!stream_ || gone())
            return true;
        pw_stream_set_active(stream_.get(), false);
        const bool idle = pw_->runUntil(
            [this] { return nodeState_ != PW_NODE_STATE_RUNNING || gone(); }, kSettleMs);
        qCDebug(lcPipeWire, "camera node %s", pw_node_state_as_string(nodeState_));
        return idle;
    }

    void dropStream() {
        releaseHeld();
        if (stream_) {
            spa_hook_remove(&streamListener_);
            stream_.reset();
        }
        negotiated_ = false;
        active_ = false;
    }

    // Makes a stream for mode, links it to the camera node and waits until the format is
    // negotiated, checking that it was linked to this camera and no other.
    int connectStream(const VideoFormat& mode);

    int handOver(const pw_buffer& buffer, const FrameSink& sink) {
        const spa_buffer* b = buffer.buffer;
        if (!b || b->n_datas < 1 || !b->datas[0].data || !b->datas[0].chunk) {
            qCDebug(lcPipeWire, "buffer dropped: no mapped data (type %u)",
                    b && b->n_datas ? b->datas[0].type : 0u);
            return -EAGAIN;
        }
        const spa_data& d = b->datas[0];
        ChunkView chunk;
        chunk.offset = d.chunk->offset;
        chunk.size = d.chunk->size;
        chunk.maxSize = d.maxsize;
        chunk.corrupted = (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) != 0;
        const std::uint32_t stride =
            d.chunk->stride > 0 ? static_cast<std::uint32_t>(d.chunk->stride) : 0;
        const auto needed = FrameBytes(current_.fourcc, current_.width, current_.height, stride);
        if (!needed || !ChunkHoldsFrame(chunk, *needed)) {
            qCDebug(lcPipeWire, "buffer dropped: chunk of %u bytes at %u (of %u), frame needs %zu",
                    chunk.size, chunk.offset, chunk.maxSize, needed.value_or(0));
            return -EAGAIN;
        }
        const auto* data = static_cast<const unsigned char*>(d.data) + chunk.offset;
        return sink({{current_.fourcc, current_.width, current_.height, stride}, data, chunk.size});
    }

    // Stream callbacks.
    static void onStateChanged(void* data, pw_stream_state old, pw_stream_state state,
                               const char* error) {
        auto* self = static_cast<PipeWireDriver*>(data);
        qCDebug(lcPipeWire, "stream: %s -> %s%s%s", stateName(old), stateName(state),
                error ? ": " : "", error ? error : "");
        self->state_ = state;
        if (state == PW_STREAM_STATE_ERROR)
            self->streamFailed_ = true;
    }

    static void onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
        auto* self = static_cast<PipeWireDriver*>(data);
        if (id != SPA_PARAM_Format)
            return;
        if (!param) {
            // The link was torn down for renegotiation (the camera suspended, say).
            self->negotiated_ = false;
            return;
        }
        const auto offer = ParseFormatOffer(param);
        if (!offer || offer->size.minWidth != offer->size.maxWidth) {
            qCDebug(lcPipeWire, "stream: negotiated a format we cannot read");
            self->streamFailed_ = true;
            return;
        }
        self->current_.fourcc = offer->fourcc;
        self->current_.width = offer->size.minWidth;
        self->current_.height = offer->size.minHeight;
        if (!offer->intervals.empty())
            self->current_.interval = offer->intervals.front();
        self->negotiated_ = true;
        qCDebug(lcPipeWire, "stream: format %s %ux%u at %u/%u s", FourccText(offer->fourcc).c_str(),
                self->current_.width, self->current_.height, self->current_.interval.numerator,
                self->current_.interval.denominator);
    }

    static void onRemoveBuffer(void* data, pw_buffer* buffer) {
        auto* self = static_cast<PipeWireDriver*>(data);
        if (self->held_ == buffer)
            self->held_ = nullptr;
    }

    // Newest frame wins: keep the last buffer ready, give every older one straight back.
    static void onProcess(void* data) {
        auto* self = static_cast<PipeWireDriver*>(data);
        while (pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_.get())) {
            if (self->held_)
                pw_stream_queue_buffer(self->stream_.get(), self->held_);
            self->held_ = buffer;
        }
    }

    // Destroyed in reverse: the stream before the connection it runs on.
    std::unique_ptr<PipeWireConnection> pw_;
    std::uint32_t nodeId_;
    std::string serial_;
    std::vector<PixelFormatChoice> formats_;
    std::unique_ptr<pw_proxy, ProxyDeleter> node_;
    spa_hook nodeListener_ = {};
    pw_node_events nodeEvents_ = {};
    pw_node_state nodeState_ = PW_NODE_STATE_SUSPENDED;
    std::vector<FormatOffer> offers_;
    StreamPtr stream_;
    spa_hook streamListener_ = {};
    pw_stream_events streamEvents_ = {};
    pw_stream_state state_ = PW_STREAM_STATE_UNCONNECTED;
    pw_buffer* held_ = nullptr;
    VideoFormat current_;
    bool negotiated_ = false;
    bool active_ = false;
    bool nodeGone_ = false;
    bool streamFailed_ = false;
};

int PipeWireDriver::connectStream(const VideoFormat& mode) {
    if (stream_) {
        dropStream();
        // Let the daemon take the old stream's link down first: while it stands, the camera
        // keeps the old format and a new link would be given that one.
        pw_->sync(kRegistryMs);
    }
    const auto spa = SpaFromFourcc(mode.fourcc);
    if (!spa || mode.width == 0 || mode.height == 0)
        return -EINVAL;
    // target.object by serial; node.dont-reconnect so that the session manager does not move
    // the stream to another camera when this one goes away.
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Camera",
        PW_KEY_TARGET_OBJECT, serial_.c_str(), PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
    errno = 0;
    pw_stream* stream = pw_stream_new(pw_->core(), "webcam-demo", props); // takes props
    if (!stream) {
        const int rc = errno ? -errno : -ENOMEM;
        qCDebug(lcPipeWire, "pw_stream_new: %s", std::strerror(-rc));
        return rc;
    }
    stream_.reset(stream);
    streamEvents_ = {};
    streamEvents_.version = PW_VERSION_STREAM_EVENTS;
    streamEvents_.state_changed = &PipeWireDriver::onStateChanged;
    streamEvents_.param_changed = &PipeWireDriver::onParamChanged;
    streamEvents_.remove_buffer = &PipeWireDriver::onRemoveBuffer;
    streamEvents_.process = &PipeWireDriver::onProcess;
    pw_stream_add_listener(stream, &streamListener_, &streamEvents_, this);

    // One fixed mode: a node offered ranges picks its own first mode instead.
    std::uint8_t storage[512];
    const spa_pod* param = BuildModeParam(mode, storage, sizeof storage);
    if (!param) {
        dropStream();
        return -EINVAL;
    }
    const spa_pod* params[] = {param};

    qCDebug(lcPipeWire, "pw_stream_connect to serial %s: %s %ux%u at %u/%u s", serial_.c_str(),
            FourccText(mode.fourcc).c_str(), mode.width, mode.height, mode.interval.numerator,
            mode.interval.denominator);
    streamFailed_ = false;
    current_ = {};
    current_.interval = mode.interval;
    // Active from the start: PipeWire negotiates a link only once both its ends are active.
    // The stream is made inactive again below until a preview or grab starts it.
    const auto flags =
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
    if (int rc = pw_stream_connect(stream, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1)) {
        qCDebug(lcPipeWire, "pw_stream_connect: %s", std::strerror(-rc));
        dropStream();
        return rc;
    }
    const bool ready = pw_->runUntil(
        [this] {
            return streamFailed_ || nodeGone_ ||
                   (negotiated_ &&
                    (state_ == PW_STREAM_STATE_PAUSED || state_ == PW_STREAM_STATE_STREAMING));
        },
        kNegotiateMs);
    int rc = 0;
    if (gone())
        rc = -ENODEV;
    else if (streamFailed_)
        rc = -EINVAL;
    else if (!ready)
        rc = -ETIMEDOUT;
    // PipeWire links a stream whose target matches nothing to the default camera instead:
    // look at what it was linked to.
    if (rc == 0 && (current_.fourcc != mode.fourcc || current_.width != mode.width ||
                    current_.height != mode.height)) {
        qCDebug(lcPipeWire, "stream negotiated another mode than the one asked for");
        rc = -EBUSY;
    }
    if (rc == 0 && pw_->sync(kRegistryMs)) {
        const std::string ourNode = std::to_string(pw_stream_get_node_id(stream));
        int links = 0;
        for (const auto& [id, global] : pw_->globals()) {
            if (global.type != PW_TYPE_INTERFACE_Link ||
                global.prop(PW_KEY_LINK_INPUT_NODE) != ourNode)
                continue;
            ++links;
            if (global.prop(PW_KEY_LINK_OUTPUT_NODE) != std::to_string(nodeId_)) {
                qCDebug(lcPipeWire, "stream linked to node %s, not camera node %u",
                        global.prop(PW_KEY_LINK_OUTPUT_NODE).c_str(), nodeId_);
                rc = -ENODEV;
            }
        }
        if (links == 0 && rc == 0) {
            qCDebug(lcPipeWire, "stream negotiated but no link to it is listed");
            rc = -ENODEV;
        }
    } else if (rc == 0) {
        rc = gone() ? -ENODEV : -ETIMEDOUT;
    }
    if (rc) {
        qCDebug(lcPipeWire, "stream to serial %s failed: %s", serial_.c_str(), std::strerror(-rc));
        if (rc == -EBUSY)
            settle(); // let the camera stop before the link goes
        dropStream();
        return rc;
    }
    // Let the camera start once before the stream rests: a camera whose port was given a mode
    // but never ran keeps that mode after our link goes, and hands it to the next link.
    // The stream reports "streaming" before the camera node runs (on a busy machine long
    // before), so wait for the node itself. A camera that never starts (PipeWire can get
    // stuck) is left to Grab's bound.
    pw_->runUntil(
        [this] {
            return (state_ == PW_STREAM_STATE_STREAMING && nodeState_ == PW_NODE_STATE_RUNNING) ||
                   lost();
        },
        kNegotiateMs / 2);
    pw_stream_set_active(stream, false);
    releaseHeld();
    return lost() ? -ENODEV : 0;
}

} // namespace

std::unique_ptr<CaptureDriver> OpenPipeWireDriver(const std::string& serial, int width, int height,
                                                  int* error) {
    const ErrorSlot slot(error);
    auto pw = PipeWireConnection::connect(kRegistryMs, error);
    if (!pw)
        return nullptr;
    std::optional<std::uint32_t> nodeId;
    for (const auto& [id, global] : pw->globals()) {
        if (global.type == PW_TYPE_INTERFACE_Node && global.prop(PW_KEY_OBJECT_SERIAL) == serial &&
            global.prop(PW_KEY_MEDIA_CLASS) == "Video/Source")
            nodeId = id;
    }
    if (!nodeId) {
        qCDebug(lcPipeWire, "no camera node with object.serial %s", serial.c_str());
        *error = -ENODEV;
        return nullptr;
    }
    auto driver = std::make_unique<PipeWireDriver>(std::move(pw), *nodeId, serial);
    if (int rc = driver->enumerateNode()) {
        *error = rc;
        return nullptr;
    }
    if (int rc = driver->negotiate(width, height)) {
        *error = rc;
        return nullptr;
    }
    *error = 0;
    return driver;
}

} // namespace capture
