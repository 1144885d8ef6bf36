// The capture driver over a PipeWire camera node: a pw_stream run in the user-interface thread.
// SPDX-License-Identifier: MIT
#include "platform/capture/pipewire/PipeWireDriver.h"

#include "base/UniqueFd.h"
#include "platform/capture/driver/FormatText.h"
#include "platform/capture/driver/FrameSizes.h"
#include "platform/capture/frames/FrameConverter.h"
#include "platform/capture/pipewire/PipeWireCameraLink.h"
#include "platform/capture/pipewire/PipeWireConnection.h"
#include "platform/capture/pipewire/PipeWireModeChange.h"
#include "platform/capture/pipewire/PipeWireNode.h"
#include "platform/capture/pipewire/PipeWireStream.h"
#include "platform/capture/pipewire/PipeWireStreamWatch.h"

#include <QElapsedTimer>
#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <pipewire/pipewire.h>
#include <vector>

namespace capture {

namespace {

// The window waits for the daemon at most this long in any one call: Connect (the registry, the
// node's formats, linking and negotiating, together) and the synchronous part of a format
// change. A daemon answers in milliseconds and a link is negotiated in about 0.2 s even in the
// emulated test machine; what takes longer goes on from the loop while the window answers.
constexpr int kConnectMs = 500;
constexpr int kChangeMs = 500;
// The loop's own timer: the bounds are looked at this often while connected. It is a source of
// the loop itself, so that whoever waits on the loop's descriptor (the window's notifiers, or
// Grab's poll) wakes for it.
constexpr int kTickMs = 250;
// A driver that goes before the camera's first run waits this long for it (see
// PipeWireCameraLink::start).
constexpr int kFirstRunAtCloseMs = 250;

int RemainingMs(const QElapsedTimer& since, int boundMs) {
    return static_cast<int>(std::max<qint64>(0, boundMs - since.elapsed()));
}

// The composition of the camera node, the stream and the three machines over them (the link,
// the mode change and the stream's watch), all served from the user-interface thread.
class PipeWireDriver final : public CaptureDriver, private PipeWireCameraLink::Listener {
public:
    PipeWireDriver(std::unique_ptr<PipeWireConnection> pw, std::uint32_t nodeId,
                   const std::string& serial);
    ~PipeWireDriver() override;

    int enumerateNode(int timeoutMs) { return node_.bind(timeoutMs); }
    // A libcamera camera changes mode by a new link only (PipeWireModeChange::relinkOnly).
    void relinkOnly() { change_.relinkOnly(); }
    int negotiate(int width, int height, int timeoutMs);
    long long buffersOutstanding() const { return link_.outstanding(); }

    int pollFd() const override { return pw_->fd(); }
    int startStreaming() override;
    void stopStreaming() override;
    bool isStreaming() const override { return link_.active(); }
    int readLatestFrame(const FrameSink& sink) override;
    // Standalone: the frames come from no V4L2 descriptor whose quirks libv4lconvert could read.
    std::unique_ptr<FrameConverter> makeConverter() override {
        return FrameConverter::createStandalone();
    }
    int enumerateFormats(std::vector<PixelFormatChoice>& formats) override;
    // Raw frames taken stay in their buffers, where the stream has buffers enough.
    bool holdFrames(HeldRelease release, int most) override {
        const bool holding = static_cast<bool>(release);
        link_.keepConsumed(std::move(release), most);
        return holding;
    }
    void giveBackFrame(const unsigned char* data) override { link_.giveBackKept(data); }
    // The mode being applied while a change goes on, else the negotiated one at the size the
    // camera delivers in it.
    VideoFormat currentFormat() const override;
    int setFormat(const VideoFormat& wanted) override;
    int enumerateControls(std::vector<CameraControl>& controls) override;
    int setControl(std::uint32_t id, std::int64_t value) override;

