// What the registry's links say about our stream and the camera: the check that our stream was
// linked to the camera asked for (PipeWire links a stream whose target it cannot find to the
// default camera instead), and whether another program streams the camera.
// SPDX-License-Identifier: MIT
#pragma once

#include "platform/capture/pipewire/PipeWireConnection.h"

#include <cstdint>
#include <map>

namespace capture {

using RegistryGlobals = std::map<std::uint32_t, PipeWireConnection::Global>;

// 0 when at least one link goes into ourNode and every one comes from cameraNode; -ENODEV when
// one comes from another node (*otherNode names it) or none is listed.
int CheckStreamLinks(const RegistryGlobals& globals, std::uint32_t ourNode,
                     std::uint32_t cameraNode, std::uint32_t* otherNode = nullptr);

// A link goes from cameraNode into a node other than ourNode.
bool OthersLinked(const RegistryGlobals& globals, std::uint32_t ourNode, std::uint32_t cameraNode);

} // namespace capture
