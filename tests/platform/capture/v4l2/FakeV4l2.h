// A V4L2 device made of test code behind the driver's call table: nodes, formats, buffers.
// SPDX-License-Identifier: MIT
#pragma once

#include "platform/capture/frames/FrameConverter.h"
#include "platform/capture/v4l2/V4l2Io.h"
#include "tests/common/MjpegFixture.h"

#include <QImage>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <linux/videodev2.h>
#include <map>
#include <optional>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace capture::testing {

enum class NodeKind {
    Capture,     // a camera's video-capture node
    Metadata,    // a webcam's metadata node: the camera's capabilities, but not its device_caps
    Busy,        // held by another program: open fails with EBUSY
    NotV4l2,     // opens, but answers no V4L2 ioctl
    Denied,      // open fails with EACCES
    NoStreaming, // a capture node that offers only read()
};

struct FakeFormat {
    std::uint32_t fourcc;
    std::uint32_t flags = 0; // V4L2_FMT_FLAG_EMULATED: one libv4l2 would add by converting
};

// Every frame size is 64x48 at 30 fps. The device streams the format it was set to when it
// lists it (RGB24, YUYV or MJPEG frames); asked for RGB24 that it does not list, a camera
// that sends YUYV or MJPEG answers as libv4l2 does for it: the camera streams its own format
// and DQBUF hands over RGB24 converted from it (the kernel's G_FMT still tells the camera's).
// Any other format asked for is adjusted to the first one listed, as drivers do.
class FakeV4l2 final : public V4l2Io {
public:
    static constexpr std::uint32_t kWidth = 64, kHeight = 48, kBuffers = 4;

    std::map<std::string, NodeKind> nodes;
    std::vector<FakeFormat> formats = {{V4L2_PIX_FMT_RGB24}};
    int qbufFailures = 0;             // the next this many QBUFs fail with EINVAL
    std::uint32_t buffers = kBuffers; // what REQBUFS grants
    int setFormatError = 0;           // errno of every S_FMT (EBUSY: another program streams)
    // Frame sizes and intervals as ranges (stepwise sizes, continuous intervals) instead of
    // the one discrete 64x48 at 30 fps.
    bool ranges = false;
    bool listsSizes = true; // false: VIDIOC_ENUM_FRAMESIZES answers EINVAL at once
    bool flagNext = false;  // the next frame delivered is flagged V4L2_BUF_FLAG_ERROR
    std::optional<std::uint32_t> nextBytesUsed; // reported for the next frame instead of its own
    std::optional<std::uint32_t> bufferLength;  // a buffer's length instead of a whole frame's
    unsigned long interruptOnce = 0;            // the next ioctl of this request fails with EINTR
    std::vector<std::string> opened;            // paths opened successfully, in order

    // What the camera streams, and what DQBUF hands over (RGB24 when libv4l2 converts).
    std::uint32_t cameraFourcc() {
        Device* device = connected();
        return device ? device->fourcc : 0;
    }
    std::uint32_t deliveredFourcc() {
        Device* device = connected();
        return device ? (device->emulated ? V4L2_PIX_FMT_RGB24 : device->fourcc) : 0;
    }

    // A frame of the picture (kWidth x kHeight) as the camera sends it: RGB24 bytes, YUYV
    // (BT.601, limited range) or an MJPEG frame; RGB24 when libv4l2 converts it for us.
    bool deliver(const QImage& picture) {
        Device* device = streaming();
        if (!device)
            return false;
        const QImage rgb = picture.convertToFormat(QImage::Format_RGB888);
        std::vector<unsigned char> bytes;
        const std::uint32_t fourcc = device->emulated ? V4L2_PIX_FMT_RGB24 : device->fourcc;
        if (fourcc == V4L2_PIX_FMT_MJPEG) {
            bytes = EncodeMjpeg(rgb, 90);
        } else {
            for (int y = 0; y < rgb.height(); ++y) {
                const uchar* row = rgb.constScanLine(y);
                if (fourcc == V4L2_PIX_FMT_RGB24) {
                    bytes.insert(bytes.end(), row, row + 3 * rgb.width());
                    continue;
                }
                for (int x = 0; x < rgb.width(); x += 2) { // YUYV
                    const uchar* p = row + 3 * x;
                    bytes.insert(bytes.end(), {luma(p), chroma(p, -38, -74, 112), luma(p + 3),
                                               chroma(p, 112, -94, -18)});
                }
            }
        }
        return put(*device, bytes);
    }

