// The PipeWire driver's buffer and link rules with no daemon: a fake stream that hands out and
// takes back real pw_buffer structures as pw_stream does, and registry rows as the daemon lists
// them.
// SPDX-License-Identifier: MIT
#include "platform/capture/pipewire/PipeWireBuffers.h"
#include "platform/capture/frames/JpegDecoder.h"
#include "platform/capture/pipewire/PipeWireLinks.h"
#include "tests/common/MjpegFixture.h"

#include <QImage>
#include <QPainter>
#include <array>
#include <cerrno>
#include <deque>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <map>
#include <optional>
#include <ostream>
#include <pipewire/pipewire.h>
#include <set>
#include <spa/buffer/meta.h>
#include <string>
#include <vector>

namespace {

using capture::NewestBuffer;
using capture::RawFrame;
using capture::VideoFormat;

// A frame of 4x2 YUYV: 16 bytes.
const VideoFormat kYuyv4x2{V4L2_PIX_FMT_YUYV, 4, 2, {1, 30}};

// One buffer as pw_stream maps it: the pw_buffer, its spa_buffer, one data and its chunk.
struct FakeBuffer {
    std::vector<unsigned char> bytes;
    spa_chunk chunk = {};
    spa_data data = {};
    spa_buffer buffer = {};
    pw_buffer pw = {};