    void setLossHandler(std::function<void()> lost) override {
        watch_.setLossHandler(std::move(lost));
    }
    // The stall rule runs on the stream's own buffers (PipeWireStreamWatch): what the window
    // read adds nothing to it.
    void watchPreview(bool) override {}
    void frameRead(FrameFate) override {}
    bool stalled() const override { return watch_.stalled(); }

private:
    void linkFramesCame() override;
    void linkStreamFailed(const char* error) override;

    // A size the camera was asked for and the one it delivers in its place (libcamera rounds),
    // as learned from its buffers on this connection.
    struct Rounded {
        std::uint32_t fourcc = 0;
        FrameSize asked;
        FrameSize delivered;
    };
    void learnDelivered();
    FrameSize askedSize(std::uint32_t fourcc, FrameSize delivered) const;

    int connectResult() const;
    std::optional<VideoFormat> offeredMode(const VideoFormat& wanted) const;
    bool gone() const { return node_.state().gone(*pw_); }
    bool lost() const;
    int check() const;
    bool wantsFrames() const;
    void advance();
    void serve();
    void serveFromLoop();

    // Destroyed in reverse: the machines, the stream and the node before the connection.
    std::unique_ptr<PipeWireConnection> pw_;
    std::string serial_;
    PipeWireNode node_;
    PipeWireStream stream_;
    PipeWireCameraLink link_;
    PipeWireModeChange change_;
    PipeWireStreamWatch watch_;
    base::UniqueFd loopFd_;
    std::unique_ptr<QSocketNotifier> loopNotifier_;
    spa_source* tick_ = nullptr;
    std::vector<Rounded> rounded_;
};

PipeWireDriver::PipeWireDriver(std::unique_ptr<PipeWireConnection> pw, std::uint32_t nodeId,
                               const std::string& serial)
    : pw_(std::move(pw)), serial_(serial), node_(*pw_, nodeId, serial),
      stream_(pw_->core(), serial), link_(stream_, *pw_, node_.state(), nodeId, *this),
      change_(link_, *pw_, node_.state(), serial), watch_(*pw_, serial) {
    // A frame read from its buffer while the daemon ran its next cycle is read again from the
    // newer one: that cycle gave the buffer back to the camera.
    link_.serveWhileReading([this] { pw_->dispatch(); });
}

PipeWireDriver::~PipeWireDriver() {
    watch_.setLossHandler({});
    loopNotifier_.reset();
    if (tick_)
        pw_loop_destroy_source(pw_->loop(), tick_);
    // A camera given a mode that never ran keeps holding its device after the link goes.
    if (link_.firstRun() && link_.hasStream() && link_.linked() && !lost())
        pw_->runUntil([this] { return !link_.firstRun() || lost(); }, kFirstRunAtCloseMs);
    link_.drop();
}

// Connect: links a stream in the mode the rule shared with the V4L2 driver picks among the
// camera's formats. Waits at most timeoutMs in all: for the link, then for the camera's first
// frame, which the loop waits for after that (one that never comes is a stall).
int PipeWireDriver::negotiate(int width, int height, int timeoutMs) {
    QElapsedTimer since;
    since.start();
    const VideoFormat mode = ChooseConnectMode(node_.formats(), static_cast<std::uint32_t>(width),
                                               static_cast<std::uint32_t>(height));
    if (int rc = link_.start(mode))
        return rc;
    pw_->runUntil(
        [this] {
            link_.advance();
            return link_.linked() || link_.failed() || lost();
        },
        RemainingMs(since, timeoutMs));
    if (int rc = connectResult())
        return rc;
    pw_->runUntil([this] { return !link_.firstRun() || lost(); }, RemainingMs(since, timeoutMs));
    serveFromLoop();
    return 0;
}

int PipeWireDriver::connectResult() const {
    if (gone())
        return -ENODEV;
    if (node_.state().inError())
        return -EIO;
    if (link_.failed())
        return link_.error();
    return link_.linked() ? 0 : -ETIMEDOUT;
}

int PipeWireDriver::startStreaming() {
    serve();
    if (int rc = check())
        return rc;
    if (int rc = link_.activate())
        return rc;
    watch_.want(wantsFrames());
    return 0;
}

void PipeWireDriver::stopStreaming() {
    link_.deactivate();
    watch_.want(wantsFrames());
}

int PipeWireDriver::readLatestFrame(const FrameSink& sink) {
    serve();
    if (int rc = check())
        return rc;
    if (!link_.active())
        return -EINVAL;
    // Frames of a mode being changed are not the mode the buffers are checked against.
    if (change_.busy() || !link_.linked() || !link_.negotiated()) {
        link_.release();
        return -EAGAIN;
    }
    const int rc = link_.consume(sink);
    if (rc && rc != -EAGAIN)
        qCDebug(lcPipeWire, "frame not shown: %s", std::strerror(-rc));
    return rc;
}

VideoFormat PipeWireDriver::currentFormat() const {
    if (change_.busy()) {
        // At the size it gave before, where it was seen to round this one.
        VideoFormat format = change_.target();
        for (const Rounded& r : rounded_) {
            if (r.fourcc == format.fourcc && r.asked == FrameSize{format.width, format.height}) {
                format.width = r.delivered.width;
                format.height = r.delivered.height;
            }
        }
        return format;
    }
    VideoFormat format = link_.format();
    if (const auto delivered = link_.delivered()) {
        format.width = delivered->width;
        format.height = delivered->height;
    }
    return format;
}

// The camera's formats, each size it was seen to round listed as the size it delivers: that
// is what the dialog shows and what setFormat takes back.
int PipeWireDriver::enumerateFormats(std::vector<PixelFormatChoice>& formats) {
    serve();
    if (lost())
        return -ENODEV;
    formats = node_.formats();
    for (const Rounded& r : rounded_) {
        for (PixelFormatChoice& format : formats) {
            if (format.fourcc != r.fourcc)
                continue;
            auto& sizes = format.sizes;
            const auto listed = [&](FrameSize size) {
                return std::find_if(sizes.begin(), sizes.end(), [&](const FrameSizeChoice& s) {
                    return s.width == size.width && s.height == size.height;
                });
            };
            const auto asked = listed(r.asked);
            if (asked == sizes.end())
                continue;
            if (listed(r.delivered) != sizes.end()) {
                sizes.erase(asked);
            } else {
                asked->width = r.delivered.width;
                asked->height = r.delivered.height;
            }
        }
    }
    return 0;
}

void PipeWireDriver::learnDelivered() {
    const VideoFormat& format = link_.format();
    const auto delivered = link_.delivered();
    const FrameSize asked{format.width, format.height};
    const auto known = std::find_if(rounded_.begin(), rounded_.end(), [&](const Rounded& r) {
        return r.fourcc == format.fourcc && r.asked == asked;
    });
    if (!delivered) {
        if (known != rounded_.end() && link_.negotiated())
            rounded_.erase(known);
        return;
    }
    const FrameSize size{delivered->width, delivered->height};
    if (known != rounded_.end())
        known->delivered = size;
    else
        rounded_.push_back({format.fourcc, asked, size});
}

// The size to ask the camera for to get delivered: the one it rounded to that, else itself.
FrameSize PipeWireDriver::askedSize(std::uint32_t fourcc, FrameSize delivered) const {
    for (const Rounded& r : rounded_) {
        if (r.fourcc == fourcc && r.delivered == delivered)
            return r.asked;
    }
    return delivered;
}

// Gives the linked stream the new format, as a renegotiation; relinks only when the node
// refuses that. Waits at most kChangeMs; the rest goes on from the loop, and a mode the camera
// refuses there brings the previous one back (logged).
int PipeWireDriver::setFormat(const VideoFormat& wanted) {
    if (link_.active())
        return -EBUSY;
    serve();
    if (lost())
        return -ENODEV;
    const std::optional<VideoFormat> mode = offeredMode(wanted);
    if (!mode)
        return -EINVAL;
    if (!change_.busy() && link_.linked() && link_.format() == *mode)
        return 0;
    change_.begin(*mode);
    watch_.changeBegins();
    pw_->runUntil(
        [this] {
            advance();
            return !change_.busy() || lost();
        },
        kChangeMs);
    serve();
    if (lost())
        return -ENODEV;
    if (!change_.busy())
        return change_.result();
    qCInfo(lcPipeWire, "format change to %s goes on from the loop", ModeText(*mode).c_str());
    return 0;
}

// wanted, at the fastest rate of its size where it leaves the rate open; nothing (logged) when
// the camera does not offer its format.
std::optional<VideoFormat> PipeWireDriver::offeredMode(const VideoFormat& wanted) const {
    const auto& formats = node_.formats();
    const auto format = std::find_if(formats.begin(), formats.end(),
                                     [&](const auto& f) { return f.fourcc == wanted.fourcc; });
    if (format == formats.end()) {
        qCWarning(lcPipeWire, "format %s refused: the camera does not offer it",
                  FourccText(wanted.fourcc).c_str());
        return std::nullopt;
    }
    VideoFormat mode = wanted;
    FrameSize asked = askedSize(wanted.fourcc, {wanted.width, wanted.height});
    const bool listed =
        std::any_of(format->sizes.begin(), format->sizes.end(), [&](const FrameSizeChoice& s) {
            return s.width == asked.width && s.height == asked.height;
        });
    if (!listed) {
        // A size the camera delivers for one it lists, remembered from an earlier connection
        // (this one has not seen it yet): the listed size that covers it, where that lacks no
        // more than a camera's rounding takes away.
        const VideoFormat covering = ChooseMode(*format, asked.width, asked.height);
        const FrameSize cover{covering.width, covering.height};
        if (cover.width >= asked.width && cover.height >= asked.height &&
            std::uint64_t{asked.width} * 8 >= std::uint64_t{cover.width} * 7 &&
            std::uint64_t{asked.height} * 8 >= std::uint64_t{cover.height} * 7)
            asked = cover;
    }
    mode.width = asked.width;
    mode.height = asked.height;
    if (!mode.interval.known()) {
        const VideoFormat fastest = ChooseMode(*format, mode.width, mode.height);
        if (fastest.width == mode.width && fastest.height == mode.height)
            mode.interval = fastest.interval;
    }
    return mode;
}

int PipeWireDriver::enumerateControls(std::vector<CameraControl>& controls) {
    if (int rc = check())
        return rc;
    return node_.enumerateControls(kChangeMs, controls);
}

int PipeWireDriver::setControl(std::uint32_t id, std::int64_t value) {
    if (int rc = check())
        return rc;
    return node_.setControl(id, value);
}

// Buffers came: the stream is not silent, a change may see its new mode, and the camera's
// first run in a mode ends with its first frame.
void PipeWireDriver::linkFramesCame() {
    learnDelivered();
    watch_.heard();
    change_.frameCame();
    if (!change_.busy())
        link_.endFirstRun();
}

// During a change a failed stream is the camera refusing the mode, handled there.
void PipeWireDriver::linkStreamFailed(const char* error) {
    if (!change_.busy())
        qCWarning(lcPipeWire, "camera %s lost: the stream failed: %s", serial_.c_str(), error);
}

// Gone, or the stream failed, a change could not bring any mode back, the stream stalled or
// the node is in error.
bool PipeWireDriver::lost() const {
    return gone() || (link_.streamFailed() && !change_.busy()) || change_.lostCamera() ||
           watch_.stalled() || node_.state().inError();
}

// -ENODEV once the camera, the stream or the daemon is gone: the window then tears down.
int PipeWireDriver::check() const {
    if (lost())
        return -ENODEV;
    return link_.hasStream() || change_.busy() ? 0 : -ENODEV;
}

// The stream wants frames: a preview or grab, or the camera's first run in a new mode.
bool PipeWireDriver::wantsFrames() const {
    return (link_.active() || link_.firstRun()) && !change_.busy() && link_.linked() && !lost();
}

void PipeWireDriver::advance() {
    link_.advance();
    change_.step();
    if (!change_.busy())
        watch_.changeEnds();
}

// Dispatches what the daemon sent, moves the machines on, looks at the bounds, and reports a
// loss found between calls.
void PipeWireDriver::serve() {
    pw_->dispatch();
    advance();
    if (!lost())
        watch_.look(link_.format().interval);
    watch_.want(wantsFrames());
    watch_.report(lost());
}

// From now on the loop is served whenever it has something, and the bounds are looked at on a
// timer, for as long as the driver lives. The descriptor is a duplicate: the window watches the
// loop's own one while it previews, and one notifier per descriptor is Qt's rule.
void PipeWireDriver::serveFromLoop() {
    loopFd_.reset(::fcntl(pw_->fd(), F_DUPFD_CLOEXEC, 0));
    if (loopFd_.isValid()) {
        loopNotifier_ = std::make_unique<QSocketNotifier>(loopFd_.get(), QSocketNotifier::Read);
        QObject::connect(loopNotifier_.get(), &QSocketNotifier::activated, loopNotifier_.get(),
                         [this] { serve(); });
    } else {
        qCWarning(lcPipeWire, "dup of the loop's descriptor: %s", std::strerror(errno));
    }
    // Nothing to do in the timer's own callback (it runs inside the dispatch): serve() looks at
    // the bounds after every dispatch.
    tick_ = pw_loop_add_timer(
        pw_->loop(), [](void*, std::uint64_t) {}, nullptr);
    if (tick_) {
        timespec interval = {0, kTickMs * 1000000L};
        pw_loop_update_timer(pw_->loop(), tick_, &interval, &interval, false);
    } else {
        qCWarning(lcPipeWire, "no timer on the loop: %s", std::strerror(errno));
    }
}

} // namespace

long long PipeWireBuffersOutstanding(const CaptureDriver& driver) {
    const auto* pipewire = dynamic_cast<const PipeWireDriver*>(&driver);
    return pipewire ? pipewire->buffersOutstanding() : -1;
}

std::unique_ptr<CaptureDriver> OpenPipeWireDriver(const std::string& serial, int width, int height,
                                                  int* error) {
    const ErrorSlot slot(error);
    QElapsedTimer since;
    since.start();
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
    // The registry lists a node's object path, not always its device.api.
    const auto& props = pw->globals().at(*nodeId);
    const bool libcamera = props.prop("device.api") == "libcamera" ||
                           props.prop(PW_KEY_OBJECT_PATH).starts_with("libcamera:");
    auto driver = std::make_unique<PipeWireDriver>(std::move(pw), *nodeId, serial);
    if (libcamera)
        driver->relinkOnly();
    if (int rc = driver->enumerateNode(RemainingMs(since, kConnectMs)))
        return fail(rc, rc == -ETIMEDOUT ? "the node's formats did not come in time"
                        : rc == -EIO     ? "the camera node is in error"
                        : rc == -ENOTSUP ? "the camera offers no format we can show"
                                         : "the camera node went away");
    if (int rc = driver->negotiate(width, height, RemainingMs(since, kConnectMs)))
        return fail(rc, rc == -ETIMEDOUT ? "the stream was not linked and negotiated in time"
                        : rc == -EIO     ? "the camera node is in error"
                        : rc == -EBUSY   ? "the camera gave another mode than the one asked for"
                        : rc == -ENODEV  ? "the camera went away or the link is not to it"
                                         : "the stream failed");
    *error = 0;
    return driver;
}

} // namespace capture
