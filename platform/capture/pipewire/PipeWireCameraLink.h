// The link of our stream to the camera node: made in one mode, negotiated, checked, run.
// SPDX-License-Identifier: MIT
#pragma once

#include "platform/capture/driver/CaptureDriver.h"
#include "platform/capture/pipewire/PipeWireBuffers.h"
#include "platform/capture/pipewire/PipeWireConnection.h"
#include "platform/capture/pipewire/PipeWireNode.h"
#include "platform/capture/pipewire/PipeWireStream.h"

#include <cstdint>
#include <functional>
#include <optional>

namespace capture {

// One machine: a stream made in one mode is followed until it is negotiated in that mode and
// the registry lists its link as the camera's (Linked), or it is not (Failed); it holds the
// newest buffer the stream delivered; and it runs while a preview or grab wants frames, or for
// the camera's first run in a new mode, unless a mode change holds it paused.
class PipeWireCameraLink final : public PipeWireStreamEvents {
public:
    enum class State {
        Negotiating, // made or given a new format, no format of the mode yet
        Checking,    // negotiated; waiting for the registry to list the link
        Linked,      // negotiated in the mode, to this camera
        Failed,      // see error()
    };

    // What the link tells its owner.
    class Listener {
    public:
        // Buffers came; the newest is held.
        virtual void linkFramesCame() = 0;
        virtual void linkStreamFailed(const char* error) = 0;

    protected:
        ~Listener() = default;
    };

    PipeWireCameraLink(PipeWireStreamPort& stream, PipeWireDaemon& daemon,
                       const PipeWireCameraState& camera, std::uint32_t cameraNode,
                       Listener& listener);

    // Makes a stream in mode and links it to the camera, without waiting; advance() follows it
    // to Linked or Failed. The camera then runs once in this mode.
    int start(const VideoFormat& mode);
    // Gives the linked stream mode as a renegotiation: its link stands, so only the mode that
    // comes is checked. The camera runs once in it.
    int renegotiate(const VideoFormat& mode);
    // The stream goes, its buffer given back first.
    void drop();
    // Moves a check on once the daemon answered, and a failed stream to Failed.
    void advance();

    // A preview or grab wants frames (a stale frame is dropped); -errno when the stream refuses.
    int activate();
    void deactivate();
    // A mode change holds the stream inactive until it starts or renegotiates it.
    void pause();
    void endPause() { paused_ = false; }
    void cancelFirstRun() { firstRun_ = false; }
    // The first frame in the mode came, with no change going on: the first run is over.
    void endFirstRun();

    State state() const { return state_; }
    bool linked() const { return state_ == State::Linked; }
    bool failed() const { return state_ == State::Failed; }
    int error() const { return error_; }
    bool hasStream() const { return stream_.connected(); }
    bool negotiated() const { return negotiated_; }
    bool streamFailed() const { return streamFailed_; }
    bool active() const { return active_; }
    bool firstRun() const { return firstRun_; }
    // The format negotiated on the current stream (kept after it goes).
    const VideoFormat& format() const { return format_; }
    // Another stream than ours is linked to the camera.
    bool othersLinked() const;

    // The held buffer's frame, checked against the negotiated format (NewestBuffer::consume).
    int consume(const CaptureDriver::FrameSink& sink) { return buffers_.consume(format_, sink); }
    void release() { buffers_.release(); }
    // What lets the stream take the buffers the daemon handed over since (NewestBuffer).
    void serveWhileReading(std::function<void()> serve) {
        buffers_.serveWhileReading(std::move(serve));
    }
    // The newest frame consumed kept in its buffer for release's caller (NewestBuffer).
    void keepConsumed(CaptureDriver::HeldRelease release, int most) {
        buffers_.keepConsumed(std::move(release), most);
    }
    void giveBackKept(const unsigned char* data) { buffers_.giveBackKept(data); }
    // The held buffer holds exactly one frame of the negotiated mode.
    bool holdsFrameOfItsMode() const { return buffers_.holdsExactFrameOf(format_); }
    long long outstanding() const { return buffers_.outstanding(); }
    // The picture the camera delivers in the negotiated format, where it is another size.
    std::optional<FrameLayout> delivered() const { return buffers_.delivered(format_); }

    void onStreamError(const char* error) override;
    void onStreamFormat(const spa_pod* format) override;
    void onBufferRemoved(pw_buffer* buffer) override { buffers_.forget(buffer); }
    void onProcess() override;

private:
    void negotiatedIn(const VideoFormat& format);
    void applyActive();
    int checkLink() const;

    PipeWireStreamPort& stream_;
    PipeWireDaemon& daemon_;
    const PipeWireCameraState& camera_;
    std::uint32_t cameraNode_;
    Listener& listener_;
    NewestBuffer buffers_{stream_};
    VideoFormat mode_;   // asked of the current stream
    VideoFormat format_; // negotiated on it
    State state_ = State::Failed;
    int error_ = -ENODEV;
    bool recheck_ = true; // a new link: its format and its registry entry are checked
    int checkSeq_ = -1;
    bool negotiated_ = false;
    bool streamFailed_ = false;
    bool active_ = false;
    bool firstRun_ = false;
    bool paused_ = false;
};

} // namespace capture
