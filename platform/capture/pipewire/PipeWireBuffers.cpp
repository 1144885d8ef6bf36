// The PipeWire driver's buffer rules: newest wins, every buffer goes back, the chunk is checked.
// SPDX-License-Identifier: MIT
#include "platform/capture/pipewire/PipeWireBuffers.h"

#include "platform/capture/driver/FormatText.h"
#include "platform/capture/driver/Logging.h"
#include "platform/capture/pipewire/PipeWireFormats.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include <pipewire/stream.h>
#include <spa/buffer/meta.h>

namespace capture {

namespace {

// A layout's bytes when its last row is padded to its stride, as a camera's buffer holds it.
std::size_t PaddedBytes(const PixelLayout& layout) {
    const PlaneLayout& last = layout.plane[layout.planes - 1];
    return layout.bytes + (last.stride - last.line);
}

// The bytes one row of width pixels of fourcc needs.
std::optional<std::size_t> RowBytes(std::uint32_t fourcc, std::uint32_t width) {
    const auto layout = LayoutOf({fourcc, width, 1, 0});
    if (!layout)
        return std::nullopt;
    return layout->plane[0].line;
}

// Lacks at most an eighth of the negotiated side.
bool NearlyAll(std::uint32_t side, std::uint32_t negotiated) {
    return std::uint64_t{side} * 8 >= std::uint64_t{negotiated} * 7;
}

std::optional<ChunkLayout> CropInChunk(const VideoFormat& format, std::uint32_t stride,
                                       std::size_t size, const CropRegion& crop) {
    if (crop.width == 0 || crop.height == 0 || crop.x > format.width ||
        crop.width > format.width - crop.x || crop.y > format.height ||
        crop.height > format.height - crop.y)
        return std::nullopt;
    ChunkLayout out;
    out.layout = {format.fourcc, crop.width, crop.height, stride};
    const auto picture = LayoutOf(out.layout);
    if (!picture)
        return std::nullopt;
    if (crop.x != 0 || crop.y != 0) {
        // A corner inside the picture is reached in one plane's rows only.
        const auto inset = RowBytes(format.fourcc, crop.x);
        if (picture->planes != 1 || (crop.x && !inset))
            return std::nullopt;
        out.offset = std::size_t{crop.y} * picture->plane[0].stride + (crop.x ? *inset : 0);
    }
    if (out.offset > size || picture->bytes > size - out.offset)
        return std::nullopt;
    return out;
}

} // namespace

std::optional<ChunkLayout> LayoutInChunk(const VideoFormat& format, std::uint32_t stride,
                                         std::size_t size, const std::optional<CropRegion>& crop,
                                         bool exact) {
    if (format.width == 0 || format.height == 0)
        return std::nullopt;
    ChunkLayout out;
    out.layout = {format.fourcc, format.width, format.height, stride};
    if (IsCompressedFormat(format.fourcc)) // the decoder tells a short frame
        return size > 0 ? std::optional(out) : std::nullopt;
    if (crop && crop->width && crop->height &&
        (crop->width != format.width || crop->height != format.height))
        return CropInChunk(format, stride, size, *crop);
    if (const auto whole = LayoutOf(out.layout)) {
        if (whole->bytes <= size && (!exact || size <= PaddedBytes(*whole)))
            return out;
    }
    // Less than negotiated: rows as wide as the stride holds, as many as the chunk holds.
    const auto line = RowBytes(format.fourcc, format.width);
    if (!line)
        return std::nullopt;
    std::uint32_t width = format.width;
    if (stride > 0 && stride < *line) {
        width = static_cast<std::uint32_t>(std::uint64_t{format.width} * stride / *line);
        while (width > 0 && RowBytes(format.fourcc, width).value_or(SIZE_MAX) > stride)
            --width;
    }
    if (width == 0 || !NearlyAll(width, format.width))
        return std::nullopt;
    // The most rows whose picture the chunk holds.
    std::uint32_t low = 0, high = format.height;
    while (low < high) {
        const std::uint32_t rows = low + (high - low + 1) / 2;
        const auto picture = LayoutOf({format.fourcc, width, rows, stride});
        if (picture && picture->bytes <= size)
            low = rows;
        else
            high = rows - 1;
    }
    if (low == 0 || !NearlyAll(low, format.height))
        return std::nullopt;
    out.layout = {format.fourcc, width, low, stride};
    const auto picture = LayoutOf(out.layout);
    if (!picture || size > PaddedBytes(*picture))
        return std::nullopt; // the chunk ends within a row: torn
    out.fewerRows = low < format.height;
    return out;
}

std::optional<RawFrame> FrameInBuffer(const pw_buffer& buffer, const VideoFormat& format,
                                      bool exact, bool* fewerRows) {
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
    std::optional<CropRegion> crop;
    if (b->n_metas > 0) {
        if (const auto* region = static_cast<const spa_meta_region*>(
                spa_buffer_find_meta_data(b, SPA_META_VideoCrop, sizeof(spa_meta_region)))) {
            if (region->region.position.x >= 0 && region->region.position.y >= 0)
                crop = CropRegion{static_cast<std::uint32_t>(region->region.position.x),
                                  static_cast<std::uint32_t>(region->region.position.y),
                                  region->region.size.width, region->region.size.height};
        }
    }
    // Inside the mapped data and not flagged: the picture's own rules follow.
    const bool inside = ChunkHoldsFrame(chunk, 1);
    const auto picture =
        inside ? LayoutInChunk(format, stride, chunk.size, crop, exact) : std::nullopt;
    if (!picture) {
        if (!exact)
            qCDebug(lcPipeWire,
                    "buffer dropped: chunk of %u bytes at %u (of %u), %u bytes a row%s: no whole "
                    "%ux%u picture",
                    chunk.size, chunk.offset, chunk.maxSize, stride,
                    chunk.corrupted ? ", flagged corrupted" : "", format.width, format.height);
        return std::nullopt;
    }
    if (fewerRows)
        *fewerRows = picture->fewerRows;
    RawFrame frame;
    frame.layout = picture->layout;
    frame.data = static_cast<const unsigned char*>(d.data) + chunk.offset + picture->offset;
    frame.bytesUsed = chunk.size - picture->offset;
    return frame;
}

int NewestBuffer::takeReady() {
    int taken = 0;
    while (pw_buffer* buffer = queue_.dequeue()) {
        ++taken;
        ++taken_;
        // Handed over again while a frame in it was kept (the daemon gave it back to the camera
        // at its next cycle, kept or not): the kept frame is gone, and the keeper, told the
        // buffer is taken back, copies what it holds now, a whole newer frame; the buffer is the
        // newest frame's alone, never kept and given back twice.
        const auto again = std::find_if(kept_.begin(), kept_.end(),
                                        [buffer](const Kept& k) { return k.buffer == buffer; });
        if (again != kept_.end()) {
            const unsigned char* data = again->data;
            kept_.erase(again);
            qCDebug(lcPipeWire, "a buffer whose frame was kept came again with a newer frame");
            if (keeper_)
                keeper_(data);
        }
        if (held_)
            giveBack(held_);
        held_ = buffer;
        examined_ = false;
    }
    return taken;
}

int NewestBuffer::consume(const VideoFormat& negotiated,
                          const std::function<int(const RawFrame&)>& use) {
    const VideoFormat format = negotiated; // serving may renegotiate the stream
    for (int read = 0; read < 3; ++read) {
        bool overtaken = false;
        const int rc = consumeHeld(format, use, overtaken);
        if (!overtaken)
            return rc;
        ++overtaken_;
        qCDebug(lcPipeWire, "a newer frame came while a frame was read from its buffer, which the "
                            "daemon gives back to the camera: read again from the newer one");
        if (!(negotiated == format))
            break;
    }
    return -EAGAIN;
}

// The daemon's cycles since the frame was taken, as buffers handed over: consume set held_ to
// nullptr when it took the frame, so a held buffer now is a newer one.
bool NewestBuffer::servedNewer() {
    if (!serve_)
        return false;
    serve_();
    return held_ != nullptr;
}

int NewestBuffer::consumeHeld(const VideoFormat& format,
                              const std::function<int(const RawFrame&)>& use, bool& overtaken) {
    if (!held_)
        return -EAGAIN;
    examine(format);
    pw_buffer* buffer = held_;
    const auto frame = examinedFrame_;
    held_ = nullptr;
    examined_ = false;
    if (!frame) {
        giveBack(buffer);
        return -EBADMSG; // a frame came and cannot be shown: it counts as a damaged one
    }
    if (!IsCompressedFormat(format.fourcc)) {
        const int rc = use(*frame);
        if (rc != 0 || !keeper_) {
            giveBack(buffer);
            overtaken = rc == 0 && servedNewer();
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
            overtaken = servedNewer();
            return 0;
        }
        // Kept before serving: a renegotiation while serving gives it back with the rest. A
        // frame read again replaces it where it is held.
        kept_.push_back({buffer, frame->data});
        overtaken = servedNewer();
        return 0;
    }
    // The daemon may fill a buffer again while a slow decode still reads it (a 1080p JPEG
    // took longer than a frame interval in the test machine, and a third of the frames came
    // out torn): a compressed frame is small, so it is copied and the buffer goes back first.
    copy_.assign(frame->data, frame->data + frame->bytesUsed);
    giveBack(buffer);
    if (servedNewer()) {
        overtaken = true;
        return -EAGAIN;
    }
    RawFrame copied = *frame;
    copied.data = copy_.data();
    const int rc = use(copied);
    // The copy is the next compressed frame's too: a holder keeps its own.
    if (rc == 0 && keeper_)
        keeper_(copied.data);
    return rc;
}

void NewestBuffer::examine(const VideoFormat& format) {
    if (!held_ || (examined_ && examinedFormat_ == format))
        return;
    bool fewerRows = false;
    std::optional<RawFrame> frame = FrameInBuffer(*held_, format, false, &fewerRows);
    const FrameLayout before = std::exchange(previous_, frame ? frame->layout : FrameLayout{});
    if (frame && fewerRows && !(before == frame->layout)) {
        qCDebug(lcPipeWire, "a frame of %u rows, not %u: shown once the next one has as many",
                frame->layout.height, format.height);
        frame.reset();
    }
    if (frame)
        note(format, frame->layout);
    examined_ = true;
    examinedFormat_ = format;
    examinedFrame_ = frame;
}

void NewestBuffer::note(const VideoFormat& format, const FrameLayout& layout) {
    if (layout.width == format.width && layout.height == format.height) {
        if (delivered_ && delivered_->negotiated == format)
            delivered_.reset();
        return;
    }
    if (delivered_ && delivered_->negotiated == format && delivered_->layout == layout)
        return;
    qCInfo(lcPipeWire,
           "the camera negotiated %s %ux%u and delivers %ux%u pictures (%u bytes a row): shown "
           "as delivered",
           FourccText(format.fourcc).c_str(), format.width, format.height, layout.width,
           layout.height, layout.bytesPerLine);
    delivered_ = DeliveredPicture{format, layout};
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
        examined_ = false;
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
    if (buffer == held_)
        examined_ = false;
    queue_.queue(buffer);
    ++given_;
}

} // namespace capture
