// The PipeWire driver's buffer rules: newest wins, every buffer goes back, the chunk is checked.
// SPDX-License-Identifier: MIT
#include "platform/capture/pipewire/PipeWireBuffers.h"

#include "platform/capture/driver/Logging.h"
#include "platform/capture/pipewire/PipeWireFormats.h"

#include <cerrno>

#include <pipewire/stream.h>

namespace capture {

std::optional<RawFrame> FrameInBuffer(const pw_buffer& buffer, const VideoFormat& format,
                                      bool exact) {
    const spa_buffer* b = buffer.buffer;
    if (!b || b->n_datas < 1 || !b->datas[0].data || !b->datas[0].chunk) {
        qCDebug(lcPipeWire, "buffer dropped: no mapped data (type %u)",
                b && b->n_datas ? b->datas[0].type : 0u);
        return std::nullopt;
    }
    const spa_data& d = b->datas[0];
    ChunkView chunk;
    chunk.offset = d.chunk->offset;
    chunk.size = d.chunk->size;
    chunk.maxSize = d.maxsize;
    chunk.corrupted = (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) != 0;
    const std::uint32_t stride =
        d.chunk->stride > 0 ? static_cast<std::uint32_t>(d.chunk->stride) : 0;
    const auto needed = FrameBytes(format.fourcc, format.width, format.height, stride);
    // A compressed frame needs one byte: any size is its own.
    if (!needed || !ChunkHoldsFrame(chunk, *needed) ||
        (exact && *needed > 1 && chunk.size != *needed)) {
        if (!exact)
            qCDebug(lcPipeWire, "buffer dropped: chunk of %u bytes at %u (of %u), frame needs %zu",
                    chunk.size, chunk.offset, chunk.maxSize, needed.value_or(0));
        return std::nullopt;
    }
    RawFrame frame;
    frame.layout = {format.fourcc, format.width, format.height, stride};
    frame.data = static_cast<const unsigned char*>(d.data) + chunk.offset;
    frame.bytesUsed = chunk.size;
    return frame;
}

int NewestBuffer::takeReady() {
    int taken = 0;
    while (pw_buffer* buffer = queue_.dequeue()) {
        ++taken;
        ++taken_;
        if (held_)
            giveBack(held_);
        held_ = buffer;
    }
    return taken;
}

int NewestBuffer::consume(const VideoFormat& format,
                          const std::function<int(const RawFrame&)>& use) {
    pw_buffer* buffer = held_;
    if (!buffer)
        return -EAGAIN;
    held_ = nullptr;
    const auto frame = FrameInBuffer(*buffer, format);
    if (!frame) {
        giveBack(buffer);
        return -EBADMSG; // a frame came and cannot be shown: it counts as a damaged one
    }
    if (!IsCompressedFormat(format.fourcc)) {
        const int rc = use(*frame);
        if (rc != 0 || !keeper_) {
            giveBack(buffer);
            return rc;
        }
        while (!kept_.empty() && (kept_.size() >= mostKept_ || !canKeepAnother(kept_.size())))
            dropOldestKept();
        if (!canKeepAnother(0)) {
            if (!toldCannotKeep_)
                qCDebug(lcPipeWire,
                        "the stream has %zu buffers, too few to keep one back: frames are copied",
                        queue_.bufferCount());
            toldCannotKeep_ = true;
            keeper_(frame->data);
            giveBack(buffer);
            return 0;
        }
        kept_.push_back({buffer, frame->data});
        return 0;
    }
    // The daemon may fill a buffer again while a slow decode still reads it (a 1080p JPEG
    // took longer than a frame interval in the test machine, and a third of the frames came
    // out torn): a compressed frame is small, so it is copied and the buffer goes back first.
    copy_.assign(frame->data, frame->data + frame->bytesUsed);
    giveBack(buffer);
    RawFrame copied = *frame;
    copied.data = copy_.data();
    const int rc = use(copied);
    // The copy is the next compressed frame's too: a holder keeps its own.
    if (rc == 0 && keeper_)
        keeper_(copied.data);
    return rc;
}

void NewestBuffer::release() {
    if (held_)
        giveBack(held_);
    held_ = nullptr;
    while (!kept_.empty())
        dropOldestKept();
}

void NewestBuffer::keepConsumed(CaptureDriver::HeldRelease release, int most) {
    while (!kept_.empty())
        dropOldestKept();
    keeper_ = std::move(release);
    mostKept_ = static_cast<std::size_t>(most > 1 ? most : 1);
}

// While the next frame is read the ready one is out too, beside the kept ones.
bool NewestBuffer::canKeepAnother(std::size_t kept) const {
    return queue_.bufferCount() >= kept + 1 + 1 + 2;
}

void NewestBuffer::dropOldestKept() {
    const Kept oldest = kept_.front();
    kept_.pop_front();
    if (keeper_)
        keeper_(oldest.data);
    giveBack(oldest.buffer);
}

void NewestBuffer::giveBackKept(const unsigned char* data) {
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if (it->data == data) {
            pw_buffer* buffer = it->buffer;
            kept_.erase(it);
            giveBack(buffer);
            return;
        }
    }
}

void NewestBuffer::forget(const pw_buffer* buffer) {
    if (held_ == buffer) {
        held_ = nullptr;
        ++given_; // the stream has it back
    }
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if (it->buffer != buffer)
            continue;
        // Still mapped while the stream removes it: its holder copies what it needs.
        const unsigned char* data = it->data;
        kept_.erase(it);
        if (keeper_)
            keeper_(data);
        ++given_;
        return;
    }
}

void NewestBuffer::giveBack(pw_buffer* buffer) {
    queue_.queue(buffer);
    ++given_;
}

} // namespace capture
