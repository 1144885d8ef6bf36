// The capture driver over a V4L2 video-capture node, reached through libv4l2.
// SPDX-License-Identifier: MIT
#include "platform/capture/v4l2/V4l2Driver.h"

#include "platform/capture/driver/FormatText.h"
#include "platform/capture/frames/FrameConverter.h"
#include "platform/capture/v4l2/V4l2Controls.h"
#include "platform/capture/v4l2/V4l2Handles.h"
#include "platform/capture/v4l2/V4l2Io.h"

#include <QImage>
#include <algorithm>
#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <optional>
#include <poll.h>

namespace capture {

namespace {

// Owns the buffers of one streaming session: mapped on start, unmapped and released (so
// that the format may change afterwards) when destroyed, whatever failed on the way.
class Stream {
public:
    Stream(int fd, std::uint32_t buffers) : fd_(fd), wanted_(buffers) {}
    ~Stream() {
        if (on_) {
            v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            V4l2Ioctl(fd_, VIDIOC_STREAMOFF, &type);
        }
        buffers_.clear();
        if (requested_) {
            v4l2_requestbuffers request = {};
            request.count = 0;
            request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            request.memory = V4L2_MEMORY_MMAP;
            V4l2Ioctl(fd_, VIDIOC_REQBUFS, &request);
        }
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Maps the buffers, queues them and starts the stream; a failure is logged with the step
    // that failed (the caller decides what it means).
    int start() {
        const char* step = "VIDIOC_REQBUFS";
        const int rc = startSteps(step);
        if (rc)
            qCWarning(lcV4l2, "the stream on fd %d did not start: %s failed: %s", fd_, step,
                      qUtf8Printable(ErrnoText(-rc)));
        return rc;
    }

    int startSteps(const char*& step) {
        v4l2_requestbuffers request = {};
        request.count = wanted_;
        request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        request.memory = V4L2_MEMORY_MMAP;
        if (int rc = V4l2Ioctl(fd_, VIDIOC_REQBUFS, &request))
            return rc;
        requested_ = true;
        if (request.count < 2) {
            step = "VIDIOC_REQBUFS (fewer than 2 buffers)";
            return -ENOMEM;
        }
        for (std::uint32_t i = 0; i < request.count; ++i) {
            v4l2_buffer buffer = {};
            buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buffer.memory = V4L2_MEMORY_MMAP;
            buffer.index = i;
            step = "VIDIOC_QUERYBUF";
            if (int rc = V4l2Ioctl(fd_, VIDIOC_QUERYBUF, &buffer))
                return rc;
            step = "mmap";
            errno = 0;
            auto mapped = MappedBuffer::map(fd_, buffer.length, buffer.m.offset);
            if (!mapped)
                return errno ? -errno : -ENOMEM;
            buffers_.push_back(std::move(*mapped));
        }
        step = "VIDIOC_QBUF";
        for (std::uint32_t i = 0; i < request.count; ++i) {
            if (int rc = giveBack(i))
                return rc;
        }
        // One refused buffer is taken again with the first frame; none accepted is an error.
        if (int rc = retryUnqueued())
            return rc;
        step = "VIDIOC_STREAMON";
        v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (int rc = V4l2Ioctl(fd_, VIDIOC_STREAMON, &type))
            return rc;
        on_ = true;
        return 0;
    }

    int queue(std::uint32_t index) {
        v4l2_buffer buffer = {};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        buffer.index = index;
        return V4l2Ioctl(fd_, VIDIOC_QBUF, &buffer);
    }

    // Gives a buffer back to the device once its frame was read. A QBUF that fails for any
    // reason but loss (a driver may refuse one now and take it the next time) leaves the
    // buffer aside for the next frame to retry; the other buffers keep the stream going.
    // Returns 0, or the error when the device is gone.
    int giveBack(std::uint32_t index) {
        const int rc = queue(index);
        if (rc == 0 || IsDeviceLost(rc))
            return rc;
        unqueued_.push_back(index);
        return 0;
    }

    // Dequeues every frame that is ready and keeps only the newest: a slow paint never lets
    // a queue of old frames build up. Returns 0 with *index/*bytes set, -EBADMSG when only
    // frames the driver flagged as damaged were ready (they count toward a stream that keeps
    // failing, as frames that cannot be read do), -EAGAIN when none was, or the error.
    int dequeueLatest(std::uint32_t* index, std::uint32_t* bytes) {
        if (int rc = retryUnqueued())
            return rc;
        std::optional<std::uint32_t> latest;
        std::uint32_t latestBytes = 0;
        bool damaged = false;
        // The caller was told the descriptor is readable, so the first DQBUF is tried at once;
        // further ones only while poll says another frame is ready, because libv4l2 prints a
        // message on stderr for every DQBUF that ends in EAGAIN.
        for (bool first = true;; first = false) {
            if (!first && !frameReady())
                break;
            v4l2_buffer buffer = {};
            buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buffer.memory = V4L2_MEMORY_MMAP;
            const int rc = V4l2Ioctl(fd_, VIDIOC_DQBUF, &buffer);
            if (rc == -EAGAIN)
                break;
            if (rc) {
                if (latest)
                    giveBack(*latest);
                return rc;
            }
            if (buffer.index >= buffers_.size()) {
                if (latest)
                    giveBack(*latest);
                return -EINVAL;
            }
            // A frame the driver flagged as damaged goes straight back to it.
            if (buffer.flags & V4L2_BUF_FLAG_ERROR) {
                if (int requeued = giveBack(buffer.index))
                    return requeued;
                damaged = true;
                continue;
            }
            if (latest) {
                if (int requeued = giveBack(*latest))
                    return requeued;
            }
            latest = buffer.index;
            latestBytes = buffer.bytesused
                              ? buffer.bytesused
                              : static_cast<std::uint32_t>(buffers_[buffer.index].length());
        }
        if (!latest)
            return damaged ? -EBADMSG : -EAGAIN;
        *index = *latest;
        *bytes = std::min<std::uint32_t>(latestBytes,
                                         static_cast<std::uint32_t>(buffers_[*latest].length()));
        return 0;
    }

    const MappedBuffer& buffer(std::uint32_t index) const { return buffers_[index]; }
    // Whether one more buffer may be held back where `held` are: while the next frame is read
    // the held ones and the one being read are all out, and the camera must still have two.
    bool canHoldAnother(std::size_t held) const {
        return buffers_.size() >= unqueued_.size() + held + 1 + 1 + 2;
    }

private:
    // Queues again the buffers a failed QBUF left aside. 0 while at least one buffer is with
    // the device (frames can come); the error when none is, or the device is gone.
    int retryUnqueued() {
        int last = 0;
        for (auto it = unqueued_.begin(); it != unqueued_.end();) {
            last = queue(*it);
            if (IsDeviceLost(last))
                return last;
            it = last == 0 ? unqueued_.erase(it) : it + 1;
        }
        return unqueued_.size() < buffers_.size() ? 0 : last;
    }

    bool frameReady() const {
        pollfd ready = {};
        ready.fd = fd_;
        ready.events = POLLIN;
        int n;
        do
            n = ::poll(&ready, 1, 0);
        while (n < 0 && errno == EINTR);
        // POLLERR/POLLHUP count as ready too: the DQBUF that follows reports the error.
        return n > 0;
    }

    int fd_;
    std::uint32_t wanted_;
    bool requested_ = false;
    bool on_ = false;
    std::vector<MappedBuffer> buffers_;
    std::vector<std::uint32_t> unqueued_; // dequeued, and refused by QBUF since
};

class V4l2Driver final : public CaptureDriver {
public:
    explicit V4l2Driver(UniqueFd fd) : fd_(std::move(fd)) {}
    ~V4l2Driver() override { stopStreaming(); }

