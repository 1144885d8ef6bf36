// The capture driver over a PipeWire camera node: a pw_stream run in the user-interface thread.
// SPDX-License-Identifier: MIT
#include "platform/capture/pipewire/PipeWireDriver.h"
#include "platform/capture/driver/FormatText.h"

#include "base/UniqueFd.h"
#include "platform/capture/driver/FrameSizes.h"
#include "platform/capture/frames/FrameConverter.h"
#include "platform/capture/pipewire/PipeWireBuffers.h"
#include "platform/capture/pipewire/PipeWireConnection.h"
#include "platform/capture/pipewire/PipeWireControls.h"
#include "platform/capture/pipewire/PipeWireFormats.h"
#include "platform/capture/pipewire/PipeWireLinks.h"

#include <QElapsedTimer>
#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <map>
#include <optional>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>

namespace capture {

namespace {

// The window waits for the daemon at most this long in any one call: Connect (the registry, the
// node's formats, linking and negotiating, together) and the synchronous part of a format
// change. A daemon answers in milliseconds and a link is negotiated in about 0.2 s even in the
// emulated test machine; what takes longer goes on from the loop while the window answers.
constexpr int kConnectMs = 500;
constexpr int kChangeMs = 500;
// A stream that wants frames and has none for this long, at least, while the daemon answers,
// is lost as an unplug is; slow cameras get this many frame intervals instead.
constexpr qint64 kSilentMs = 3000;
constexpr qint64 kSilentIntervals = 5;
// A round trip answered within this shows a daemon that runs; a later answer, one that was
// stopped or stalled (its camera then gets a fresh bound). One that does not answer for
// kStalledMs has lost its cameras for us.
constexpr qint64 kAnswerMs = 1000;
constexpr qint64 kStalledMs = 10000;
// The steps of a format change from the loop: how long the node may take to renegotiate the
// link (a first frame in the new format once the daemon has taken it), to go idle before a new
// link, and to link.
constexpr qint64 kRenegotiateMs = 1500;
constexpr qint64 kSettleMs = 1000;
constexpr qint64 kLinkMs = 5000;
constexpr qint64 kRetryMs = 250;
constexpr int kRetries = 4;
// The loop's own timer: the bounds above are looked at this often while connected. It is a
// source of the loop itself, so that whoever waits on the loop's descriptor (the window's
// notifiers, or Grab's poll) wakes for it.
constexpr int kTickMs = 250;
// A driver that goes before the camera's first run waits this long for it (see startStream).
constexpr int kFirstRunAtCloseMs = 250;

bool canShow(std::uint32_t fourcc) {
    return FrameConverter::canShow(fourcc);
}

struct StreamDeleter {
    void operator()(pw_stream* stream) const { pw_stream_destroy(stream); }
};
using StreamPtr = std::unique_ptr<pw_stream, StreamDeleter>;

struct ProxyDeleter {
    void operator()(pw_proxy* proxy) const { pw_proxy_destroy(proxy); }
};

const char* stateName(pw_stream_state state) {
    return pw_stream_state_as_string(state);
}

bool sameMode(const VideoFormat& a, const VideoFormat& b) {
    if (a.fourcc != b.fourcc || a.width != b.width || a.height != b.height)
        return false;
    // A mode asked with its rate left open takes the rate the camera gives.
    return a.interval.denominator == 0 || b.interval.denominator == 0 || a.interval == b.interval;
}

std::string modeText(const VideoFormat& mode) {
    return FourccText(mode.fourcc) + " " + std::to_string(mode.width) + "x" +
           std::to_string(mode.height) + " at " + std::to_string(mode.interval.numerator) + "/" +
           std::to_string(mode.interval.denominator) + " s";
}

// Where the current stream's link stands.
enum class Link {
    Negotiating, // connected or given a new format, no format of the mode yet
    Checking,    // negotiated; waiting for the registry to list the link
    Linked,      // negotiated in the mode, to this camera
    Failed,      // see linkError_
};

// The steps of a format change that goes on from the loop.
enum class Change {
    None,
    Pausing,  // our stream made inactive, the camera going idle before its new format
    Update,   // the linked stream was given the new format (pw_stream_update_params)
    Settling, // relinking: our stream is inactive, the camera going idle
    Dropping, // relinking: the old stream is gone, waiting for the daemon to take its link down
    Retry,    // relinking: the camera gave the old mode; a new link shortly
    Linking,  // relinking: a new stream is linked and negotiating
};

class PipeWireDriver final : public CaptureDriver, private PipeWireBufferQueue {
public:
    PipeWireDriver(std::unique_ptr<PipeWireConnection> pw, std::uint32_t nodeId, std::string serial)
        : pw_(std::move(pw)), nodeId_(nodeId), serial_(std::move(serial)) {
        pw_->onRemoved([this](std::uint32_t id) {
            if (id == nodeId_ && !nodeGone_) {
                qCWarning(lcPipeWire, "camera node %u (serial %s) left the registry", id,
                          serial_.c_str());
                nodeGone_ = true;
            }
        });
        sinceServe_.start();
    }

