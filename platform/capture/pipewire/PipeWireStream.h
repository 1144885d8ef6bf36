// Our stream to the camera as the link machine sees it, its events, and the real pw_stream.
// SPDX-License-Identifier: MIT
#pragma once

#include "platform/capture/pipewire/PipeWireBuffers.h"

#include <cstdint>
#include <memory>
#include <string>

struct pw_core;
struct pw_stream;
struct spa_pod;

namespace capture {

// What the stream tells, from the loop's dispatch, as pw_stream's events do.
class PipeWireStreamEvents {
public:
    // The stream failed (PW_STREAM_STATE_ERROR).
    virtual void onStreamError(const char* error) = 0;
    // A Format param was negotiated; nullptr when the link was torn down for renegotiation.
    virtual void onStreamFormat(const spa_pod* format) = 0;
    virtual void onBufferRemoved(pw_buffer* buffer) = 0;
    // Buffers are ready (process).
    virtual void onProcess() = 0;

protected:
    ~PipeWireStreamEvents() = default;
};

// The stream's side: its buffer queue, and making, running, renegotiating and dropping it. The
// real one is PipeWireStream; host tests plug in a fake.
class PipeWireStreamPort : public PipeWireBufferQueue {
public:
    // Makes a stream that asks for mode as its one format and links it to the camera, without
    // waiting; its events go to events. 0 or -errno (logged).
    virtual int connect(const VideoFormat& mode, PipeWireStreamEvents& events) = 0;
    // Destroys the stream, if there is one; its buffers go with it.
    virtual void disconnect() = 0;
    virtual bool connected() const = 0;
    virtual int setActive(bool active) = 0;
    // Gives the linked stream mode as its one format: a renegotiation. 0 or -errno.
    virtual int updateFormat(const VideoFormat& mode) = 0;
    // The stream's node in the registry, for the link checks.
    virtual std::uint32_t nodeId() const = 0;
};

// A pw_stream on the connection's core (input, mapped buffers), linked to the camera by its
// object.serial.
class PipeWireStream final : public PipeWireStreamPort {
public:
    PipeWireStream(pw_core* core, std::string serial);
    ~PipeWireStream() override;
    PipeWireStream(const PipeWireStream&) = delete;
    PipeWireStream& operator=(const PipeWireStream&) = delete;

    int connect(const VideoFormat& mode, PipeWireStreamEvents& events) override;
    void disconnect() override;
    bool connected() const override { return stream_ != nullptr; }
    int setActive(bool active) override;
    int updateFormat(const VideoFormat& mode) override;
    std::uint32_t nodeId() const override;

    pw_buffer* dequeue() override;
    void queue(pw_buffer* buffer) override;
    std::size_t bufferCount() const override;

    struct Hook; // the C callbacks' side

private:
    pw_core* core_;
    std::string serial_;
    pw_stream* stream_ = nullptr;
    std::unique_ptr<Hook> hook_;
};

} // namespace capture