    // Connect: the camera's own formats, the mode the shared rule picks for the window, set.
    // A camera that lists none of its own (libv4l2 shows only emulated ones, or nothing we
    // can show) is asked for RGB24 at the window's size and converted by libv4l2.
    int negotiate(int windowWidth, int windowHeight) {
        if (int rc = refreshFormat())
            return rc;
        std::vector<PixelFormatChoice> formats;
        if (int rc = enumerateFormats(formats)) {
            qCWarning(lcV4l2, "Connect: listing the formats of fd %d failed: %s", fd_.get(),
                      qUtf8Printable(ErrnoText(-rc)));
            return rc;
        }
        const auto width = static_cast<std::uint32_t>(std::max(windowWidth, 1));
        const auto height = static_cast<std::uint32_t>(std::max(windowHeight, 1));
        VideoFormat mode = ChooseConnectMode(formats, width, height);
        if (mode.fourcc == 0)
            mode = {V4L2_PIX_FMT_RGB24, width, height, {}};
        qCDebug(lcV4l2, "Connect chose %s, of %zu formats", ModeText(mode).c_str(), formats.size());
        return setFormat(mode);
    }

    int pollFd() const override { return fd_.get(); }

    int startStreaming() override {
        if (stream_)
            return 0;
        // Raw frames: six buffers, one being filled, one being read, slack so the driver does not
        // drop frames while the user-interface thread is busy painting, and two the window may
        // hold back (the frame it shows, and one that came before its next paint). Compressed
        // ones: four, the window holding one; each buffer is as large as a raw frame and stays
        // resident once read (4 MiB at 1920x1080), while a JPEG frame is a fraction of that.
        auto stream =
            std::make_unique<Stream>(fd_.get(), IsCompressedFormat(delivered_.fourcc) ? 4u : 6u);
        if (int rc = stream->start())
            return rc; // the stream's destructor releases what start() got
        stream_ = std::move(stream);
        return 0;
    }

