// A V4L2 device made of test code behind the driver's call table: nodes, formats, buffers.
// SPDX-License-Identifier: MIT
#pragma once

#include "platform/capture/FrameConverter.h"
#include "platform/capture/V4l2Io.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <linux/videodev2.h>
#include <map>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace capture::testing {

// Answers device calls from memory, so capture code can run without a camera. A test lists paths
// and their kinds, and each successful open creates a record in open_, keyed by a real eventfd
// that the caller can poll. After REQBUFS allocates buffers, QUERYBUF and mmap expose them, and
// QBUF and STREAMON make them available, deliver() plays the hardware: it fills the oldest queued
// buffer, moves it to the done list and raises the eventfd, and DQBUF undoes that last step. The
// done list and the eventfd's count must change together, or a poll would report frames that are
// not there.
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

// Every frame size is 64x48 at 30 fps. Frames are delivered as RGB24 whatever was asked for,
// filled with one byte value, so a picture tells which frame it came from.
class FakeV4l2 final : public V4l2Io {
public:
    static constexpr std::uint32_t kWidth = 64, kHeight = 48, kBuffers = 4;

    // Looked up at open, where a path not listed fails with ENOENT. The kind is copied into the
    // open device, so a later change here affects only later opens.
    std::map<std::string, NodeKind> nodes;
    std::vector<FakeFormat> formats = {{V4L2_PIX_FMT_RGB24}};
    int qbufFailures = 0;   // the next this many QBUFs fail with EINVAL
    int setFormatError = 0; // errno of every S_FMT (EBUSY: another program streams)
    // Frame sizes and intervals as ranges (stepwise sizes, continuous intervals) instead of
    // the one discrete 64x48 at 30 fps.
    bool ranges = false;
    std::vector<std::string> opened; // paths opened successfully, in order

    ~FakeV4l2() override {
        for (auto& [fd, state] : open_)
            ::close(fd);
    }

    // Fills the oldest queued buffer with value and makes it ready; false when none is queued.
    bool deliver(unsigned char value) {
        // Needs a device after STREAMON; buffers queued before that wait in the queue and are not
        // filled.
        Device* device = streaming();
        if (!device || device->queued.empty())
            return false;
        const std::uint32_t index = device->queued.front();
        device->queued.pop_front();
        std::memset(device->buffers[index].data(), value, device->buffers[index].size());
        device->done.push_back(index);
        // Adds one to the eventfd's count, which makes the descriptor readable. Two deliveries
        // leave a count of 2, so it stays readable until both frames are dequeued.
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(device->fd, &one, sizeof one);
        return true;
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
        // The record lives in a map, so references and pointers to it stay valid while other
        // devices are opened or closed.
        Device& device = open_[fd];
        device.fd = fd;
        device.path = path;
        device.kind = it->second;
        opened.push_back(path);
        return fd;
    }
    int close(int fd) override {
        // Erasing the record frees its buffers, so pointers handed out by mmap end here even
        // though munmap does nothing.
        open_.erase(fd);
        return ::close(fd);
    }
    // Hands back the same descriptor, so later calls through it still find their record in open_.
    int fdOpen(int fd, int) override { return fd; }
    // Returns the buffer's own memory rather than a mapping: what deliver() writes is seen at
    // once, and the pointer holds until REQBUFS or close. The offset is the one QUERYBUF gave, so
    // 131072 / 65536 selects buffer 2.
    void* mmap(std::size_t length, int fd, off_t offset) override {
        Device& device = open_.at(fd);
        const auto index = static_cast<std::size_t>(offset) / kPage;
        if (index >= device.buffers.size() || length > device.buffers[index].size()) {
            errno = EINVAL;
            // This is the value of MAP_FAILED; mmap reports failure with it, not with null.
            return reinterpret_cast<void*>(-1);
        }
        return device.buffers[index].data();
    }
    int munmap(void*, std::size_t) override { return 0; }
    std::unique_ptr<FrameConverter> createConverter(int) override {
        return FrameConverter::createStandalone();
    }
    int kernelIoctl(int fd, unsigned long request, void* arg) override {
        return ioctl(fd, request, arg);
    }