    ~FakeV4l2() override {
        for (auto& [fd, state] : open_)
            ::close(fd);
    }

    // A frame of one grey value (value, value, value), so a picture tells which frame it
    // came from; false when no buffer is queued.
    bool deliver(unsigned char value) {
        QImage grey(kWidth, kHeight, QImage::Format_RGB888);
        grey.fill(QColor(value, value, value));
        return deliver(grey);
    }
    std::size_t queuedBuffers() {
        Device* device = streaming();
        return device ? device->queued.size() : 0;
    }

    int open(const char* path, int) override {
        const auto it = nodes.find(path);
        if (it == nodes.end())
            return fail(ENOENT);
        if (it->second == NodeKind::Busy)
            return fail(EBUSY);
        if (it->second == NodeKind::Denied)
            return fail(EACCES);
        // A semaphore eventfd: readable while frames are ready, one read per dequeued frame.
        const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC | EFD_SEMAPHORE);
        Device& device = open_[fd];
        device.fd = fd;
        device.path = path;
        device.kind = it->second;
        opened.push_back(path);
        return fd;
    }
    int close(int fd) override {
        open_.erase(fd);
        return ::close(fd);
    }
    int fdOpen(int fd, int) override { return fd; }
    void* mmap(std::size_t length, int fd, off_t offset) override {
        Device& device = open_.at(fd);
        const auto index = static_cast<std::size_t>(offset) / kPage;
        if (index >= device.buffers.size() || length > device.buffers[index].length) {
            errno = EINVAL;
            return reinterpret_cast<void*>(-1);
        }
        return device.buffers[index].bytes.data();
    }
    int munmap(void*, std::size_t) override { return 0; }
    std::unique_ptr<FrameConverter> createConverter(int) override {
        return FrameConverter::createStandalone();
    }
    int kernelIoctl(int fd, unsigned long request, void* arg) override {
        return answer(fd, request, arg, true);
    }
    int ioctl(int fd, unsigned long request, void* arg) override {
        return answer(fd, request, arg, false);
    }