    FakeBuffer(std::size_t maxSize, std::uint32_t size) : bytes(maxSize) {
        chunk.size = size;
        data.type = SPA_DATA_MemFd;
        data.data = bytes.data();
        data.maxsize = static_cast<std::uint32_t>(maxSize);
        data.chunk = &chunk;
        buffer.n_datas = 1;
        buffer.datas = &data;
        pw.buffer = &buffer;
    }
};

// The stream's side as pw_stream keeps it: buffers the camera filled wait in order; a buffer
// given back goes back to the camera; giving back one that is not out is an error, as
// pw_stream_queue_buffer refuses it.
class FakeStream : public capture::PipeWireBufferQueue {
public:
    explicit FakeStream(int count) {
        for (int i = 0; i < count; ++i)
            buffers_.push_back(std::make_unique<FakeBuffer>(16, 16));
        for (auto& buffer : buffers_)
            free_.insert(&buffer->pw);
    }
    // The camera fills a free buffer with a frame whose bytes are all `mark`; false when none
    // is free (the camera then drops its frame, and the picture freezes).
    bool fill(unsigned char mark) {
        if (free_.empty())
            return false;
        pw_buffer* buffer = *free_.begin();
        free_.erase(free_.begin());
        auto* bytes = static_cast<unsigned char*>(buffer->buffer->datas[0].data);
        std::fill(bytes, bytes + 16, mark);
        ready_.push_back(buffer);
        return true;
    }
    pw_buffer* dequeue() override {
        if (ready_.empty())
            return nullptr;
        pw_buffer* buffer = ready_.front();
        ready_.pop_front();
        out_.insert(buffer);
        return buffer;
    }
    void queue(pw_buffer* buffer) override {
        if (out_.erase(buffer) == 0) {
            ADD_FAILURE() << "a buffer given back that was not out";
            return;
        }
        free_.insert(buffer);
    }
    std::size_t out() const { return out_.size(); }
    std::size_t bufferCount() const override { return buffers_.size(); }
    FakeBuffer& at(int i) { return *buffers_[static_cast<std::size_t>(i)]; }

private:
    std::vector<std::unique_ptr<FakeBuffer>> buffers_;
    std::set<pw_buffer*> free_;
    std::deque<pw_buffer*> ready_;
    std::set<pw_buffer*> out_;
};

// The mark of the frame consume gave, or -1 when it gave none.
int consumedMark(NewestBuffer& newest) {
    int mark = -1;
    const int rc = newest.consume(kYuyv4x2, [&](const RawFrame& frame) {
        mark = frame.data[0];
        return 0;
    });
    return rc == 0 ? mark : -1;
}

// Catches a driver that keeps the oldest ready buffer (the preview lags behind the camera) and
// one that does not give back the buffers it passes over.
TEST(PipeWireBuffersTest, NewestReadyBufferWins) {
    FakeStream stream(4);
    NewestBuffer newest(stream);
    ASSERT_TRUE(stream.fill(1));
    ASSERT_TRUE(stream.fill(2));
    ASSERT_TRUE(stream.fill(3));
    EXPECT_EQ(newest.takeReady(), 3);
    EXPECT_EQ(stream.out(), 1u);
    EXPECT_EQ(consumedMark(newest), 3);
    // A newer frame that comes while one is held replaces it.
    ASSERT_TRUE(stream.fill(4));
    EXPECT_EQ(newest.takeReady(), 1);
    ASSERT_TRUE(stream.fill(5));
    EXPECT_EQ(newest.takeReady(), 1);
    EXPECT_EQ(stream.out(), 1u);
    EXPECT_EQ(consumedMark(newest), 5);
    EXPECT_EQ(newest.takeReady(), 0);
    EXPECT_EQ(consumedMark(newest), -1);
}

// Catches a buffer read and never given back: with four buffers the camera would run out
// after a few frames and the preview freeze. A long run of frames read, frames passed over,
// frames dropped for their chunk, stale frames released and buffers the stream took away.
TEST(PipeWireBuffersTest, EveryBufferGoesBack) {
    FakeStream stream(4);
    NewestBuffer newest(stream);
    int shown = 0;
    for (int frame = 0; frame < 400; ++frame) {
        const auto mark = static_cast<unsigned char>(frame % 251);
        ASSERT_TRUE(stream.fill(mark)) << "the camera has no free buffer at frame " << frame;
        if (frame % 3 == 0) // two frames come before the window reads
            continue;
        newest.takeReady();
        switch (frame % 7) {
        case 0:
            newest.release(); // a stale frame: the stream stopped
            break;
        case 1: { // a buffer whose chunk is short is dropped, and given back all the same
            for (int i = 0; i < 4; ++i)
                stream.at(i).chunk.size = 8;
            EXPECT_EQ(consumedMark(newest), -1);
            for (int i = 0; i < 4; ++i)
                stream.at(i).chunk.size = 16;
            break;
        }
        default:
            shown += consumedMark(newest) == mark;
        }
        EXPECT_EQ(newest.outstanding(), static_cast<long long>(stream.out()));
        EXPECT_EQ(stream.out(), 0u) << "frame " << frame;
    }
    EXPECT_GT(shown, 150);
}

struct KeepCase {
    const char* name;
    int buffers; // the stream's
    bool kept;   // whether the newest frame consumed may stay in its buffer
};

void PrintTo(const KeepCase& c, std::ostream* os) {
    *os << c.name;
}

class KeptBufferTest : public ::testing::TestWithParam<KeepCase> {};

// Catches the newest frame's buffer given back while its holder still reads it (the camera
// writes the next frame over what Save DIB gives), given back without telling the holder first,
// kept where the camera would be left fewer than two buffers, or left out when the stream stops
// or takes its buffers away: after each frame the holder still reads that frame's bytes in place
// until it is told, and the camera always has two free.
TEST_P(KeptBufferTest, NewestFrameStaysUntilANewerOneOrTheStreamGoes) {
    const KeepCase& c = GetParam();
    FakeStream stream(c.buffers);
    NewestBuffer newest(stream);
    const unsigned char* holding = nullptr; // the bytes the holder reads in place
    int told = 0;
    newest.keepConsumed(
        [&](const unsigned char* data) {
            if (data == holding)
                holding = nullptr; // the holder copies here
            ++told;
        },
        1);
    for (unsigned char mark = 1; mark < 40; ++mark) {
        ASSERT_TRUE(stream.fill(mark)) << "the camera has no free buffer at frame " << int(mark);
        newest.takeReady();
        EXPECT_EQ(newest.consume(kYuyv4x2,
                                 [&](const RawFrame& frame) {
                                     holding = frame.data;
                                     return 0;
                                 }),
                  0);
        EXPECT_EQ(newest.keeps() != 0, c.kept);
        EXPECT_EQ(holding != nullptr, c.kept) << "told before the bytes went";
        if (holding) {
            EXPECT_EQ(holding[0], mark);
        }
        EXPECT_GE(static_cast<std::size_t>(c.buffers) - stream.out(), 2u);
        EXPECT_EQ(newest.outstanding(), static_cast<long long>(stream.out()));
        // A failed frame leaves the kept one.
        ASSERT_TRUE(stream.fill(static_cast<unsigned char>(mark + 100)));
        newest.takeReady();
        EXPECT_EQ(newest.consume(kYuyv4x2, [](const RawFrame&) { return -EBADMSG; }), -EBADMSG);
        if (holding) {
            EXPECT_EQ(holding[0], mark);
        }
        EXPECT_GE(static_cast<std::size_t>(c.buffers) - stream.out(), 2u);
    }
    if (c.kept) {
        const int before = told;
        newest.release(); // the stream stops
        EXPECT_EQ(holding, nullptr);
        EXPECT_EQ(told, before + 1);
        EXPECT_EQ(stream.out(), 0u);
        // Kept again, then the stream takes the buffer away: the holder is told, and it is not
        // given back.
        ASSERT_TRUE(stream.fill(7));
        newest.takeReady();
        ASSERT_EQ(newest.consume(kYuyv4x2,
                                 [&](const RawFrame& frame) {
                                     holding = frame.data;
                                     return 0;
                                 }),
                  0);
        for (int i = 0; i < c.buffers; ++i)
            newest.forget(&stream.at(i).pw);
        EXPECT_EQ(holding, nullptr);
        EXPECT_EQ(newest.keeps(), 0u);
        EXPECT_EQ(newest.outstanding(), 0);
    }
}

// Catches a compressed frame's copy left to its holder as though it were kept: the next frame's
// copy goes where it lies, so Save DIB would decode another frame (or freed memory). The holder
// is told as use returns, and no buffer stays out.
TEST(KeptBufferCompressed, CopyIsReleasedAsUseReturns) {
    FakeStream stream(8);
    NewestBuffer newest(stream);
    std::vector<const unsigned char*> told;
    newest.keepConsumed([&](const unsigned char* data) { told.push_back(data); }, 2);
    const VideoFormat mjpeg{V4L2_PIX_FMT_MJPEG, 4, 2, {1, 30}};
    for (unsigned char mark = 1; mark < 4; ++mark) {
        ASSERT_TRUE(stream.fill(mark));
        newest.takeReady();
        const unsigned char* used = nullptr;
        ASSERT_EQ(newest.consume(mjpeg,
                                 [&](const RawFrame& frame) {
                                     used = frame.data;
                                     return 0;
                                 }),
                  0);
        ASSERT_FALSE(told.empty());
        EXPECT_EQ(told.back(), used);
        EXPECT_EQ(newest.keeps(), 0u);
        EXPECT_EQ(stream.out(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, KeptBufferTest,
                         ::testing::Values(KeepCase{"FourBuffers", 4, true},
                                           KeepCase{"EightBuffers", 8, true},
                                           KeepCase{"ThreeBuffers", 3, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches a buffer counted as still held after the stream took it away (its buffers are
// replaced on a new format): giving it back then would hand the stream a buffer it freed.
TEST(PipeWireBuffersTest, BufferTakenAwayIsForgotten) {
    FakeStream stream(2);
    NewestBuffer newest(stream);
    ASSERT_TRUE(stream.fill(7));
    newest.takeReady();
    newest.forget(&stream.at(0).pw);
    newest.forget(&stream.at(1).pw); // not held: nothing happens
    EXPECT_FALSE(newest.holds());
    EXPECT_EQ(newest.outstanding(), 0);
    newest.release(); // must not give it back
}

struct ChunkCase {
    const char* name;
    std::size_t maxSize;
    std::uint32_t offset, size;
    std::int32_t stride;
    bool corrupted;
    bool mapped;
    bool exact;
    VideoFormat format;
    bool shown;
};

// Catches a chunk check that lets a short, misplaced or flagged chunk through to the converter
// (reading past the mapped data, or a torn picture), a frame read from the start of the data
// instead of the chunk's offset, the chunk's stride ignored, and a frame of another mode in a
// larger buffer taken as the new mode's.
TEST(PipeWireBuffersTest, ChunkChecks) {
    const VideoFormat mjpeg{V4L2_PIX_FMT_MJPEG, 640, 480, {}};
    const ChunkCase cases[] = {
        {"whole frame", 16, 0, 16, 0, false, true, false, kYuyv4x2, true},
        {"at an offset", 32, 8, 16, 0, false, true, false, kYuyv4x2, true},
        {"short by a byte", 16, 0, 15, 0, false, true, false, kYuyv4x2, false},
        {"past the mapped data", 16, 4, 16, 0, false, true, false, kYuyv4x2, false},
        {"offset past the data", 16, 17, 0, 0, false, true, false, kYuyv4x2, false},
        {"flagged corrupted", 16, 0, 16, 0, true, true, false, kYuyv4x2, false},
        {"not mapped", 16, 0, 16, 0, false, false, false, kYuyv4x2, false},
        {"padded rows: 12-byte stride", 24, 0, 24, 12, false, true, false, kYuyv4x2, true},
        {"padded rows, chunk too short", 24, 0, 16, 12, false, true, false, kYuyv4x2, false},
        {"larger than the frame", 32, 0, 20, 0, false, true, false, kYuyv4x2, true},
        {"larger than the frame, exact", 32, 0, 20, 0, false, true, true, kYuyv4x2, false},
        {"exact frame, exact", 16, 0, 16, 0, false, true, true, kYuyv4x2, true},
        {"MJPEG of any size, exact", 64, 0, 37, 0, false, true, true, mjpeg, true},
    };
    for (const ChunkCase& c : cases) {
        FakeBuffer buffer(c.maxSize, c.size);
        buffer.chunk.offset = c.offset;
        buffer.chunk.stride = c.stride;
        buffer.chunk.flags = c.corrupted ? SPA_CHUNK_FLAG_CORRUPTED : 0;
        if (!c.mapped)
            buffer.data.data = nullptr;
        const auto frame = capture::FrameInBuffer(buffer.pw, c.format, c.exact);
        EXPECT_EQ(frame.has_value(), c.shown) << c.name;
        if (!frame || !c.shown)
            continue;
        EXPECT_EQ(frame->data, buffer.bytes.data() + c.offset) << c.name;
        EXPECT_EQ(frame->bytesUsed, c.size) << c.name;
        EXPECT_EQ(frame->layout,
                  (capture::FrameLayout{c.format.fourcc, c.format.width, c.format.height,
                                        static_cast<std::uint32_t>(c.stride)}))
            << c.name;
    }
}

// A camera that delivers less than it negotiated, as libcamera does (RGB 640x480 negotiated,
// 636-pixel rows of 1908 bytes delivered), at a small size: 16x8 RGB24 negotiated, 48 bytes a
// row. What the buffer's chunk and crop region say, and the picture read from it.
struct DeliveredCase {
    const char* name;
    std::int32_t stride;
    std::uint32_t size;
    std::optional<capture::CropRegion> crop;
    bool shown;
    std::uint32_t width = 0, height = 0;
    std::size_t offset = 0;
    bool fewerRows = false;
};

// Catches a camera whose every frame is narrower or shorter than negotiated refused as damaged
// (the window then shows nothing and disconnects), a picture read at the negotiated width over
// narrower rows (skewed), a torn chunk or one far too short taken for a smaller picture, and
// a crop region ignored or misplaced.
TEST(PipeWireBuffersTest, PictureAsTheCameraDeliversIt) {
    const VideoFormat rgb{V4L2_PIX_FMT_RGB24, 16, 8, {}};
    const DeliveredCase cases[] = {
        {"as negotiated", 48, 384, {}, true, 16, 8},
        {"narrower rows: 14 pixels in 42 bytes", 42, 336, {}, true, 14, 8},
        {"narrower rows, padded to 44 bytes", 44, 352, {}, true, 14, 8},
        {"fewer rows: 7 whole rows", 48, 336, {}, true, 16, 7, 0, true},
        {"narrower and fewer", 42, 294, {}, true, 14, 7, 0, true},
        {"torn: ends within a row", 42, 330, {}, false},
        {"torn: negotiated rows, ends within one", 48, 380, {}, false},
        {"half the rows: cut short, not rounded", 48, 192, {}, false},
        {"half as wide: another mode's rows", 24, 192, {}, false},
        {"crop region 12x6 at 2,1", 48, 384, capture::CropRegion{2, 1, 12, 6}, true, 12, 6,
         48 + 2 * 3},
        {"crop region past the picture", 48, 384, capture::CropRegion{8, 0, 12, 8}, false},
        {"crop region of the whole picture", 48, 384, capture::CropRegion{0, 0, 16, 8}, true, 16,
         8},
    };
    for (const DeliveredCase& c : cases) {
        FakeBuffer buffer(512, c.size);
        buffer.chunk.stride = c.stride;
        spa_meta_region region = {};
        spa_meta meta = {SPA_META_VideoCrop, sizeof region, &region};
        if (c.crop) {
            region.region.position = {static_cast<std::int32_t>(c.crop->x),
                                      static_cast<std::int32_t>(c.crop->y)};
            region.region.size = {c.crop->width, c.crop->height};
            buffer.buffer.n_metas = 1;
            buffer.buffer.metas = &meta;
        }
        bool fewerRows = false;
        const auto frame = capture::FrameInBuffer(buffer.pw, rgb, false, &fewerRows);
        ASSERT_EQ(frame.has_value(), c.shown) << c.name;
        if (!frame)
            continue;
        EXPECT_EQ(frame->layout, (capture::FrameLayout{rgb.fourcc, c.width, c.height,
                                                       static_cast<std::uint32_t>(c.stride)}))
            << c.name;
        EXPECT_EQ(frame->data, buffer.bytes.data() + c.offset) << c.name;
        EXPECT_EQ(fewerRows, c.fewerRows) << c.name;
    }
}

// A stream of such buffers through NewestBuffer: narrower frames are shown from the first and
// the delivered picture is reported; a frame of fewer rows only once the frames keep coming
// that way (one cut short at a row's end among whole ones stays refused).
TEST(PipeWireBuffersTest, DeliveredPictureIsShownAndReported) {
    const VideoFormat rgb{V4L2_PIX_FMT_RGB24, 16, 8, {}};
    struct OneBuffer : capture::PipeWireBufferQueue {
        FakeBuffer buffer{512, 0};
        bool ready = false, out = false;
        pw_buffer* dequeue() override {
            if (!ready)
                return nullptr;
            ready = false;
            out = true;
            return &buffer.pw;
        }
        void queue(pw_buffer*) override { out = false; }
        void fill(std::int32_t stride, std::uint32_t size) {
            buffer.chunk.stride = stride;
            buffer.chunk.size = size;
            ready = true;
        }
    } stream;
    NewestBuffer newest(stream);
    auto show = [&](std::int32_t stride, std::uint32_t size) {
        stream.fill(stride, size);
        newest.takeReady();
        capture::FrameLayout shown;
        const int rc = newest.consume(rgb, [&](const RawFrame& frame) {
            shown = frame.layout;
            return 0;
        });
        EXPECT_FALSE(stream.out);
        return rc == 0 ? shown : capture::FrameLayout{};
    };
    EXPECT_EQ(show(48, 384).width, 16u);
    EXPECT_FALSE(newest.delivered(rgb).has_value());
    EXPECT_EQ(show(48, 336).height, 0u) << "one frame of 7 rows among frames of 8";
    EXPECT_EQ(show(48, 384).height, 8u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(show(42, 336), (capture::FrameLayout{rgb.fourcc, 14, 8, 42})) << i;
    ASSERT_TRUE(newest.delivered(rgb).has_value());
    EXPECT_EQ(newest.delivered(rgb)->width, 14u);
    EXPECT_FALSE(newest.delivered({V4L2_PIX_FMT_RGB24, 32, 8, {}}).has_value());
    EXPECT_EQ(show(42, 294).height, 0u) << "the first of 7 rows";
    EXPECT_EQ(show(42, 294).height, 7u) << "the second: the camera delivers 7";
    EXPECT_EQ(show(42, 280).height, 0u) << "torn";
}

// One buffer as the daemon fills it from a USB camera's MJPEG stream: a 1920x1080 JPEG of
// colour bars (about 40 KB) at the start of a buffer sized for the raw frame, the camera's
// zero padding after its end marker inside the chunk.
struct MjpegStream : capture::PipeWireBufferQueue {
    static constexpr int kWidth = 1920, kHeight = 1080;
    FakeBuffer buffer{kWidth * kHeight, 0};
    bool out = false;
    int given = 0;
    explicit MjpegStream(std::size_t padding) {
        QImage bars(kWidth, kHeight, QImage::Format_RGB888);
        QPainter painter(&bars);
        const QColor colours[] = {Qt::white,   Qt::yellow, Qt::cyan, Qt::green,
                                  Qt::magenta, Qt::red,    Qt::blue, Qt::black};
        for (int i = 0; i < 8; ++i)
            painter.fillRect(i * kWidth / 8, 0, kWidth / 8, kHeight, colours[i]);
        painter.end();
        const auto jpeg = EncodeMjpeg(bars, 80);
        std::copy(jpeg.begin(), jpeg.end(), buffer.bytes.begin());
        buffer.chunk.size = static_cast<std::uint32_t>(jpeg.size() + padding);
    }
    pw_buffer* dequeue() override {
        if (out)
            return nullptr;
        out = true;
        return &buffer.pw;
    }
    void queue(pw_buffer*) override {
        out = false;
        ++given;
    }
    // The daemon writes the camera's next frame into the buffer's memory.
    void overwrite() { std::fill_n(buffer.bytes.begin() + 600, 20000, 0x5a); }
};

// Catches a compressed frame decoded straight from the stream's memory while the daemon fills
// that buffer again (a slow 1080p decode saw a third of a clean camera's frames torn, "Bad
// message"), and a JPEG refused for the camera's padding after its end marker: the frame is
// copied out, the buffer goes back before the decode, and the copy decodes whole.
TEST(PipeWireBuffersTest, MjpegFrameOutlivesItsBuffer) {
    for (const std::size_t padding : {std::size_t{0}, std::size_t{4096}}) {
        MjpegStream stream(padding);
        NewestBuffer newest(stream);
        ASSERT_EQ(newest.takeReady(), 1);
        const VideoFormat mjpeg{
            V4L2_PIX_FMT_MJPEG, MjpegStream::kWidth, MjpegStream::kHeight, {1, 30}};
        QImage picture(MjpegStream::kWidth, MjpegStream::kHeight, QImage::Format_RGB32);
        const int rc = newest.consume(mjpeg, [&](const RawFrame& frame) {
            EXPECT_EQ(stream.given, 1) << "the buffer is given back before the decode";
            stream.overwrite();
            return capture::DecodeJpeg(frame.data, frame.bytesUsed, picture.bits(),
                                       static_cast<std::size_t>(picture.bytesPerLine()),
                                       MjpegStream::kWidth, MjpegStream::kHeight);
        });
        EXPECT_EQ(rc, 0) << "padding " << padding;
        EXPECT_EQ(newest.outstanding(), 0);
        if (rc == 0) {
            EXPECT_EQ(QColor(picture.pixel(100, 500)), QColor(Qt::white)) << padding;
            const QColor blue(picture.pixel(6 * MjpegStream::kWidth / 8 + 100, 500));
            EXPECT_LT(blue.red() + blue.green(), 16) << padding;
            EXPECT_GT(blue.blue(), 240) << padding;
        }
    }
}

// Catches a buffer dropped by the chunk check reported as "no frame yet": a camera whose every
// buffer is flagged corrupted would freeze the picture with no word, since the window counts
// only frames that fail.
TEST(PipeWireBuffersTest, DroppedBufferCountsAsDamaged) {
    FakeStream stream(2);
    NewestBuffer newest(stream);
    ASSERT_TRUE(stream.fill(7));
    ASSERT_EQ(newest.takeReady(), 1);
    for (int i = 0; i < 2; ++i)
        stream.at(i).chunk.flags = SPA_CHUNK_FLAG_CORRUPTED;
    EXPECT_EQ(newest.consume(kYuyv4x2, [](const RawFrame&) { return 0; }), -EBADMSG);
    EXPECT_EQ(newest.outstanding(), 0);
    EXPECT_EQ(newest.consume(kYuyv4x2, [](const RawFrame&) { return 0; }), -EAGAIN);
}

// The daemon as PipeWire 0.3.65 runs a V4L2 camera (a consumer that kept a buffer saw it
// handed over again, refilled, four frames later): each cycle gives the buffer it handed over
// last back to the camera, whether or not the consumer gave it back, and hands a newer one
// over. The consumer hears of a cycle only when it serves the stream. A daemon that runs
// behind has nothing queued with the camera, so the camera starts the next frame at once in the
// buffer it got back: its first half holds that frame, the rest the old one.
class CyclingDaemon : public capture::PipeWireBufferQueue {
public:
    CyclingDaemon() {
        for (auto& buffer : buffers_)
            buffer = std::make_unique<FakeBuffer>(16, 16);
    }
    void cycle() {
        ++mark_;
        if (last_ >= 0)
            std::fill_n(buffers_[static_cast<std::size_t>(last_)]->bytes.begin(), 8, mark_ + 100);
        last_ = (last_ + 1) % static_cast<int>(buffers_.size());
        FakeBuffer& next = *buffers_[static_cast<std::size_t>(last_)];
        std::fill(next.bytes.begin(), next.bytes.end(), mark_);
        queued_.erase(&next.pw);
        sent_.push_back(&next.pw);
    }
    void serve() {
        ready_.insert(ready_.end(), sent_.begin(), sent_.end());
        sent_.clear();
    }
    pw_buffer* dequeue() override {
        if (ready_.empty())
            return nullptr;
        pw_buffer* buffer = ready_.front();
        ready_.pop_front();
        return buffer;
    }
    void queue(pw_buffer* buffer) override { ++queued_[buffer]; }
    std::size_t bufferCount() const override { return buffers_.size(); }
    // The most times one buffer was given back since it was last handed over.
    int mostQueued() const {
        int most = 0;
        for (const auto& [buffer, times] : queued_)
            most = std::max(most, times);
        return most;
    }

private:
    std::array<std::unique_ptr<FakeBuffer>, 4> buffers_;
    std::map<pw_buffer*, int> queued_;
    std::deque<pw_buffer*> sent_;  // handed over, not yet heard of
    std::deque<pw_buffer*> ready_; // heard of, not yet taken
    unsigned char mark_ = 0;
    int last_ = -1;
};

// Catches a frame read out of a buffer the daemon had already given back to the camera (taken
// at one cycle, read after the next): a torn picture, the new frame's top over the old one's
// rest, painted as a 1080p MJPEG one was with five cameras in the test machine. The frame read
// while a cycle ran is read again from the newer buffer, copied or converted whole.
TEST(PipeWireBuffersTest, AFrameOvertakenWhileItIsReadIsReadAgainFromTheNewerOne) {
    for (const std::uint32_t fourcc : {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_MJPEG}) {
        SCOPED_TRACE(fourcc == V4L2_PIX_FMT_YUYV ? "YUYV" : "MJPEG");
        const VideoFormat format{fourcc, 4, 2, {1, 30}};
        CyclingDaemon daemon;
        NewestBuffer newest(daemon);
        // As the link serves the stream: its process callback takes what came.
        newest.serveWhileReading([&] {
            daemon.serve();
            newest.takeReady();
        });
        daemon.cycle();
        daemon.serve();
        ASSERT_EQ(newest.takeReady(), 1);
        daemon.cycle(); // before the window reads the frame it holds
        bool whole = false;
        int mark = -1;
        const auto read = [&](const RawFrame& frame) {
            whole = std::all_of(frame.data, frame.data + 16,
                                [&](unsigned char b) { return b == frame.data[0]; });
            mark = frame.data[0];
            return 0;
        };
        ASSERT_EQ(newest.consume(format, read), 0);
        EXPECT_TRUE(whole) << "a torn frame";
        EXPECT_EQ(mark, 2) << "the newer frame";
        EXPECT_EQ(newest.overtaken(), 1u);

        // Read with no cycle meanwhile: taken as it is, once.
        daemon.cycle();
        daemon.serve();
        ASSERT_EQ(newest.takeReady(), 1);
        ASSERT_EQ(newest.consume(format, read), 0);
        EXPECT_TRUE(whole);
        EXPECT_EQ(mark, 3);
        EXPECT_EQ(newest.overtaken(), 1u);

        // A daemon that runs a cycle during every read: no frame rather than a torn one.
        newest.serveWhileReading([&] {
            daemon.cycle();
            daemon.serve();
            newest.takeReady();
        });
        daemon.cycle();
        daemon.serve();
        ASSERT_EQ(newest.takeReady(), 1);
        EXPECT_EQ(newest.consume(format, read), -EAGAIN);
        EXPECT_EQ(newest.overtaken(), 4u);
    }
}

// Catches a buffer handed over again while a frame in it was kept (the daemon gave it back to
// the camera at the next cycle; four cycles with no frame read bring it round again) kept twice
// and given back twice: the keeper is told its frame is gone, and the buffer goes back once.
TEST(PipeWireBuffersTest, ABufferHandedOverAgainWhileKeptIsTheNewestFramesAlone) {
    const VideoFormat format{V4L2_PIX_FMT_YUYV, 4, 2, {1, 30}};
    CyclingDaemon daemon;
    NewestBuffer newest(daemon);
    std::vector<const unsigned char*> told;
    newest.keepConsumed([&](const unsigned char* data) { told.push_back(data); }, 2);
    const unsigned char* first = nullptr;
    daemon.cycle();
    daemon.serve();
    ASSERT_EQ(newest.takeReady(), 1);
    ASSERT_EQ(newest.consume(format,
                             [&](const RawFrame& frame) {
                                 first = frame.data;
                                 return 0;
                             }),
              0);
    for (int i = 0; i < 4; ++i)
        daemon.cycle();
    daemon.serve();
    ASSERT_EQ(newest.takeReady(), 4);
    EXPECT_EQ(told, std::vector<const unsigned char*>{first}) << "the kept frame is gone";
    int mark = -1;
    ASSERT_EQ(newest.consume(format,
                             [&](const RawFrame& frame) {
                                 mark = frame.data[0];
                                 return 0;
                             }),
              0);
    EXPECT_EQ(mark, 5);
    newest.release();
    EXPECT_EQ(daemon.mostQueued(), 1) << "a buffer given back twice";
}

capture::PipeWireConnection::Global link(std::uint32_t from, std::uint32_t to) {
    capture::PipeWireConnection::Global global;
    global.type = PW_TYPE_INTERFACE_Link;
    global.props[PW_KEY_LINK_OUTPUT_NODE] = std::to_string(from);
    global.props[PW_KEY_LINK_INPUT_NODE] = std::to_string(to);
    return global;
}

capture::PipeWireConnection::Global node() {
    capture::PipeWireConnection::Global global;
    global.type = PW_TYPE_INTERFACE_Node;
    return global;
}

struct LinkCase {
    const char* name;
    capture::RegistryGlobals globals;
    int rc;
    std::uint32_t other;
    bool othersLinked;
};

// Our stream is node 50, the camera node 40, another camera node 41, another program node 60.
// Catches the link's output node not checked against the camera (another camera is shown when
// the chosen one vanished between listing and linking and PipeWire linked the default one), a
// stream with no link taken as linked, and another program's links counted as ours or missed.
TEST(PipeWireLinksTest, StreamLinkedToTheCamera) {
    const LinkCase cases[] = {
        {"linked to the camera", {{40, node()}, {70, link(40, 50)}}, 0, 0, false},
        {"linked to another camera", {{40, node()}, {70, link(41, 50)}}, -ENODEV, 41, false},
        {"one link right, one wrong", {{70, link(40, 50)}, {71, link(41, 50)}}, -ENODEV, 41, false},
        {"no link listed", {{40, node()}, {50, node()}}, -ENODEV, 0, false},
        {"another program's link only", {{71, link(40, 60)}}, -ENODEV, 0, true},
        {"ours and another program's", {{70, link(40, 50)}, {71, link(40, 60)}}, 0, 0, true},
        {"another program on another camera",
         {{70, link(40, 50)}, {71, link(41, 60)}},
         0,
         0,
         false},
    };
    for (const LinkCase& c : cases) {
        std::uint32_t other = 0;
        EXPECT_EQ(capture::CheckStreamLinks(c.globals, 50, 40, &other), c.rc) << c.name;
        EXPECT_EQ(other, c.other) << c.name;
        EXPECT_EQ(capture::OthersLinked(c.globals, 50, 40), c.othersLinked) << c.name;
    }
}

} // namespace