    int ioctl(int fd, unsigned long request, void* arg) override {
        const auto it = open_.find(fd);
        if (it == open_.end())
            return fail(EBADF);
        Device& device = it->second;
        if (device.kind == NodeKind::NotV4l2)
            return fail(ENOTTY);
        switch (request) {
        case VIDIOC_QUERYCAP: {
            auto* caps = static_cast<v4l2_capability*>(arg);
            *caps = {};
            std::memcpy(caps->driver, "fake", sizeof "fake");
            // As in V4L2, capabilities describes the whole device and device_caps the opened node.
            // Both capture and streaming are claimed here for every kind, so only a caller that
            // reads device_caps can tell a metadata or read-only node from a usable one.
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
            // EINVAL past the last entry is how V4L2 ends an enumeration; with one format, index 0
            // succeeds and index 1 stops the caller's loop.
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
            if (size->index > 0)
                return fail(EINVAL);
            if (ranges) {
                size->type = V4L2_FRMSIZE_TYPE_STEPWISE;
                // Minimum, maximum and step: widths 64 to 640 by 32, heights 48 to 480 by 24.
                // S_FMT still settles on 64x48 whatever size is asked for.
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
                // Intervals are seconds per frame, so the minimum of 1/30 is the fastest rate and
                // the maximum of 1/1 the slowest.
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
            // The requested format must be saved before pix is cleared below, since the request
            // and the answer share the same struct.
            if (request == VIDIOC_S_FMT)
                device.fourcc = pix.pixelformat;
            pix = {};
            pix.width = kWidth;
            pix.height = kHeight;
            // S_FMT echoes the requested format, while G_FMT reports RGB24 without touching the
            // stored one. The sizes are those of RGB24 either way: 64 * 3 = 192 bytes a row, 192 *
            // 48 = 9216 a frame.
            pix.pixelformat = request == VIDIOC_G_FMT ? V4L2_PIX_FMT_RGB24 : device.fourcc;
            pix.bytesperline = kWidth * 3;
            pix.sizeimage = kWidth * 3 * kHeight;
            pix.field = V4L2_FIELD_NONE;
            return 0;
        }
        case VIDIOC_G_PARM:
        case VIDIOC_S_PARM: {
            auto& timeperframe = static_cast<v4l2_streamparm*>(arg)->parm.capture.timeperframe;
            // Any interval is accepted and reported back unchanged; before the first S_PARM,
            // G_PARM gives the initial 1/5, which is 5 frames a second.
            if (request == VIDIOC_S_PARM)
                device.interval = timeperframe;
            timeperframe = device.interval;
            return 0;
        }
        case VIDIOC_REQBUFS: {
            auto* request = static_cast<v4l2_requestbuffers*>(arg);
            // Old buffers go first, along with the indices that refer to them. A count of 0
            // therefore just frees, and any other count is answered with 4, as a driver may grant
            // a different number than asked.
            device.buffers.clear();
            device.queued.clear();
            device.done.clear();
            if (request->count > 0) {
                request->count = kBuffers;
                device.buffers.assign(kBuffers, std::vector<unsigned char>(kWidth * 3 * kHeight));
            }
            return 0;
        }
        case VIDIOC_QUERYBUF: {
            auto* buffer = static_cast<v4l2_buffer*>(arg);
            if (buffer->index >= device.buffers.size())
                return fail(EINVAL);
            buffer->length = static_cast<std::uint32_t>(device.buffers[buffer->index].size());
            // The offset is only a token for mmap: buffer 3 gets 3 * 65536 = 196608.
            buffer->m.offset = buffer->index * kPage;
            return 0;
        }
        case VIDIOC_QBUF: {
            auto* buffer = static_cast<v4l2_buffer*>(arg);
            // Counts down before the index is checked, so with a value of 2 the first two calls
            // fail whatever they pass and the third is judged normally.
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
            // Never blocks: with no frame ready the caller gets EAGAIN, as from a descriptor
            // opened with O_NONBLOCK.
            if (device.done.empty())
                return fail(EAGAIN);
            auto* buffer = static_cast<v4l2_buffer*>(arg);
            buffer->index = device.done.front();
            buffer->bytesused = static_cast<std::uint32_t>(device.buffers[buffer->index].size());
            buffer->flags = 0;
            device.done.pop_front();
            std::uint64_t count = 0;
            // In semaphore mode a read takes exactly one off the count, matching the one index
            // popped above; a plain eventfd would drop to zero and hide the remaining frames from
            // a poll.
            [[maybe_unused]] ssize_t n = ::read(fd, &count, sizeof count);
            return 0;
        }
        case VIDIOC_STREAMON:
            device.streaming = true;
            return 0;
        case VIDIOC_STREAMOFF: {
            device.streaming = false;
            // Stopping takes back every buffer, queued or done, so the caller must queue them
            // again before the next STREAMON can deliver.
            device.queued.clear();
            device.done.clear();
            std::uint64_t count = 0;
            // Drains the count one by one until it is zero. The loop ends because the descriptor
            // is non-blocking: the read then fails with EAGAIN instead of waiting.
            while (::read(fd, &count, sizeof count) > 0) {
            }
            return 0;
        }
        default:
            return fail(ENOTTY);
        }
    }

private:
    static constexpr std::uint32_t kPage = 4096 * 16; // more than one buffer's bytes

    struct Device {
        int fd = -1;
        std::string path;
        NodeKind kind = NodeKind::Capture;
        std::uint32_t fourcc = V4L2_PIX_FMT_RGB24;
        v4l2_fract interval = {1, 5}; // a camera left at a slow rate by its last user
        std::vector<std::vector<unsigned char>> buffers;
        // Indices into buffers, oldest first. QBUF appends here, deliver() moves the front to
        // done, and DQBUF takes it from there.
        std::deque<std::uint32_t> queued;
        std::deque<std::uint32_t> done;
        bool streaming = false;
    };

    // Sets errno and returns -1, the way system calls report failure, so a case can return it
    // directly.
    static int fail(int error) {
        errno = error;
        return -1;
    }
    // The first streaming device in descriptor order, or null when none streams; a test with two
    // streams would reach only the one with the lower descriptor.
    Device* streaming() {
        for (auto& [fd, device] : open_) {
            if (device.streaming)
                return &device;
        }
        return nullptr;
    }

    std::map<int, Device> open_;
};

} // namespace capture::testing