    void stopStreaming() override {
        while (!held_.empty())
            dropOldestHeld();
        stream_.reset();
    }
    bool isStreaming() const override { return stream_ != nullptr; }

    int readLatestFrame(const FrameSink& sink) override {
        if (!stream_)
            return -EINVAL;
        std::uint32_t index = 0, bytes = 0;
        if (int rc = stream_->dequeueLatest(&index, &bytes))
            return rc;
        const RawFrame frame{delivered_, stream_->buffer(index).data(), bytes};
        const int shown = sink(frame);
        if (shown != 0 || !release_)
            return giveBackOr(index, shown);
        // The frame taken is held back; the oldest held makes room where the holder's limit or
        // the buffers left to the camera say so.
        while (!held_.empty() &&
               (held_.size() >= mostHeld_ || !stream_->canHoldAnother(held_.size()))) {
            if (int rc = dropOldestHeld())
                return rc;
        }
        if (!stream_->canHoldAnother(0)) {
            if (!toldCannotHold_)
                qCDebug(lcV4l2, "fd %d: too few buffers to hold a frame back, frames are copied",
                        fd_.get());
            toldCannotHold_ = true;
            release_(frame.data);
            return giveBackOr(index, 0);
        }
        held_.push_back(index);
        return 0;
    }

    bool holdFrames(HeldRelease release, int most) override {
        while (!held_.empty())
            dropOldestHeld();
        release_ = std::move(release);
        mostHeld_ = static_cast<std::size_t>(std::max(most, 1));
        return static_cast<bool>(release_);
    }

    void giveBackFrame(const unsigned char* data) override {
        for (auto it = held_.begin(); it != held_.end(); ++it) {
            if (stream_ && stream_->buffer(*it).data() == data) {
                const std::uint32_t index = *it;
                held_.erase(it);
                stream_->giveBack(index); // a lost device shows with the next read
                return;
            }
        }
    }

    // Bound to the descriptor: libv4lconvert reads the camera's quirks from it.
    std::unique_ptr<FrameConverter> makeConverter() override {
        return CurrentV4l2Io().createConverter(fd_.get());
    }

