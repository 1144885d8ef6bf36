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
        if (queue_.bufferCount() < kMinBuffersToKeep) {
            if (!toldCannotKeep_)
                qCDebug(lcPipeWire,
                        "the stream has %zu buffers, too few to keep one back: the "
                        "newest frame is copied",
                        queue_.bufferCount());
            toldCannotKeep_ = true;
            keeper_(frame->data);
            giveBackKept();
            giveBack(buffer);
            return 0;
        }
        // The newest frame stays where it is; the one kept before goes back.
        giveBackKept();
        kept_ = buffer;
        keptData_ = frame->data;
        return 0;
    }
    // The daemon may fill a buffer again while a slow decode still reads it (a 1080p JPEG
    // took longer than a frame interval in the test machine, and a third of the frames came
    // out torn): a compressed frame is small, so it is copied and the buffer goes back first.
    copy_.assign(frame->data, frame->data + frame->bytesUsed);
    giveBack(buffer);
    RawFrame copied = *frame;
    copied.data = copy_.data();
    return use(copied);
}

void NewestBuffer::release() {
    if (held_)
        giveBack(held_);
    held_ = nullptr;
    giveBackKept();
}

void NewestBuffer::keepConsumed(CaptureDriver::HeldRelease release) {
    if (!release)
        giveBackKept();
    keeper_ = std::move(release);
}

void NewestBuffer::giveBackKept() {
    if (!kept_)
        return;
    pw_buffer* buffer = kept_;
    kept_ = nullptr;
    if (keeper_)
        keeper_(keptData_);
    giveBack(buffer);
}

void NewestBuffer::forget(const pw_buffer* buffer) {
    if (held_ == buffer) {
        held_ = nullptr;
        ++given_; // the stream has it back
    }
    if (kept_ == buffer) {
        // Still mapped while the stream removes it: its holder copies what it needs.
        kept_ = nullptr;
        if (keeper_)
            keeper_(keptData_);
        ++given_;
    }
}

void NewestBuffer::giveBack(pw_buffer* buffer) {
    queue_.queue(buffer);
    ++given_;
}

} // namespace capture