    ~PipeWireDriver() override {
        lossHandler_ = {};
        loopNotifier_.reset();
        if (tick_)
            pw_loop_destroy_source(pw_->loop(), tick_);
        // A camera given a mode that never ran keeps holding its device after the link goes.
        if (runOnce_ && stream_ && link_ == Link::Linked && !lost())
            pw_->runUntil([this] { return !runOnce_ || lost(); }, kFirstRunAtCloseMs);
        dropStream();
        if (node_) {
            spa_hook_remove(&nodeListener_);
            node_.reset();
        }
        pw_->onRemoved({});
    }

    // Binds the camera node, to follow its state, and reads its EnumFormat params into the
    // list the dialog shows. Read once, before our stream links, so that the list is the
    // camera's whole list and not what it runs in for us.
    int enumerateNode(int timeoutMs) {
        auto* node = static_cast<pw_node*>(
            pw_registry_bind(pw_->registry(), nodeId_, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
        if (!node)
            return errno ? -errno : -ENOMEM;
        node_.reset(reinterpret_cast<pw_proxy*>(node));
        nodeEvents_ = {};
        nodeEvents_.version = PW_VERSION_NODE_EVENTS;
        nodeEvents_.info = [](void* data, const pw_node_info* info) {
            if (!info || !(info->change_mask & PW_NODE_CHANGE_MASK_STATE))
                return;
            auto* self = static_cast<PipeWireDriver*>(data);
            qCDebug(lcPipeWire, "camera node is %s", pw_node_state_as_string(info->state));
            self->nodeState_ = info->state;
            if (info->state == PW_NODE_STATE_ERROR) {
                self->nodeError_ = info->error ? info->error : "";
                qCWarning(lcPipeWire, "camera node %u is in error: %s", self->nodeId_,
                          self->nodeError_.c_str());
            }
        };
        nodeEvents_.param = [](void* data, int, std::uint32_t id, std::uint32_t, std::uint32_t,
                               const spa_pod* param) {
            auto* self = static_cast<PipeWireDriver*>(data);
            if (id != SPA_PARAM_EnumFormat || !self->enumerating_)
                return;
            if (auto offer = ParseFormatOffer(param))
                self->offers_.push_back(std::move(*offer));
        };
        pw_node_add_listener(node, &nodeListener_, &nodeEvents_, this);
        offers_.clear();
        enumerating_ = true;
        pw_node_enum_params(node, 0, SPA_PARAM_EnumFormat, 0, UINT32_MAX, nullptr);
        const bool answered = pw_->sync(timeoutMs);
        enumerating_ = false;
        if (!answered)
            return lost() ? -ENODEV : -ETIMEDOUT;
        if (nodeState_ == PW_NODE_STATE_ERROR)
            return -EIO;
        std::vector<PixelFormatChoice> formats = MergeFormatOffers(offers_);
        std::erase_if(formats, [](const PixelFormatChoice& f) { return !canShow(f.fourcc); });
        for (PixelFormatChoice& format : formats)
            format.description = describe(format.fourcc);
        qCDebug(lcPipeWire, "node %u: %zu EnumFormat params, %zu formats we can show", nodeId_,
                offers_.size(), formats.size());
        formats_ = std::move(formats);
        offers_.clear();
        return formats_.empty() ? -ENOTSUP : 0;
    }

    // Connect: links a stream in the mode the rule shared with the V4L2 driver picks among the
    // camera's formats. Waits at most
    // timeoutMs in all: for the link, then for the camera's first frame, which the loop waits
    // for after that.
    int negotiate(int width, int height, int timeoutMs) {
        QElapsedTimer since;
        since.start();
        const auto remainingMs = [&](int boundMs) {
            return static_cast<int>(std::max<qint64>(0, boundMs - since.elapsed()));
        };
        const VideoFormat mode = ChooseConnectMode(formats_, static_cast<std::uint32_t>(width),
                                                   static_cast<std::uint32_t>(height));
        if (int rc = startStream(mode))
            return rc;
        pw_->runUntil(
            [this] {
                advanceLink();
                return link_ == Link::Linked || link_ == Link::Failed || lost();
            },
            remainingMs(timeoutMs));
        int rc = 0;
        if (gone())
            rc = -ENODEV;
        else if (nodeState_ == PW_NODE_STATE_ERROR)
            rc = -EIO;
        else if (link_ == Link::Failed)
            rc = linkError_;
        else if (link_ != Link::Linked)
            rc = -ETIMEDOUT;
        if (rc)
            return rc;
        // The camera's first run, in what remains of the bound; if it takes longer the loop
        // waits for it, and a camera that never delivers is lost (watchSilence).
        pw_->runUntil([this] { return !runOnce_ || lost(); }, remainingMs(timeoutMs));
        serveFromLoop();
        return 0;
    }

    int pollFd() const override { return pw_->fd(); }

    void setLossHandler(std::function<void()> lost) override { lossHandler_ = std::move(lost); }
    // The stall rule is kept on the stream's own buffers (watchSilence): what the window read
    // adds nothing to it.
    void watchPreview(bool) override {}
    void frameRead(FrameFate) override {}
    bool stalled() const override { return silent_ || stalled_; }

    int startStreaming() override {
        serve();
        if (int rc = check())
            return rc;
        if (active_)
            return 0;
        buffers_.release(); // a frame from before the start is stale
        active_ = true;
        // While a change waits for the camera to go idle the stream stays inactive; the change
        // makes it active again.
        if (stream_ && !pausedForChange()) {
            if (int rc = pw_stream_set_active(stream_.get(), true)) {
                qCWarning(lcPipeWire, "pw_stream_set_active(true): %s", std::strerror(-rc));
                active_ = false;
                return rc;
            }
        }
        wanted_ = wantsFrames();
        return 0;
    }

    void stopStreaming() override {
        account();
        buffers_.release();
        if (!active_)
            return;
        active_ = false;
        applyActive();
        wanted_ = wantsFrames();
    }

    bool isStreaming() const override { return active_; }

    long long buffersOutstanding() const { return buffers_.outstanding(); }

    int readLatestFrame(const FrameSink& sink) override {
        serve();
        if (int rc = check())
            return rc;
        if (!active_)
            return -EINVAL;
        // Frames of a mode being changed are not the mode the buffers are checked against.
        if (change_ != Change::None || link_ != Link::Linked || !negotiated_) {
            buffers_.release();
            return -EAGAIN;
        }
        const int rc = buffers_.consume(format_, sink);
        if (rc && rc != -EAGAIN)
            qCDebug(lcPipeWire, "frame not shown: %s", std::strerror(-rc));
        return rc;
    }

    // Standalone: the frames come from no V4L2 descriptor whose quirks libv4lconvert could read.
    std::unique_ptr<FrameConverter> makeConverter() override {
        return FrameConverter::createStandalone();
    }

    int enumerateFormats(std::vector<PixelFormatChoice>& formats) override {
        serve();
        if (lost())
            return -ENODEV;
        formats = formats_;
        return 0;
    }

    // The mode being applied while a change goes on, else the negotiated one.
    VideoFormat currentFormat() const override {
        return change_ != Change::None ? target_ : format_;
    }

    int enumerateControls(std::vector<CameraControl>& controls) override {
        if (int rc = check())
            return rc;
        return controls_.enumerate(*pw_, reinterpret_cast<pw_node*>(node_.get()), kChangeMs,
                                   controls);
    }
    int setControl(std::uint32_t id, std::int64_t value) override {
        if (int rc = check())
            return rc;
        return controls_.set(*pw_, reinterpret_cast<pw_node*>(node_.get()), id, value);
    }

    // Gives the linked stream the new format, as a renegotiation; relinks only when the node
    // refuses that. Waits at most kChangeMs; the rest goes on from the loop, and a mode the camera
    // refuses there brings the previous one back (logged).
    int setFormat(const VideoFormat& wanted) override {
        if (active_)
            return -EBUSY;
        serve();
        if (lost())
            return -ENODEV;
        const auto format = std::find_if(formats_.begin(), formats_.end(),
                                         [&](const auto& f) { return f.fourcc == wanted.fourcc; });
        if (format == formats_.end()) {
            qCWarning(lcPipeWire, "format %s refused: the camera does not offer it",
                      FourccText(wanted.fourcc).c_str());
            return -EINVAL;
        }
        VideoFormat mode = wanted;
        if (mode.interval.numerator == 0 || mode.interval.denominator == 0) {
            const VideoFormat fastest = ChooseMode(*format, wanted.width, wanted.height);
            if (fastest.width == wanted.width && fastest.height == wanted.height)
                mode.interval = fastest.interval;
        }
        if (change_ == Change::None && link_ == Link::Linked && sameMode(format_, mode) &&
            format_.interval == mode.interval)
            return 0;
        beginChange(mode);
        pw_->runUntil(
            [this] {
                advance();
                return change_ == Change::None || lost();
            },
            kChangeMs);
        serve();
        if (lost())
            return -ENODEV;
        if (change_ == Change::None)
            return changeResult_;
        qCInfo(lcPipeWire, "format change to %s goes on from the loop", modeText(mode).c_str());
        return 0;
    }

private:
    static std::string describe(std::uint32_t fourcc) {
        switch (fourcc) {
        case V4L2_PIX_FMT_YUYV:
            return "YUYV 4:2:2";
        case V4L2_PIX_FMT_MJPEG:
            return "Motion-JPEG";
        case V4L2_PIX_FMT_RGB24:
            return "24-bit RGB 8-8-8";
        default:
            return FourccText(fourcc);
        }
    }

    // PipeWireBufferQueue: the current stream's queue.
    pw_buffer* dequeue() override {
        return stream_ ? pw_stream_dequeue_buffer(stream_.get()) : nullptr;
    }
    void queue(pw_buffer* buffer) override {
        if (stream_)
            pw_stream_queue_buffer(stream_.get(), buffer);
    }

    // The camera node or the daemon went away.
    bool gone() const { return nodeGone_ || pw_->lost(); }
    // Gone, or the stream failed, fell silent or the daemon stopped answering. A stream that
    // fails during a format change is the camera refusing the mode: the change handles it.
    bool lost() const {
        return gone() || (streamFailed_ && change_ == Change::None) || silent_ || stalled_ ||
               nodeState_ == PW_NODE_STATE_ERROR;
    }

    // -ENODEV once the camera, the stream or the daemon is gone: the window then tears down.
    int check() const {
        if (lost())
            return -ENODEV;
        return stream_ || change_ != Change::None ? 0 : -ENODEV;
    }

    // From now on the loop is served whenever it has something, and the bounds are looked at
    // on a timer, for as long as the driver lives. The descriptor is a duplicate: the window
    // watches the loop's own one while it previews, and one notifier per descriptor is Qt's rule.
    void serveFromLoop() {
        loopFd_.reset(::fcntl(pw_->fd(), F_DUPFD_CLOEXEC, 0));
        if (loopFd_.isValid()) {
            loopNotifier_ = std::make_unique<QSocketNotifier>(loopFd_.get(), QSocketNotifier::Read);
            QObject::connect(loopNotifier_.get(), &QSocketNotifier::activated, loopNotifier_.get(),
                             [this] { serve(); });
        } else {
            qCWarning(lcPipeWire, "dup of the loop's descriptor: %s", std::strerror(errno));
        }
        // Nothing to do in the timer's own callback (it runs inside the dispatch): serve() looks
        // at the bounds after every dispatch.
        tick_ = pw_loop_add_timer(
            pw_->loop(), [](void*, std::uint64_t) {}, nullptr);
        if (tick_) {
            timespec interval = {0, kTickMs * 1000000L};
            pw_loop_update_timer(pw_->loop(), tick_, &interval, &interval, false);
        } else {
            qCWarning(lcPipeWire, "no timer on the loop: %s", std::strerror(errno));
        }
    }

    // Dispatches what the daemon sent, moves the link and a format change on, looks at the
    // bounds, and reports a loss found between calls.
    void serve() {
        account();
        pw_->dispatch();
        advance();
        watchSilence();
        wanted_ = wantsFrames();
        if (lost() && !lossReported_) {
            lossReported_ = true;
            if (lossHandler_)
                lossHandler_();
        }
    }

    // The stream wants frames: a preview or grab, or the camera's first run in a new mode.
    bool wantsFrames() const {
        return (active_ || runOnce_) && change_ == Change::None && link_ == Link::Linked && !lost();
    }

    // Silence counts only while frames are wanted: what passed since the last look.
    void account() {
        const qint64 passed = sinceServe_.restart();
        if (wanted_)
            silentMs_ += passed;
    }

    qint64 silenceBound() const {
        qint64 bound = kSilentMs;
        if (format_.interval.numerator && format_.interval.denominator)
            bound = std::max<qint64>(bound, kSilentIntervals * 1000LL * format_.interval.numerator /
                                                format_.interval.denominator);
        return bound;
    }

    // A stream silent past its bound is lost when the daemon still answers; when it does not,
    // it is the daemon that stalls: wait for it (up to kStalledMs), then give the camera a fresh
    // bound. A change that waits for a daemon that does not answer is watched the same way.
    void watchSilence() {
        if (lost())
            return;
        const bool silent = silentMs_ >= silenceBound();
        const bool changeWaits = change_ != Change::None && changeClock_.isValid() &&
                                 changeClock_.elapsed() >= kSilentMs;
        if (!silent && !changeWaits) {
            ping_ = -1;
            daemonWarned_ = false;
            return;
        }
        if (ping_ < 0) {
            ping_ = pw_->startSync();
            pingClock_.start();
            return;
        }
        if (pw_->answered(ping_)) {
            const qint64 took = pingClock_.elapsed();
            ping_ = -1;
            if (took <= kAnswerMs && silent) {
                qCWarning(lcPipeWire,
                          "camera %s lost: no frame for %lld ms (bound %lld ms) while the "
                          "daemon answers",
                          serial_.c_str(), static_cast<long long>(silentMs_),
                          static_cast<long long>(silenceBound()));
                silent_ = true;
            } else if (took > kAnswerMs) {
                qCInfo(lcPipeWire, "the daemon answers again after %lld ms",
                       static_cast<long long>(took));
                silentMs_ = 0;
                if (changeWaits)
                    changeClock_.start();
            } else {
                changeClock_.start(); // a change that waits on a daemon that answers: its steps'
                                      // own bounds apply
            }
            daemonWarned_ = false;
            return;
        }
        if (pingClock_.elapsed() > kAnswerMs && !daemonWarned_) {
            qCWarning(lcPipeWire, "the PipeWire daemon does not answer; waiting up to %lld ms",
                      static_cast<long long>(kStalledMs));
            daemonWarned_ = true;
        }
        if (pingClock_.elapsed() > kStalledMs) {
            qCWarning(lcPipeWire, "camera %s lost: the daemon has not answered for %lld ms",
                      serial_.c_str(), static_cast<long long>(pingClock_.elapsed()));
            stalled_ = true;
        }
    }

    bool pausedForChange() const {
        return change_ == Change::Pausing || change_ == Change::Settling;
    }

    void applyActive() {
        if (stream_ && !gone())
            pw_stream_set_active(stream_.get(), (active_ || runOnce_) && !pausedForChange());
    }

    void dropStream() {
        buffers_.release();
        if (stream_) {
            spa_hook_remove(&streamListener_);
            stream_.reset();
        }
        negotiated_ = false;
        link_ = Link::Failed;
        linkError_ = -ENODEV;
    }

    // Makes a stream for mode and links it to the camera node, without waiting: advanceLink
    // follows it to Linked or Failed.
    int startStream(const VideoFormat& mode);

    // Checks that the stream was linked to this camera and no other.
    int checkLink() const {
        std::uint32_t other = 0;
        const int rc =
            CheckStreamLinks(pw_->globals(), pw_stream_get_node_id(stream_.get()), nodeId_, &other);
        if (rc && other)
            qCWarning(lcPipeWire, "stream linked to node %u, not camera node %u", other, nodeId_);
        else if (rc)
            qCWarning(lcPipeWire, "stream negotiated but no link to it is listed");
        return rc;
    }

    // Another stream than ours is linked to the camera.
    bool othersLinked() const {
        return OthersLinked(pw_->globals(), pw_stream_get_node_id(stream_.get()), nodeId_);
    }

    void advanceLink() {
        if (link_ == Link::Checking && pw_->answered(checkSeq_)) {
            linkError_ = checkLink();
            link_ = linkError_ ? Link::Failed : Link::Linked;
        }
        if ((link_ == Link::Negotiating || link_ == Link::Checking) && streamFailed_) {
            link_ = Link::Failed;
            linkError_ = -EINVAL;
        }
    }

    void advance() {
        advanceLink();
        advanceChange();
    }

    // A format change: first on the linked stream.
    void beginChange(const VideoFormat& mode) {
        if (change_ == Change::None)
            previous_ = format_;
        target_ = mode;
        restoring_ = false;
        retries_ = 0;
        changeClock_.start();
        buffers_.release();
        if (!stream_ || link_ != Link::Linked) {
            startRelink(mode);
            return;
        }
        // A renegotiation changes the camera under every program that streams it (theirs then
        // get frames of a mode they did not ask for): while another program is linked to the
        // camera, only a new link is tried, which the camera refuses in another mode.
        if (othersLinked()) {
            qCDebug(lcPipeWire, "another program streams the camera: relinking, not renegotiating");
            startRelink(mode);
            return;
        }
        // A camera that runs while its format changes comes back running but silent: let it go
        // idle first (it stays running while another program streams it; then the wait ends at
        // its bound and the change is tried all the same).
        runOnce_ = false;
        pw_stream_set_active(stream_.get(), false);
        change_ = Change::Pausing;
        // The wait for idle starts once the daemon has taken the pause: a stopped daemon would
        // take the pause and the new format at once, the camera still running.
        pauseSeq_ = pw_->startSync();
        stepClock_.invalidate();
    }

    // The new format on the linked stream.
    void updateFormat() {
        std::uint8_t storage[512];
        const spa_pod* param = BuildModeParam(target_, storage, sizeof storage);
        if (!param || pw_stream_update_params(stream_.get(), &param, 1) < 0) {
            startRelink(target_);
            return;
        }
        qCDebug(lcPipeWire, "new format on the linked stream: %s", modeText(target_).c_str());
        change_ = Change::Update;
        link_ = Link::Negotiating;
        recheckLink_ = false;
        frameInMode_ = false;
        updateSeq_ = pw_->startSync();
        stepClock_.invalidate();
        // The camera runs once in the new mode (see startStream).
        runOnce_ = true;
        applyActive();
    }

    // Relinks in mode: our stream goes inactive, the camera idle, then a new stream links.
    void startRelink(const VideoFormat& mode) {
        relinkMode_ = mode;
        stepClock_.start();
        if (stream_ && !gone()) {
            pw_stream_set_active(stream_.get(), false);
            change_ = Change::Settling;
        } else {
            dropStream();
            dropSeq_ = pw_->startSync();
            change_ = Change::Dropping;
        }
    }

    qint64 renegotiateBound() const {
        qint64 bound = kRenegotiateMs;
        if (target_.interval.numerator && target_.interval.denominator)
            bound += 2000LL * target_.interval.numerator / target_.interval.denominator;
        return bound;
    }

    void finishChange(int rc) {
        change_ = Change::None;
        changeClock_.invalidate();
        changeResult_ = rc;
        if (rc == 0)
            qCInfo(lcPipeWire, "format %s applied", modeText(format_).c_str());
    }

    void advanceChange() {
        if (change_ == Change::None)
            return;
        if (gone()) {
            finishChange(-ENODEV);
            return;
        }
        switch (change_) {
        case Change::Pausing:
            if (!pw_->answered(pauseSeq_))
                break;
            if (!stepClock_.isValid())
                stepClock_.start();
            if (nodeState_ != PW_NODE_STATE_RUNNING || stepClock_.elapsed() > kSettleMs)
                updateFormat();
            break;
        case Change::Update:
            // The stream's side takes the new format even where the camera cannot change (another
            // program streams it in its mode): a frame in the new mode is what shows it applied.
            if (link_ == Link::Linked && frameInMode_) {
                finishChange(0);
            } else if (streamFailed_ || link_ == Link::Failed) {
                qCDebug(lcPipeWire, "the node refused the new format on the link; relinking");
                startRelink(target_);
            } else {
                // The node has this long to renegotiate once the daemon has taken the format.
                if (!stepClock_.isValid() && pw_->answered(updateSeq_))
                    stepClock_.start();
                if (stepClock_.isValid() && stepClock_.elapsed() > renegotiateBound()) {
                    qCDebug(lcPipeWire, "no frame in the new format within %lld ms; relinking",
                            static_cast<long long>(renegotiateBound()));
                    startRelink(target_);
                }
            }
            break;
        case Change::Settling:
            // A camera still running in the old mode when our link goes would give the next
            // link that mode (and buffers filled for it): let it go idle first. It stays running
            // when another program streams it; then the wait ends at its bound.
            if (nodeState_ != PW_NODE_STATE_RUNNING || stepClock_.elapsed() > kSettleMs ||
                (stream_ && othersLinked())) {
                idleAtSettle_ = nodeState_ != PW_NODE_STATE_RUNNING;
                dropStream();
                // Let the daemon take the old stream's link down first: while it stands, the
                // camera keeps the old format and a new link would be given that one.
                dropSeq_ = pw_->startSync();
                change_ = Change::Dropping;
                stepClock_.start();
            }
            break;
        case Change::Retry:
            if (stepClock_.elapsed() < kRetryMs)
                break;
            dropStream();
            dropSeq_ = pw_->startSync();
            change_ = Change::Dropping;
            stepClock_.start();
            break;
        case Change::Dropping:
            if (!pw_->answered(dropSeq_))
                break;
            if (int rc = startStream(relinkMode_)) {
                relinkFailed(rc);
                break;
            }
            change_ = Change::Linking;
            stepClock_.start();
            break;
        case Change::Linking:
            if (link_ == Link::Linked) {
                finishChange(restoring_ ? -EINVAL : 0);
            } else if (link_ == Link::Failed) {
                relinkFailed(linkError_);
            } else if (stepClock_.elapsed() > kLinkMs) {
                relinkFailed(-ETIMEDOUT);
            }
            break;
        case Change::None:
            break;
        }
    }

    void relinkFailed(int rc) {
        // An idle camera that had not let go of the old mode yet gives a new link that one: try
        // again shortly. One that another program keeps running cannot change its mode.
        if (rc == -EBUSY && idleAtSettle_ && retries_ < kRetries) {
            ++retries_;
            change_ = Change::Retry;
            stepClock_.start();
            return;
        }
        // Going back is tried a few times (a busy daemon may list the new link late) before the
        // camera counts as lost.
        if (restoring_ && retries_ < kRetries && !gone()) {
            qCDebug(lcPipeWire, "the previous mode did not come back (%s); again",
                    std::strerror(-rc));
            ++retries_;
            change_ = Change::Retry;
            stepClock_.start();
            return;
        }
        if (restoring_) {
            qCWarning(lcPipeWire, "camera %s lost: the previous mode %s did not come back (%s)",
                      serial_.c_str(), modeText(previous_).c_str(), std::strerror(-rc));
            streamFailed_ = true;
            finishChange(-ENODEV);
            return;
        }
        qCWarning(lcPipeWire, "format %s refused by camera %s (%s); back to %s",
                  modeText(target_).c_str(), serial_.c_str(), std::strerror(-rc),
                  modeText(previous_).c_str());
        restoring_ = true;
        retries_ = 0;
        target_ = previous_;
        startRelink(previous_);
    }

    // Stream callbacks.
    static void onStateChanged(void* data, pw_stream_state old, pw_stream_state state,
                               const char* error) {
        auto* self = static_cast<PipeWireDriver*>(data);
        qCDebug(lcPipeWire, "stream: %s -> %s%s%s", stateName(old), stateName(state),
                error ? ": " : "", error ? error : "");
        self->state_ = state;
        if (state == PW_STREAM_STATE_ERROR) {
            // During a change a failed stream is a refusal, handled there.
            if (self->change_ == Change::None)
                qCWarning(lcPipeWire, "camera %s lost: the stream failed: %s",
                          self->serial_.c_str(), error ? error : "");
            self->streamFailed_ = true;
        }
    }

    static void onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
        auto* self = static_cast<PipeWireDriver*>(data);
        if (id != SPA_PARAM_Format)
            return;
        if (!param) {
            // The link was torn down for renegotiation (the camera suspended, say).
            self->negotiated_ = false;
            return;
        }
        const auto offer = ParseFormatOffer(param);
        if (!offer || offer->size.minWidth != offer->size.maxWidth) {
            qCWarning(lcPipeWire, "stream: negotiated a format we cannot read");
            self->streamFailed_ = true;
            return;
        }
        VideoFormat format;
        format.fourcc = offer->fourcc;
        format.width = offer->size.minWidth;
        format.height = offer->size.minHeight;
        format.interval =
            offer->intervals.empty() ? self->target_.interval : offer->intervals.front();
        self->buffers_.release();
        self->format_ = format;
        self->negotiated_ = true;
        qCDebug(lcPipeWire, "stream: format %s", modeText(format).c_str());
        if (self->link_ != Link::Negotiating)
            return;
        if (sameMode(self->target_, format)) {
            if (self->recheckLink_) {
                self->checkSeq_ = self->pw_->startSync();
                self->link_ = Link::Checking;
            } else {
                self->link_ = Link::Linked;
            }
        } else if (self->recheckLink_) {
            // A new link given another mode: the camera kept the old one, or the link went to
            // another camera. A renegotiation may pass through the old format first.
            qCDebug(lcPipeWire, "stream negotiated %s, not %s", modeText(format).c_str(),
                    modeText(self->target_).c_str());
            self->link_ = Link::Failed;
            self->linkError_ = -EBUSY;
        }
    }

    static void onRemoveBuffer(void* data, pw_buffer* buffer) {
        static_cast<PipeWireDriver*>(data)->buffers_.forget(buffer);
    }

    // Newest frame wins; the camera's first frame in a mode ends its first run.
    static void onProcess(void* data) {
        auto* self = static_cast<PipeWireDriver*>(data);
        if (self->buffers_.takeReady() == 0)
            return;
        self->silentMs_ = 0;
        if (self->change_ == Change::Update && self->link_ == Link::Linked)
            self->frameInMode_ |= self->buffers_.holdsExactFrameOf(self->format_);
        if (self->runOnce_ && self->link_ == Link::Linked && self->change_ == Change::None) {
            self->runOnce_ = false;
            if (!self->active_) {
                self->buffers_.release();
                self->applyActive();
            }
        }
    }

    // Destroyed in reverse: the stream before the connection it runs on.
    std::unique_ptr<PipeWireConnection> pw_;
    std::uint32_t nodeId_;
    std::string serial_;
    std::vector<PixelFormatChoice> formats_;
    std::unique_ptr<pw_proxy, ProxyDeleter> node_;
    PipeWireControls controls_;
    spa_hook nodeListener_ = {};
    pw_node_events nodeEvents_ = {};
    pw_node_state nodeState_ = PW_NODE_STATE_SUSPENDED;
    std::string nodeError_;
    std::vector<FormatOffer> offers_;
    bool enumerating_ = false;
    StreamPtr stream_;
    spa_hook streamListener_ = {};
    pw_stream_events streamEvents_ = {};
    pw_stream_state state_ = PW_STREAM_STATE_UNCONNECTED;
    NewestBuffer buffers_{*this}; // after stream_: gives its buffer back before the stream goes
    VideoFormat format_;          // negotiated on the current stream
    bool negotiated_ = false;
    Link link_ = Link::Failed;
    int linkError_ = -ENODEV;
    bool recheckLink_ = true;
    int checkSeq_ = -1;
    bool active_ = false;  // a preview or grab streams
    bool runOnce_ = false; // the camera's first run in a new mode, until its first frame
    bool nodeGone_ = false;
    bool streamFailed_ = false;
    // The format change going on.
    Change change_ = Change::None;
    VideoFormat target_;     // the mode asked for
    VideoFormat previous_;   // the mode to go back to
    VideoFormat relinkMode_; // the mode a relink asks for
    bool restoring_ = false;
    bool frameInMode_ = false; // a frame came in the new format (Change::Update)
    bool idleAtSettle_ = false;
    int retries_ = 0;
    int changeResult_ = 0;
    int updateSeq_ = -1;
    int pauseSeq_ = -1;
    int dropSeq_ = -1;
    QElapsedTimer changeClock_; // since the change began
    QElapsedTimer stepClock_;   // since its current step began
    // Silence and a daemon that does not answer.
    QElapsedTimer sinceServe_;
    qint64 silentMs_ = 0;
    bool wanted_ = false;
    int ping_ = -1;
    QElapsedTimer pingClock_;
    bool daemonWarned_ = false;
    bool silent_ = false;
    bool stalled_ = false;
    bool lossReported_ = false;
    std::function<void()> lossHandler_;
    base::UniqueFd loopFd_;
    std::unique_ptr<QSocketNotifier> loopNotifier_;
    spa_source* tick_ = nullptr;
};

int PipeWireDriver::startStream(const VideoFormat& mode) {
    if (stream_)
        dropStream();
    const auto spa = SpaFromFourcc(mode.fourcc);
    if (!spa || mode.width == 0 || mode.height == 0)
        return -EINVAL;
    // target.object by serial; node.dont-reconnect so that the session manager does not move
    // the stream to another camera when this one goes away.
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Camera",
        PW_KEY_TARGET_OBJECT, serial_.c_str(), PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
    errno = 0;
    pw_stream* stream = pw_stream_new(pw_->core(), "webcam-demo", props); // takes props
    if (!stream) {
        const int rc = errno ? -errno : -ENOMEM;
        qCWarning(lcPipeWire, "pw_stream_new: %s", std::strerror(-rc));
        return rc;
    }
    stream_.reset(stream);
    streamEvents_ = {};
    streamEvents_.version = PW_VERSION_STREAM_EVENTS;
    streamEvents_.state_changed = &PipeWireDriver::onStateChanged;
    streamEvents_.param_changed = &PipeWireDriver::onParamChanged;
    streamEvents_.remove_buffer = &PipeWireDriver::onRemoveBuffer;
    streamEvents_.process = &PipeWireDriver::onProcess;
    pw_stream_add_listener(stream, &streamListener_, &streamEvents_, this);

    // One fixed mode: a node offered ranges picks its own first mode instead.
    std::uint8_t storage[512];
    const spa_pod* param = BuildModeParam(mode, storage, sizeof storage);
    if (!param) {
        dropStream();
        return -EINVAL;
    }
    const spa_pod* params[] = {param};

    qCDebug(lcPipeWire, "pw_stream_connect to serial %s: %s", serial_.c_str(),
            modeText(mode).c_str());
    streamFailed_ = false;
    negotiated_ = false;
    format_ = {};
    target_ = mode;
    link_ = Link::Negotiating;
    recheckLink_ = true;
    // Active from the start: PipeWire negotiates a link only once both its ends are active.
    // The camera then runs once in this mode (a camera whose port was given a mode but never
    // ran keeps that mode after our link goes, and hands it to the next link); its first frame
    // makes the stream inactive again unless a preview or grab wants it.
    const auto flags =
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
    if (int rc = pw_stream_connect(stream, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1)) {
        qCWarning(lcPipeWire, "pw_stream_connect: %s", std::strerror(-rc));
        dropStream();
        return rc;
    }
    runOnce_ = true;
    return 0;
}

QElapsedTimer startedNow() {
    QElapsedTimer timer;
    timer.start();
    return timer;
}

int remainingMs(const QElapsedTimer& since, int boundMs) {
    return static_cast<int>(std::max<qint64>(0, boundMs - since.elapsed()));
}

} // namespace

long long PipeWireBuffersOutstanding(const CaptureDriver& driver) {
    const auto* pipewire = dynamic_cast<const PipeWireDriver*>(&driver);
    return pipewire ? pipewire->buffersOutstanding() : -1;
}

std::unique_ptr<CaptureDriver> OpenPipeWireDriver(const std::string& serial, int width, int height,
                                                  int* error) {
    const ErrorSlot slot(error);
    const QElapsedTimer since = startedNow();
    auto fail = [&](int rc, const char* why) -> std::unique_ptr<CaptureDriver> {
        *error = rc;
        qCWarning(lcPipeWire, "Connect to camera %s failed after %lld ms: %s (%s)", serial.c_str(),
                  static_cast<long long>(since.elapsed()), why, std::strerror(-rc));
        return nullptr;
    };
    auto pw = PipeWireConnection::connect(kConnectMs, error);
    if (!pw)
        return fail(*error, *error == -ETIMEDOUT ? "the daemon did not answer"
                                                 : "no connection to the daemon");
    std::optional<std::uint32_t> nodeId;
    for (const auto& [id, global] : pw->globals()) {
        if (global.type == PW_TYPE_INTERFACE_Node && global.prop(PW_KEY_OBJECT_SERIAL) == serial &&
            global.prop(PW_KEY_MEDIA_CLASS) == "Video/Source")
            nodeId = id;
    }
    if (!nodeId)
        return fail(-ENODEV, "no camera node has this serial");
    auto driver = std::make_unique<PipeWireDriver>(std::move(pw), *nodeId, serial);
    if (int rc = driver->enumerateNode(remainingMs(since, kConnectMs)))
        return fail(rc, rc == -ETIMEDOUT ? "the node's formats did not come in time"
                        : rc == -EIO     ? "the camera node is in error"
                        : rc == -ENOTSUP ? "the camera offers no format we can show"
                                         : "the camera node went away");
    if (int rc = driver->negotiate(width, height, remainingMs(since, kConnectMs)))
        return fail(rc, rc == -ETIMEDOUT ? "the stream was not linked and negotiated in time"
                        : rc == -EIO     ? "the camera node is in error"
                        : rc == -EBUSY   ? "the camera gave another mode than the one asked for"
                        : rc == -ENODEV  ? "the camera went away or the link is not to it"
                                         : "the stream failed");
    *error = 0;
    return driver;
}

} // namespace capture