    int enumerateFormats(std::vector<PixelFormatChoice>& formats) override {
        formats.clear();
        for (std::uint32_t i = 0;; ++i) {
            v4l2_fmtdesc desc = {};
            desc.index = i;
            desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            const int rc = V4l2Ioctl(fd_.get(), VIDIOC_ENUM_FMT, &desc);
            if (rc == -EINVAL)
                break;
            if (rc)
                return rc;
            // libv4l2 appends the formats it can convert to; the dialog lists the device's.
            if (desc.flags & V4L2_FMT_FLAG_EMULATED)
                continue;
            // A format no frame of which could be shown would freeze the preview.
            if (!FrameConverter::canShow(desc.pixelformat)) {
                qCDebug(lcV4l2, "%s (%s) not offered: no conversion to a picture",
                        FourccText(desc.pixelformat).c_str(),
                        reinterpret_cast<const char*>(desc.description));
                continue;
            }
            PixelFormatChoice choice;
            choice.fourcc = desc.pixelformat;
            choice.description = reinterpret_cast<const char*>(desc.description);
            if (int sizes = enumerateSizes(choice))
                return sizes;
            formats.push_back(std::move(choice));
        }
        return 0;
    }

    VideoFormat currentFormat() const override { return device_; }

    int enumerateControls(std::vector<CameraControl>& controls) override {
        return EnumerateV4l2Controls(fd_.get(), controls);
    }
    int setControl(std::uint32_t id, std::int64_t value) override {
        return SetV4l2Control(fd_.get(), id, value);
    }

    int setFormat(const VideoFormat& wanted) override {
        if (stream_)
            return -EBUSY;
        v4l2_format format = {};
        format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        format.fmt.pix.width = wanted.width;
        format.fmt.pix.height = wanted.height;
        format.fmt.pix.pixelformat = wanted.fourcc;
        format.fmt.pix.field = V4L2_FIELD_ANY;
        if (int rc = V4l2Ioctl(fd_.get(), VIDIOC_S_FMT, &format)) {
            qCWarning(lcV4l2, "format %s %ux%u refused: VIDIOC_S_FMT on fd %d failed: %s",
                      FourccText(wanted.fourcc).c_str(), wanted.width, wanted.height, fd_.get(),
                      qUtf8Printable(ErrnoText(-rc)));
            return rc;
        }
        // Frames of the camera's own format are converted by us. But for a camera libv4l2
        // knows to need processing (a sensor mounted upside down, say) it converts even a
        // native format; converting its output again would flip twice, so then it is asked
        // for RGB24 and does the whole job.
        if (format.fmt.pix.pixelformat != wanted.fourcc &&
            format.fmt.pix.pixelformat != V4L2_PIX_FMT_RGB24) {
            qCInfo(lcV4l2, "libv4l2 converts %s for this camera: asking it for RGB24",
                   FourccText(wanted.fourcc).c_str());
            format.fmt.pix.pixelformat = V4L2_PIX_FMT_RGB24;
            if (int rc = V4l2Ioctl(fd_.get(), VIDIOC_S_FMT, &format)) {
                qCWarning(lcV4l2, "format RGB24 %ux%u refused: VIDIOC_S_FMT on fd %d failed: %s",
                          wanted.width, wanted.height, fd_.get(), qUtf8Printable(ErrnoText(-rc)));
                return rc;
            }
        }
        if (wanted.interval.known()) {
            v4l2_streamparm parm = {};
            parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            parm.parm.capture.timeperframe.numerator = wanted.interval.numerator;
            parm.parm.capture.timeperframe.denominator = wanted.interval.denominator;
            // A device without frame-rate control keeps its own rate; only loss matters.
            const int rc = V4l2Ioctl(fd_.get(), VIDIOC_S_PARM, &parm);
            if (IsDeviceLost(rc))
                return rc;
            if (rc)
                qCDebug(lcV4l2, "fd %d keeps its own frame rate", fd_.get());
        }
        if (int rc = refreshFormat()) {
            qCWarning(lcV4l2, "reading back the format of fd %d failed: %s", fd_.get(),
                      qUtf8Printable(ErrnoText(-rc)));
            return rc;
        }
        qCInfo(lcV4l2, "fd %d set to %s, frames of %s", fd_.get(), ModeText(device_).c_str(),
               FourccText(delivered_.fourcc).c_str());
        return 0;
    }

private:
    int giveBackOr(std::uint32_t index, int result) {
        if (int rc = stream_->giveBack(index))
            return rc;
        return result;
    }

