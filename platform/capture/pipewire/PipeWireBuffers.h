// The PipeWire driver's buffer rules, apart from the stream so that tests reach them with a fake
// one: the newest ready buffer wins, every buffer taken goes back, and a buffer's chunk must
// hold a whole frame before anyone reads it: of the negotiated format, or of the smaller
// picture the camera really delivers in it.
// SPDX-License-Identifier: MIT
#pragma once

#include "platform/capture/driver/CaptureDriver.h"
#include "platform/capture/driver/PixelLayout.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

struct pw_buffer;

namespace capture {

// The stream's side: its queue of ready buffers, and giving a buffer back to it.
class PipeWireBufferQueue {
public:
    virtual ~PipeWireBufferQueue() = default;
    // The oldest ready buffer, or nullptr when none is ready.
    virtual pw_buffer* dequeue() = 0;
    virtual void queue(pw_buffer* buffer) = 0;
};

// The part of the negotiated picture a buffer says its frame shows (its crop region meta).
struct CropRegion {
    std::uint32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
};

// Where a picture lies in a chunk: its format, size and row stride, the byte it starts at (a
// crop region's corner), and whether it has fewer rows than negotiated with nothing in the buffer
// saying so (a chunk cut short at a row's end looks the same, so it counts only when frames
// keep coming that way).
struct ChunkLayout {
    FrameLayout layout;
    std::size_t offset = 0;
    bool fewerRows = false;
};

// The picture in a chunk of size bytes with rows of stride bytes (0: packed) for the negotiated
// format. Some cameras deliver less than they negotiate (libcamera rounds widths down to its
// pipeline's alignment and PipeWire passes the negotiated size on), so a chunk too small for
// the negotiated picture is read as the picture it does describe: a crop region inside the
// negotiated one; else rows as wide as the stride holds, and as many of them as the chunk
// holds whole. Such a picture must fill the chunk to its last row (a chunk that ends within a
// row is torn) and lack at most an eighth of either side (a camera rounds; a frame of another
// mode, or a chunk cut short, lacks more). With exact, also a negotiated frame must fill its
// chunk (a frame of another mode in a larger buffer is not one of this mode). nullopt: no
// whole picture.
std::optional<ChunkLayout> LayoutInChunk(const VideoFormat& format, std::uint32_t stride,
                                         std::size_t size, const std::optional<CropRegion>& crop,
                                         bool exact = false);

// The frame in a buffer's first data, when its chunk holds a whole picture (not flagged
// corrupted, inside the mapped data, a picture as LayoutInChunk finds it); nullopt otherwise.
// fewerRows, when given, tells whether it is LayoutInChunk's fewer-rows case.
std::optional<RawFrame> FrameInBuffer(const pw_buffer& buffer, const VideoFormat& format,
                                      bool exact = false, bool* fewerRows = nullptr);

// The picture a camera delivers where it is not the one negotiated.
struct DeliveredPicture {
    VideoFormat negotiated;
    FrameLayout layout;
};

// Holds at most one buffer: the newest ready one. Every other buffer goes straight back.
class NewestBuffer {
public:
    explicit NewestBuffer(PipeWireBufferQueue& queue) : queue_(queue) {}
    ~NewestBuffer() { release(); }
    NewestBuffer(const NewestBuffer&) = delete;
    NewestBuffer& operator=(const NewestBuffer&) = delete;

    // Takes every ready buffer, keeps the newest and gives back the one held before. The number
    // of buffers taken (0: nothing new).
    int takeReady();
    bool holds() const { return held_ != nullptr; }
    // A buffer is held and its chunk holds exactly one frame of format: a frame of another mode
    // in a larger buffer does not count.
    bool holdsExactFrameOf(const VideoFormat& format) const {
        return held_ && FrameInBuffer(*held_, format, true).has_value();
    }
    // Gives the held buffer's frame, checked against format, to use while the buffer is held,
    // then gives the buffer back; a compressed frame is copied first and the buffer given back
    // before use sees the copy. -EAGAIN when no buffer is held, -EBADMSG when its chunk holds no
    // whole frame (it is dropped); else what use returns.
    int consume(const VideoFormat& format, const std::function<int(const RawFrame&)>& use);
    // Looks at the held buffer's chunk once (consume reuses what it found): a picture of fewer
    // rows than negotiated is taken only when the buffer before had it too, and a picture other
    // than the negotiated one is noted (and logged once at info) as the one delivered.
    void examine(const VideoFormat& format);
    // What the camera delivers in place of negotiated, when that is another picture.
    std::optional<FrameLayout> delivered(const VideoFormat& negotiated) const {
        if (delivered_ && delivered_->negotiated == negotiated)
            return delivered_->layout;
        return std::nullopt;
    }
    // Gives the held buffer back (a stale frame, or the stream is going).
    void release();
    // The stream took buffer away (its buffers are being replaced): it is no longer held.
    void forget(const pw_buffer* buffer);
    // Buffers taken from the stream and not given back (or forgotten): 0 or 1.
    std::int64_t outstanding() const { return taken_ - given_; }

private:
    void giveBack(pw_buffer* buffer);
    void note(const VideoFormat& format, const FrameLayout& layout);

    PipeWireBufferQueue& queue_;
    pw_buffer* held_ = nullptr;
    std::int64_t taken_ = 0;
    std::int64_t given_ = 0;
    std::vector<unsigned char> copy_; // the last compressed frame, out of the stream's memory
    // What examine found in the held buffer, for the format it was asked about.
    bool examined_ = false;
    VideoFormat examinedFormat_;
    std::optional<RawFrame> examinedFrame_;
    FrameLayout previous_; // the picture in the buffer examined before, if it had one
    std::optional<DeliveredPicture> delivered_;
};

} // namespace capture