private:
    // kernel: the driver's own answer; else libv4l2's, which converts where it would.
    int answer(int fd, unsigned long request, void* arg, bool kernel) {
        const auto it = open_.find(fd);
        if (it == open_.end())
            return fail(EBADF);
        if (interruptOnce && request == interruptOnce) {
            interruptOnce = 0;
            return fail(EINTR);
        }
        Device& device = it->second;
        if (device.kind == NodeKind::NotV4l2)
            return fail(ENOTTY);
        switch (request) {
        case VIDIOC_QUERYCAP: {
            auto* caps = static_cast<v4l2_capability*>(arg);
            *caps = {};
            std::memcpy(caps->driver, "fake", sizeof "fake");
            caps->capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE |
                                 V4L2_CAP_STREAMING | V4L2_CAP_DEVICE_CAPS;
            caps->device_caps = device.kind == NodeKind::Metadata
                                    ? V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING
                                    : V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
            if (device.kind == NodeKind::NoStreaming)
                caps->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_READWRITE;
            return 0;
        }
        case VIDIOC_ENUM_FMT: {
            auto* desc = static_cast<v4l2_fmtdesc*>(arg);
            if (desc->index >= formats.size())
                return fail(EINVAL);
            desc->pixelformat = formats[desc->index].fourcc;
            desc->flags = formats[desc->index].flags;
            std::snprintf(reinterpret_cast<char*>(desc->description), sizeof desc->description,
                          "format %u", desc->index);
            return 0;
        }
        case VIDIOC_ENUM_FRAMESIZES: {
            auto* size = static_cast<v4l2_frmsizeenum*>(arg);
            if (size->index > 0 || !listsSizes)
                return fail(EINVAL);
            if (ranges) {
                size->type = V4L2_FRMSIZE_TYPE_STEPWISE;
                size->stepwise = {kWidth, 640, 32, kHeight, 480, 24};
                return 0;
            }
            size->type = V4L2_FRMSIZE_TYPE_DISCRETE;
            size->discrete = {kWidth, kHeight};
            return 0;
        }
        case VIDIOC_ENUM_FRAMEINTERVALS: {
            auto* interval = static_cast<v4l2_frmivalenum*>(arg);
            if (interval->index > 0)
                return fail(EINVAL);
            if (ranges) {
                interval->type = V4L2_FRMIVAL_TYPE_CONTINUOUS;
                interval->stepwise = {{1, 30}, {1, 1}, {1, 1}}; // min, max, step
                return 0;
            }
            interval->type = V4L2_FRMIVAL_TYPE_DISCRETE;
            interval->discrete = {1, 30};
            return 0;
        }
        case VIDIOC_S_FMT:
        case VIDIOC_G_FMT: {
            auto& pix = static_cast<v4l2_format*>(arg)->fmt.pix;
            if (request == VIDIOC_S_FMT && setFormatError)
                return fail(setFormatError);
            if (request == VIDIOC_S_FMT)
                setFormat(device, pix.pixelformat, kernel);
            pix = {};
            pix.width = kWidth;
            pix.height = kHeight;
            pix.pixelformat = device.emulated && !kernel ? V4L2_PIX_FMT_RGB24 : device.fourcc;
            pix.bytesperline = pix.pixelformat == V4L2_PIX_FMT_RGB24  ? kWidth * 3
                               : pix.pixelformat == V4L2_PIX_FMT_YUYV ? kWidth * 2
                                                                      : 0;
            pix.sizeimage = pix.bytesperline ? pix.bytesperline * kHeight : kWidth * kHeight * 3;
            pix.field = V4L2_FIELD_NONE;
            return 0;
        }
        case VIDIOC_G_PARM:
        case VIDIOC_S_PARM: {
            auto& timeperframe = static_cast<v4l2_streamparm*>(arg)->parm.capture.timeperframe;
            if (request == VIDIOC_S_PARM)
                device.interval = timeperframe;
            timeperframe = device.interval;
            return 0;
        }
        case VIDIOC_REQBUFS: {
            auto* request = static_cast<v4l2_requestbuffers*>(arg);
            device.buffers.clear();
            device.queued.clear();
            device.done.clear();
            if (request->count > 0) {
                request->count = buffers;
                // Each buffer's memory runs on past its length, so that a frame a driver
                // reports longer than its buffer is readable there (and tells when it is read).
                device.buffers.assign(buffers, {std::vector<unsigned char>(kPage),
                                                bufferLength.value_or(kWidth * 3 * kHeight), 0});
            }
            return 0;
        }
        case VIDIOC_QUERYBUF: {
            auto* buffer = static_cast<v4l2_buffer*>(arg);
            if (buffer->index >= device.buffers.size())
                return fail(EINVAL);
            buffer->length = device.buffers[buffer->index].length;
            buffer->m.offset = buffer->index * kPage;
            return 0;
        }
        case VIDIOC_QBUF: {
            auto* buffer = static_cast<v4l2_buffer*>(arg);
            if (qbufFailures > 0) {
                --qbufFailures;
                return fail(EINVAL);
            }
            if (buffer->index >= device.buffers.size())
                return fail(EINVAL);
            device.queued.push_back(buffer->index);
            return 0;
        }
        case VIDIOC_DQBUF: {
            if (device.done.empty())
                return fail(EAGAIN);
            auto* buffer = static_cast<v4l2_buffer*>(arg);
            buffer->index = device.done.front();
            buffer->bytesused = device.buffers[buffer->index].bytesUsed;
            buffer->flags = device.buffers[buffer->index].flags;
            device.done.pop_front();
            std::uint64_t count = 0;
            [[maybe_unused]] ssize_t n = ::read(fd, &count, sizeof count);
            return 0;
        }
        case VIDIOC_STREAMON:
            device.streaming = true;
            return 0;
        case VIDIOC_STREAMOFF: {
            device.streaming = false;
            device.queued.clear();
            device.done.clear();
            std::uint64_t count = 0;
            while (::read(fd, &count, sizeof count) > 0) {
            }
            return 0;
        }
        default:
            return fail(ENOTTY);
        }
    }

    static constexpr std::uint32_t kPage = 4096 * 16; // more than one buffer's bytes

    struct Buffer {
        std::vector<unsigned char> bytes; // kPage of them
        std::uint32_t length = 0;         // what QUERYBUF reports
        std::uint32_t bytesUsed = 0;
        std::uint32_t flags = 0;
    };

    struct Device {
        int fd = -1;
        std::string path;
        NodeKind kind = NodeKind::Capture;
        std::uint32_t fourcc = V4L2_PIX_FMT_RGB24; // what the camera streams
        bool emulated = false;        // libv4l2 converts the camera's frames to RGB24 in DQBUF
        v4l2_fract interval = {1, 5}; // a camera left at a slow rate by its last user
        std::vector<Buffer> buffers;
        std::deque<std::uint32_t> queued;
        std::deque<std::uint32_t> done;
        bool streaming = false;
    };

    static int fail(int error) {
        errno = error;
        return -1;
    }
    Device* streaming() {
        for (auto& [fd, device] : open_) {
            if (device.streaming)
                return &device;
        }
        return nullptr;
    }
    Device* connected() {
        for (auto& [fd, device] : open_) {
            if (device.kind == NodeKind::Capture)
                return &device;
        }
        return nullptr;
    }
    bool lists(std::uint32_t fourcc) const {
        return std::any_of(formats.begin(), formats.end(), [&](const FakeFormat& f) {
            return f.fourcc == fourcc && !(f.flags & V4L2_FMT_FLAG_EMULATED);
        });
    }
    void setFormat(Device& device, std::uint32_t wanted, bool kernel) {
        device.emulated = false;
        if (lists(wanted)) {
            device.fourcc = wanted;
            return;
        }
        for (const std::uint32_t source : {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_MJPEG}) {
            if (!kernel && wanted == V4L2_PIX_FMT_RGB24 && lists(source)) {
                device.fourcc = source;
                device.emulated = true;
                return;
            }
        }
        for (const FakeFormat& f : formats) {
            if (!(f.flags & V4L2_FMT_FLAG_EMULATED)) {
                device.fourcc = f.fourcc;
                return;
            }
        }
    }
    // Fills the oldest queued buffer with bytes and makes it ready.
    bool put(Device& device, const std::vector<unsigned char>& bytes) {
        if (device.queued.empty() || bytes.size() > kPage)
            return false;
        const std::uint32_t index = device.queued.front();
        device.queued.pop_front();
        Buffer& buffer = device.buffers[index];
        std::copy(bytes.begin(), bytes.end(), buffer.bytes.begin());
        buffer.bytesUsed = nextBytesUsed.value_or(static_cast<std::uint32_t>(bytes.size()));
        buffer.flags = flagNext ? V4L2_BUF_FLAG_ERROR : 0;
        nextBytesUsed.reset();
        flagNext = false;
        device.done.push_back(index);
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(device.fd, &one, sizeof one);
        return true;
    }
    static unsigned char luma(const uchar* p) {
        return static_cast<unsigned char>(16 + (66 * p[0] + 129 * p[1] + 25 * p[2] + 128) / 256);
    }
    static unsigned char chroma(const uchar* p, int r, int g, int b) {
        return static_cast<unsigned char>(
            std::clamp(128 + (r * p[0] + g * p[1] + b * p[2] + 128) / 256, 0, 255));
    }

    std::map<int, Device> open_;
};

} // namespace capture::testing