    // The oldest held buffer back to the camera, its holder told first.
    int dropOldestHeld() {
        if (held_.empty() || !stream_)
            return 0;
        const std::uint32_t index = held_.front();
        held_.pop_front();
        if (release_)
            release_(stream_->buffer(index).data());
        return stream_->giveBack(index);
    }

    // Reads back what the device was set to: delivered_ is what DQBUF hands us (RGB24 when
    // libv4l2 converts), device_ what the camera itself sends.
    int refreshFormat() {
        v4l2_format delivered = {};
        delivered.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (int rc = V4l2Ioctl(fd_.get(), VIDIOC_G_FMT, &delivered))
            return rc;
        delivered_ = {delivered.fmt.pix.pixelformat, delivered.fmt.pix.width,
                      delivered.fmt.pix.height, delivered.fmt.pix.bytesperline};

        v4l2_format native = {};
        native.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (int rc = KernelIoctl(fd_.get(), VIDIOC_G_FMT, &native))
            return rc;
        device_ = {};
        device_.fourcc = native.fmt.pix.pixelformat;
        device_.width = native.fmt.pix.width;
        device_.height = native.fmt.pix.height;

        v4l2_streamparm parm = {};
        parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        const int rc = V4l2Ioctl(fd_.get(), VIDIOC_G_PARM, &parm);
        if (IsDeviceLost(rc))
            return rc;
        if (rc == 0)
            device_.interval = {parm.parm.capture.timeperframe.numerator,
                                parm.parm.capture.timeperframe.denominator};
        return 0;
    }

    // The one size loop: what VIDIOC_ENUM_FRAMESIZES offers for fourcc. A range is the
    // driver's only entry; a driver that cannot list sizes offers none.
    int sizeOffers(std::uint32_t fourcc, std::vector<SizeOffer>& offers) const {
        offers.clear();
        for (std::uint32_t i = 0;; ++i) {
            v4l2_frmsizeenum size = {};
            size.index = i;
            size.pixel_format = fourcc;
            const int rc = V4l2Ioctl(fd_.get(), VIDIOC_ENUM_FRAMESIZES, &size);
            if (rc == -EINVAL || rc == -ENOTTY)
                return 0;
            if (rc)
                return rc;
            if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                offers.push_back(SizeOffer::discrete(size.discrete.width, size.discrete.height));
                continue;
            }
            const auto& r = size.stepwise;
            const bool continuous = size.type == V4L2_FRMSIZE_TYPE_CONTINUOUS;
            offers.push_back({r.min_width, r.max_width, continuous ? 1 : r.step_width, r.min_height,
                              r.max_height, continuous ? 1 : r.step_height});
            return 0;
        }
    }

    // The one interval loop, for fourcc at width x height; like the size loop.
    int intervalOffers(std::uint32_t fourcc, std::uint32_t width, std::uint32_t height,
                       std::vector<IntervalOffer>& offers) const {
        offers.clear();
        for (std::uint32_t i = 0;; ++i) {
            v4l2_frmivalenum interval = {};
            interval.index = i;
            interval.pixel_format = fourcc;
            interval.width = width;
            interval.height = height;
            const int rc = V4l2Ioctl(fd_.get(), VIDIOC_ENUM_FRAMEINTERVALS, &interval);
            if (rc == -EINVAL || rc == -ENOTTY)
                return 0;
            if (rc)
                return rc;
            if (interval.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
                offers.push_back(IntervalOffer::discrete(
                    {interval.discrete.numerator, interval.discrete.denominator}));
                continue;
            }
            const auto& r = interval.stepwise;
            IntervalOffer range{{r.min.numerator, r.min.denominator},
                                {r.max.numerator, r.max.denominator},
                                {r.step.numerator, r.step.denominator}};
            if (interval.type == V4L2_FRMIVAL_TYPE_CONTINUOUS)
                range.step = {};
            offers.push_back(range);
            return 0;
        }
    }

