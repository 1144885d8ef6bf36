// What the registry's links say about our stream and the camera.
// SPDX-License-Identifier: MIT
#include "platform/capture/pipewire/PipeWireLinks.h"

#include <cerrno>
#include <pipewire/pipewire.h>
#include <string>

namespace capture {

// Both checks scan the registry's link entries and compare node ids as decimal text, the first
// from our stream's input side, the second from the camera's output side.
int CheckStreamLinks(const RegistryGlobals& globals, std::uint32_t ourNode,
                     std::uint32_t cameraNode, std::uint32_t* otherNode) {
    const std::string ours = std::to_string(ourNode);
    const std::string camera = std::to_string(cameraNode);
    int links = 0;
    for (const auto& [id, global] : globals) {
        if (global.type != PW_TYPE_INTERFACE_Link || global.prop(PW_KEY_LINK_INPUT_NODE) != ours)
            continue;
        ++links;
        const std::string from = global.prop(PW_KEY_LINK_OUTPUT_NODE);
        if (from != camera) {
            // The leading zero keeps std::stoul from throwing on empty text, which becomes 0; "57"
            // becomes "057", still 57 in base ten.
            if (otherNode)
                *otherNode = static_cast<std::uint32_t>(std::stoul("0" + from));
            return -ENODEV;
        }
    }
    // With no link into our node, *otherNode stays unwritten, so -ENODEV alone doesn't mean it was
    // set.
    return links ? 0 : -ENODEV;
}

bool OthersLinked(const RegistryGlobals& globals, std::uint32_t ourNode, std::uint32_t cameraNode) {
    const std::string ours = std::to_string(ourNode);
    const std::string camera = std::to_string(cameraNode);
    for (const auto& [id, global] : globals)
        if (global.type == PW_TYPE_INTERFACE_Link &&
            global.prop(PW_KEY_LINK_OUTPUT_NODE) == camera &&
            global.prop(PW_KEY_LINK_INPUT_NODE) != ours)
            return true;
    // Our own link to the camera doesn't count.
    return false;
}

} // namespace capture
