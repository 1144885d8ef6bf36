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
#include <deque>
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
    // The buffers the stream has (0: not known).
    virtual std::size_t bufferCount() const { return 0; }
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

// Holds at most one buffer: the newest ready one. Every other buffer goes straight back. With a
// holder set, also the buffer of the newest frame consumed, where the stream has buffers enough.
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
    // whole frame (it is dropped); else what use returns. A frame overtaken while it was read
    // (see serveWhileReading) is read again from the newer buffer, at most three times, then
    // -EAGAIN.
    int consume(const VideoFormat& format, const std::function<int(const RawFrame&)>& use);
    // The daemon gives a buffer back to the camera at its next cycle, whether or not we gave it
    // back (a buffer kept from the stream was handed over again, refilled, four frames later in
    // the test machine): a frame read from its buffer while that cycle ran may hold part of a
    // later frame. serve lets the stream take what the daemon sent since (never waiting); it
    // runs once a frame was read out of its buffer (a compressed one copied, an uncompressed
    // one used), and a buffer handed over meanwhile means the frame was overtaken.
    void serveWhileReading(std::function<void()> serve) { serve_ = std::move(serve); }
    // Frames read again because a newer one came while they were read.
    std::uint64_t overtaken() const { return overtaken_; }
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
    // Gives the held buffer back (a stale frame, or the stream is going), and the kept one.
    void release();
    // With a release: an uncompressed frame use took (returned 0 for) stays in its buffer, kept
    // back until given back (giveBackKept), or more than `most` would be kept (the oldest goes),
    // or the stream goes; release is called with its bytes first. Kept only while the stream
    // has buffers enough for two to stay with the camera beside the ready one and the kept ones;
    // else release is called as use returns (or the oldest kept goes). A compressed frame is
    // never kept (use sees a copy, whose release is called as use returns).
    void keepConsumed(CaptureDriver::HeldRelease release, int most);
    void giveBackKept(const unsigned char* data);
    std::size_t keeps() const { return kept_.size(); }
    // The stream took buffer away (its buffers are being replaced): it is no longer held.
    void forget(const pw_buffer* buffer);
    // Buffers taken from the stream and not given back (or forgotten): 0, 1, or 2 while one is
    // kept.
    std::int64_t outstanding() const { return taken_ - given_; }

private:
    struct Kept {
        pw_buffer* buffer;
        const unsigned char* data;
    };
    int consumeHeld(const VideoFormat& format, const std::function<int(const RawFrame&)>& use,
                    bool& overtaken);
    bool servedNewer();
    void giveBack(pw_buffer* buffer);
    void note(const VideoFormat& format, const FrameLayout& layout);
    bool canKeepAnother(std::size_t kept) const;
    void dropOldestKept();

    PipeWireBufferQueue& queue_;
    pw_buffer* held_ = nullptr;
    std::deque<Kept> kept_; // frames consumed and kept back for their holder, oldest first
    std::size_t mostKept_ = 1;
    CaptureDriver::HeldRelease keeper_;
    bool toldCannotKeep_ = false;
    std::int64_t taken_ = 0;
    std::int64_t given_ = 0;
    std::vector<unsigned char> copy_; // the last compressed frame, out of the stream's memory
    // What examine found in the held buffer, for the format it was asked about.
    bool examined_ = false;
    VideoFormat examinedFormat_;
    std::optional<RawFrame> examinedFrame_;
    FrameLayout previous_; // the picture in the buffer examined before, if it had one
    std::optional<DeliveredPicture> delivered_;
    std::function<void()> serve_;
    std::uint64_t overtaken_ = 0;
};

} // namespace capture