    int enumerateSizes(PixelFormatChoice& choice) const {
        std::vector<SizeOffer> offers;
        if (int rc = sizeOffers(choice.fourcc, offers))
            return rc;
        std::vector<FrameSize> sizes;
        for (const SizeOffer& offer : offers) {
            for (const FrameSize& size : ExpandSizeOffer(offer))
                sizes.push_back(size);
        }
        // A driver that lists no sizes still has the one it is set to.
        if (sizes.empty() && choice.fourcc == device_.fourcc)
            sizes.push_back({device_.width, device_.height});
        std::vector<IntervalOffer> intervals;
        for (const FrameSize& size : sizes) {
            FrameSizeChoice entry;
            entry.width = size.width;
            entry.height = size.height;
            if (int rc = intervalOffers(choice.fourcc, size.width, size.height, intervals))
                return rc;
            for (const IntervalOffer& offer : intervals) {
                for (const FrameInterval& interval : ExpandIntervalOffer(offer))
                    entry.intervals.push_back(interval);
            }
            choice.sizes.push_back(std::move(entry));
        }
        return 0;
    }

    // Destroyed in reverse: the stream (stream off, unmap) before the fd.
    UniqueFd fd_;
    std::unique_ptr<Stream> stream_;
    std::deque<std::uint32_t> held_; // buffers of frames taken and held back, oldest first
    HeldRelease release_;
    std::size_t mostHeld_ = 1;
    bool toldCannotHold_ = false;
    FrameLayout delivered_;
    VideoFormat device_;
};

} // namespace

std::optional<std::uint32_t> NodeCapabilities(int fd) {
    v4l2_capability caps = {};
    if (KernelIoctl(fd, VIDIOC_QUERYCAP, &caps))
        return std::nullopt;
    // device_caps describes this node; capabilities the whole device (metadata nodes of a
    // webcam share the capture node's capabilities but not its device_caps).
    return (caps.capabilities & V4L2_CAP_DEVICE_CAPS) ? caps.device_caps : caps.capabilities;
}

std::unique_ptr<CaptureDriver> OpenV4l2Node(const std::string& path, int width, int height,
                                            int* error) {
    const ErrorSlot slot(error);
    UniqueFd fd(CurrentV4l2Io().open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!fd.isValid()) {
        const int failed = errno;
        qCWarning(lcV4l2, "open %s failed: %s", path.c_str(), qUtf8Printable(ErrnoText(failed)));
        // A node that went away since it was listed is a camera that is gone.
        *error = failed == ENOENT || failed == ENXIO ? -ENODEV : -failed;
        return nullptr;
    }
    const auto nodeCaps = NodeCapabilities(fd.get());
    if (!nodeCaps || !(*nodeCaps & V4L2_CAP_VIDEO_CAPTURE)) {
        qCWarning(lcV4l2, "%s is no video capture node", path.c_str());
        *error = -ENODEV;
        return nullptr;
    }
    if (!(*nodeCaps & V4L2_CAP_STREAMING)) {
        qCWarning(lcV4l2, "%s cannot stream (no V4L2_CAP_STREAMING)", path.c_str());
        *error = -ENOTSUP;
        return nullptr;
    }
    if (CurrentV4l2Io().fdOpen(fd.get(), 0) == -1) {
        *error = errno ? -errno : -EINVAL;
        qCWarning(lcV4l2, "v4l2_fd_open %s failed: %s", path.c_str(),
                  qUtf8Printable(ErrnoText(-*error)));
        return nullptr; // fd is still a plain descriptor here; UniqueFd closes it
    }
    auto driver = std::make_unique<V4l2Driver>(std::move(fd));
    if (int rc = driver->negotiate(width, height)) {
        qCWarning(lcV4l2, "Connect to %s failed: %s", path.c_str(), qUtf8Printable(ErrnoText(-rc)));
        *error = rc;
        return nullptr;
    }
    const VideoFormat format = driver->currentFormat();
    qCInfo(lcV4l2, "%s connected: %s", path.c_str(), ModeText(format).c_str());
    *error = 0;
    return driver;
}

} // namespace capture
