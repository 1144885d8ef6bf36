// A PipeWire camera node's picture controls: the PropInfo params its V4L2 or libcamera source
// publishes, set through a Props param (pw_node_set_param).
// SPDX-License-Identifier: MIT
#pragma once

#include "platform/capture/driver/CameraControls.h"

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

struct pw_node;
struct spa_pod;

namespace capture {

class PipeWireConnection;

// One PropInfo param as a control: an integer (a range or steps of Int), a boolean (Bool), a
// menu (an enumeration of Int with labels), a float (a range or steps of Float); nothing for the
// node's other properties (its device path and the like) and for types no widget shows. Its value
// is the choice's default, which is the control's default: PipeWire's V4L2 source publishes no
// current values.
std::optional<CameraControl> ParsePropInfo(const spa_pod* param);

// The controls of one bound camera node, and setting them.
class PipeWireControls {
public:
    // Asks the node for its PropInfo params and waits (within timeoutMs) for them; a control
    // set through this object shows the value set, the others their default. A daemon that
    // does not answer in time is not waited for again until it has answered: meanwhile the
    // controls are the ones last read, at once (-ETIMEDOUT when none were). 0 or -errno.
    int enumerate(PipeWireConnection& pw, pw_node* node, int timeoutMs,
                  std::vector<CameraControl>& controls);
    // Sets one control listed by the last enumerate. 0, -EINVAL for a control not listed, or
    // the error of pw_node_set_param.
    int set(PipeWireConnection& pw, pw_node* node, std::uint32_t id, std::int64_t value);

private:
    int lastRead(std::vector<CameraControl>& controls) const;

    std::vector<CameraControl> listed_; // as the node last listed them
    int unanswered_ = -1;               // the round trip of a listing that timed out
    std::map<std::uint32_t, ControlType> types_;
    // What set() gave each control: enumerate reports these as the current values.
    std::map<std::uint32_t, std::int64_t> values_;
};

} // namespace capture
