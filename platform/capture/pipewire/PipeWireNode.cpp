// The camera node of a PipeWire driver: bound, followed, its formats read and its controls set.
// SPDX-License-Identifier: MIT
#include "platform/capture/pipewire/PipeWireNode.h"

#include "platform/capture/driver/FormatText.h"
#include "platform/capture/driver/Logging.h"
#include "platform/capture/frames/FrameConverter.h"
#include "platform/capture/pipewire/PipeWireFormats.h"

#include <algorithm>
#include <cerrno>
#include <linux/videodev2.h>
#include <pipewire/pipewire.h>

namespace capture {

namespace {

struct ProxyDeleter {
    // pw_proxy is PipeWire's own type, released by pw_proxy_destroy, so a plain delete would be
    // wrong here.
    void operator()(pw_proxy* proxy) const { pw_proxy_destroy(proxy); }
};

std::string Describe(std::uint32_t fourcc) {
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

} // namespace

// Callbacks get this Hook as their data pointer, so its address must hold while the listener is
// attached; the heap allocation in hook_ sees to that.
struct PipeWireNode::Hook {
    PipeWireNode* self = nullptr;
    std::unique_ptr<pw_proxy, ProxyDeleter> proxy;
    spa_hook listener = {};
    pw_node_events events = {};
    std::vector<FormatOffer> offers;
    bool enumerating = false;

    pw_node* node() const { return reinterpret_cast<pw_node*>(proxy.get()); }

    static void onInfo(void* data, const pw_node_info* info) {
        // Info events also come for other changes, such as properties or params, so the mask must
        // say that the state is among them.
        if (!info || !(info->change_mask & PW_NODE_CHANGE_MASK_STATE))
            return;
        PipeWireNode& self = *static_cast<Hook*>(data)->self;
        qCDebug(lcPipeWire, "camera node is %s", pw_node_state_as_string(info->state));
        self.state_.state = info->state;
        if (info->state == PW_NODE_STATE_ERROR)
            qCWarning(lcPipeWire, "camera node %u is in error: %s", self.id_,
                      info->error ? info->error : "");
    }

    static void onParam(void* data, int, std::uint32_t id, std::uint32_t, std::uint32_t,
                        const spa_pod* param) {
        auto* hook = static_cast<Hook*>(data);
        // Open only while bind() waits in its sync: formats that arrive after a timeout, or later,
        // are dropped.
        if (id != SPA_PARAM_EnumFormat || !hook->enumerating)
            return;
        if (auto offer = ParseFormatOffer(param))
            hook->offers.push_back(std::move(*offer));
    }
};

PipeWireNode::PipeWireNode(PipeWireConnection& pw, std::uint32_t id, const std::string& serial)
    : pw_(pw), id_(id), hook_(std::make_unique<Hook>()) {
    hook_->self = this;
    pw_.onRemoved([this, serial](std::uint32_t removed) {
        // Compares ids because the handler is given just a number. The flag is never reset, so a
        // second removal of the same id is ignored.
        if (removed == id_ && !state_.removed) {
            qCWarning(lcPipeWire, "camera node %u (serial %s) left the registry", removed,
                      serial.c_str());
            state_.removed = true;
        }
    });
}

PipeWireNode::~PipeWireNode() {
    if (hook_->proxy) {
        // The listener sits in the proxy's list, so it is unhooked while the proxy still exists.
        // Without a proxy none was attached.
        spa_hook_remove(&hook_->listener);
        hook_->proxy.reset();
    }
    // The handler captured this, so an empty one replaces it before the object goes.
    pw_.onRemoved({});
}

int PipeWireNode::bind(int timeoutMs) {
    auto* node = static_cast<pw_node*>(
        pw_registry_bind(pw_.registry(), id_, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
    if (!node)
        return errno ? -errno : -ENOMEM;
    hook_->proxy.reset(reinterpret_cast<pw_proxy*>(node));
    hook_->events = {};
    hook_->events.version = PW_VERSION_NODE_EVENTS;
    hook_->events.info = &Hook::onInfo;
    hook_->events.param = &Hook::onParam;
    // PipeWire keeps pointers to the listener and the events table, which is why both live in the
    // Hook and not on the stack.
    pw_node_add_listener(node, &hook_->listener, &hook_->events, hook_.get());
    hook_->offers.clear();
    hook_->enumerating = true;
    // From index 0, with no count limit and no filter: the whole list. The replies come as param
    // events while the sync below runs, ahead of its answer.
    pw_node_enum_params(node, 0, SPA_PARAM_EnumFormat, 0, UINT32_MAX, nullptr);
    const bool answered = pw_.sync(timeoutMs);
    hook_->enumerating = false;
    // A lost node or daemon, or a node in error, outranks the timeout; an error found after an
    // answered sync gives -EIO instead.
    if (!answered)
        return state_.gone(pw_) || state_.inError() ? -ENODEV : -ETIMEDOUT;
    if (state_.inError())
        return -EIO;
    keepFormats();
    return formats_.empty() ? -ENOTSUP : 0;
}

// The formats the converter can show, described for the dialog.
void PipeWireNode::keepFormats() {
    std::vector<PixelFormatChoice> formats = MergeFormatOffers(hook_->offers);
    // Filtering comes before the empty check in bind(), so a camera with only unshowable formats
    // ends in -ENOTSUP.
    std::erase_if(formats,
                  [](const PixelFormatChoice& f) { return !FrameConverter::canShow(f.fourcc); });
    for (PixelFormatChoice& format : formats)
        format.description = Describe(format.fourcc);
    qCDebug(lcPipeWire, "node %u: %zu EnumFormat params, %zu formats we can show", id_,
            hook_->offers.size(), formats.size());
    formats_ = std::move(formats);
    // Cleared last, since the log line above still counts the raw offers.
    hook_->offers.clear();
}

int PipeWireNode::enumerateControls(int timeoutMs, std::vector<CameraControl>& controls) {
    // Needs a successful bind first: until then node() is null.
    return controls_.enumerate(pw_, hook_->node(), timeoutMs, controls);
}

int PipeWireNode::setControl(std::uint32_t id, std::int64_t value) {
    return controls_.set(pw_, hook_->node(), id, value);
}

} // namespace capture
