// The camera node of a PipeWire driver: bound, followed, its formats read and its controls set.
// SPDX-License-Identifier: MIT
#pragma once

#include "platform/capture/driver/CameraControls.h"
#include "platform/capture/driver/CaptureDriver.h"
#include "platform/capture/pipewire/PipeWireConnection.h"
#include "platform/capture/pipewire/PipeWireControls.h"

#include <cstdint>
#include <memory>
#include <pipewire/node.h>
#include <string>
#include <vector>

struct pw_proxy;

namespace capture {

// What the driver's machines know of the camera node: its state as it reports it, and whether
// it left the registry. Host tests write it by hand.
struct PipeWireCameraState {
    pw_node_state state = PW_NODE_STATE_SUSPENDED;
    bool removed = false;
    bool running() const { return state == PW_NODE_STATE_RUNNING; }
    bool inError() const { return state == PW_NODE_STATE_ERROR; }
    // The camera node or the daemon went away.
    bool gone(const PipeWireDaemon& daemon) const { return removed || daemon.lost(); }
};

class PipeWireNode {
public:
    PipeWireNode(PipeWireConnection& pw, std::uint32_t id, const std::string& serial);
    ~PipeWireNode();
    PipeWireNode(const PipeWireNode&) = delete;
    PipeWireNode& operator=(const PipeWireNode&) = delete;

    // Binds the node, to follow its state, and reads its EnumFormat params into the list the
    // dialog shows, waiting at most timeoutMs. Read once, before our stream links, so that the
    // list is the camera's whole list and not what it runs in for us. 0, -ETIMEDOUT, -ENODEV
    // when it went away, -EIO when it is in error, -ENOTSUP when it offers nothing we can show.
    int bind(int timeoutMs);

    std::uint32_t id() const { return id_; }
    const PipeWireCameraState& state() const { return state_; }
    const std::vector<PixelFormatChoice>& formats() const { return formats_; }

    int enumerateControls(int timeoutMs, std::vector<CameraControl>& controls);
    int setControl(std::uint32_t id, std::int64_t value);

    struct Hook; // the C callbacks' side

private:
    void keepFormats();

    PipeWireConnection& pw_;
    std::uint32_t id_;
    PipeWireCameraState state_;
    std::unique_ptr<Hook> hook_;
    std::vector<PixelFormatChoice> formats_;
    PipeWireControls controls_;
};

} // namespace capture
