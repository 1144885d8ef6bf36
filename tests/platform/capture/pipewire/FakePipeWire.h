// A PipeWire session in test code for the driver's machines: the daemon's round trips and
// registry, our stream as pw_stream behaves, and a camera node that streams what it is given.
// SPDX-License-Identifier: MIT
#pragma once

#include "platform/capture/pipewire/PipeWireConnection.h"
#include "platform/capture/pipewire/PipeWireFormats.h"
#include "platform/capture/pipewire/PipeWireLinks.h"
#include "platform/capture/pipewire/PipeWireNode.h"
#include "platform/capture/pipewire/PipeWireStream.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <memory>
#include <optional>
#include <pipewire/pipewire.h>
#include <set>
#include <spa/pod/builder.h>
#include <vector>

namespace capture::testing {

// The daemon: round trips answered in order when the test says so (a stopped daemon answers
// none), and the registry's links as the test or the session writes them.
class FakeDaemon final : public PipeWireDaemon {
public:
    int startSync() override { return ++sent_; }
    bool answered(int number) const override { return number >= 0 && number <= done_; }
    bool lost() const override { return gone; }
    const RegistryGlobals& globals() const override { return registry; }
    // Everything sent so far is answered.
    void answer() { done_ = sent_; }
    int sent() const { return sent_; }

    bool gone = false;
    RegistryGlobals registry;

private:
    int sent_ = 0;
    int done_ = 0;
};

inline PipeWireDaemon::Global LinkGlobal(std::uint32_t from, std::uint32_t to) {
    PipeWireDaemon::Global global;
    global.type = PW_TYPE_INTERFACE_Link;
    global.props[PW_KEY_LINK_OUTPUT_NODE] = std::to_string(from);
    global.props[PW_KEY_LINK_INPUT_NODE] = std::to_string(to);
    return global;
}

// A YUYV frame's bytes.
inline std::uint32_t YuyvBytes(const VideoFormat& mode) {
    return mode.width * mode.height * 2;
}

// Our stream as pw_stream is to the link: made (a new node each time) and destroyed, active
// or not, renegotiated, and its buffers, which the camera fills only while the stream runs
// and is negotiated. A buffer given back that is not out is an error, as pw_stream refuses it,
// and so is a stream destroyed while a buffer is still out of it.
class FakeStream final : public PipeWireStreamPort {
public:
    static constexpr std::size_t kBufferBytes = 4096;

    FakeStream() {
        for (auto& buffer : buffers_) {
            buffer.bytes.assign(kBufferBytes, 0);
            buffer.chunk.size = 0;
            buffer.data.type = SPA_DATA_MemFd;
            buffer.data.data = buffer.bytes.data();
            buffer.data.maxsize = kBufferBytes;
            buffer.data.chunk = &buffer.chunk;
            buffer.spa.n_datas = 1;
            buffer.spa.datas = &buffer.data;
            buffer.pw.buffer = &buffer.spa;
        }
    }

    int connect(const VideoFormat& mode, PipeWireStreamEvents& events) override {
        if (connectError)
            return connectError;
        events_ = &events;
        asked = mode;
        active = true; // connected active, as the driver's streams are
        node_ += 10;
        ++connects;
        format.reset();
        return 0;
    }
    void disconnect() override {
        if (!events_)
            return;
        if (!out_.empty())
            ADD_FAILURE() << "the stream destroyed with a buffer still out of it";
        events_ = nullptr;
        ready_.clear();
        out_.clear();
        format.reset();
    }
    bool connected() const override { return events_ != nullptr; }
    int setActive(bool on) override {
        if (!events_)
            ADD_FAILURE() << "set active on no stream";
        active = on;
        return activeError;
    }
    int updateFormat(const VideoFormat& mode) override {
        if (!events_ || updateError)
            return updateError ? updateError : -EINVAL;
        asked = mode;
        ++updates;
        return 0;
    }
    std::uint32_t nodeId() const override { return events_ ? node_ : SPA_ID_INVALID; }

    pw_buffer* dequeue() override {
        if (ready_.empty())
            return nullptr;
        pw_buffer* buffer = ready_.front();
        ready_.pop_front();
        out_.insert(buffer);
        return buffer;
    }
    void queue(pw_buffer* buffer) override {
        if (out_.erase(buffer) == 0)
            ADD_FAILURE() << "a buffer given back that was not out";
    }

    // The daemon's side: a format negotiated (as a Format param), the link torn down for
    // renegotiation, the stream failed.
    void negotiate(const VideoFormat& mode) {
        std::uint8_t storage[512];
        const spa_pod* param = BuildModeParam(mode, storage, sizeof storage);
        ASSERT_NE(param, nullptr);
        format = mode;
        events_->onStreamFormat(param);
    }
    void unnegotiate() {
        format.reset();
        events_->onStreamFormat(nullptr);
    }
    // A param the link cannot read as a video format.
    void negotiateUnreadable() {
        std::uint8_t storage[64];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
        spa_pod_frame frame;
        spa_pod_builder_push_object(&b, &frame, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props);
        events_->onStreamFormat(static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &frame)));
    }
    void fail(const char* error) { events_->onStreamError(error); }

    // The camera delivers a frame of bytes (its negotiated format's by default) into a free
    // buffer; false when the stream does not run, is not negotiated or has no free buffer.
    bool deliver(std::optional<std::uint32_t> bytes = std::nullopt) {
        if (!events_ || !active || !format)
            return false;
        for (auto& buffer : buffers_) {
            pw_buffer* pw = &buffer.pw;
            if (out_.count(pw) || std::count(ready_.begin(), ready_.end(), pw))
                continue;
            buffer.chunk.size = bytes.value_or(YuyvBytes(*format));
            ready_.push_back(pw);
            events_->onProcess();
            return true;
        }
        return false;
    }
    std::size_t out() const { return out_.size(); }

    int connectError = 0;
    int updateError = 0;
    int activeError = 0;
    bool active = false;
    int connects = 0;
    int updates = 0;
    VideoFormat asked;                 // the last mode connected or renegotiated in
    std::optional<VideoFormat> format; // negotiated

private:
    struct Buffer {
        std::vector<unsigned char> bytes;
        spa_chunk chunk = {};
        spa_data data = {};
        spa_buffer spa = {};
        pw_buffer pw = {};
    };
    Buffer buffers_[4];
    PipeWireStreamEvents* events_ = nullptr;
    std::uint32_t node_ = 40; // the camera is node 40; our streams 50, 60, ...
    std::deque<pw_buffer*> ready_;
    std::set<pw_buffer*> out_;
};

inline constexpr std::uint32_t kCameraNode = 40;
inline constexpr std::uint32_t kOtherProgramNode = 45;

} // namespace capture::testing
