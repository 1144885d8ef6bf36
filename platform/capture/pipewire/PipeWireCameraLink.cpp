// The link of our stream to the camera node: made in one mode, negotiated, checked, run.
// SPDX-License-Identifier: MIT
#include "platform/capture/pipewire/PipeWireCameraLink.h"

#include "platform/capture/driver/FormatText.h"
#include "platform/capture/driver/Logging.h"
#include "platform/capture/pipewire/PipeWireFormats.h"
#include "platform/capture/pipewire/PipeWireLinks.h"

#include <cerrno>
#include <cstring>

namespace capture {

namespace {

bool SameMode(const VideoFormat& a, const VideoFormat& b) {
    if (a.fourcc != b.fourcc || a.width != b.width || a.height != b.height)
        return false;
    // A mode asked with its rate left open takes the rate the camera gives.
    return !a.interval.known() || !b.interval.known() || a.interval == b.interval;
}

} // namespace

PipeWireCameraLink::PipeWireCameraLink(PipeWireStreamPort& stream, PipeWireDaemon& daemon,
                                       const PipeWireCameraState& camera, std::uint32_t cameraNode,
                                       Listener& listener)
    : stream_(stream), daemon_(daemon), camera_(camera), cameraNode_(cameraNode),
      listener_(listener) {}

int PipeWireCameraLink::start(const VideoFormat& mode) {
    drop();
    if (!SpaFromFourcc(mode.fourcc) || mode.width == 0 || mode.height == 0)
        return -EINVAL;
    streamFailed_ = false;
    format_ = {};
    mode_ = mode;
    state_ = State::Negotiating;
    recheck_ = true;
    if (int rc = stream_.connect(mode, *this)) {
        drop();
        return rc;
    }
    // The camera runs once in this mode: a camera whose port was given a mode but never ran
    // keeps that mode after our link goes, and hands it to the next link. Its first frame
    // makes the stream inactive again unless a preview or grab wants it.
    firstRun_ = true;
    return 0;
}

int PipeWireCameraLink::renegotiate(const VideoFormat& mode) {
    if (int rc = stream_.updateFormat(mode))
        return rc;
    qCDebug(lcPipeWire, "new format on the linked stream: %s", ModeText(mode).c_str());
    mode_ = mode;
    state_ = State::Negotiating;
    recheck_ = false;
    firstRun_ = true;
    paused_ = false;
    applyActive();
    return 0;
}

void PipeWireCameraLink::drop() {
    buffers_.release();
    stream_.disconnect();
    negotiated_ = false;
    paused_ = false;
    state_ = State::Failed;
    error_ = -ENODEV;
}

void PipeWireCameraLink::advance() {
    if (state_ == State::Checking && daemon_.answered(checkSeq_)) {
        error_ = checkLink();
        state_ = error_ ? State::Failed : State::Linked;
    }
    if ((state_ == State::Negotiating || state_ == State::Checking) && streamFailed_) {
        state_ = State::Failed;
        error_ = -EINVAL;
    }
}

int PipeWireCameraLink::activate() {
    if (active_)
        return 0;
    buffers_.release(); // a frame from before the start is stale
    active_ = true;
    // While a change waits for the camera to go idle the stream stays inactive; the change
    // makes it active again.
    if (stream_.connected() && !paused_) {
        if (int rc = stream_.setActive(true)) {
            qCWarning(lcPipeWire, "pw_stream_set_active(true): %s", std::strerror(-rc));
            active_ = false;
            return rc;
        }
    }
    return 0;
}

void PipeWireCameraLink::deactivate() {
    buffers_.release();
    if (!active_)
        return;
    active_ = false;
    applyActive();
}

void PipeWireCameraLink::pause() {
    paused_ = true;
    if (stream_.connected())
        stream_.setActive(false);
}

void PipeWireCameraLink::endFirstRun() {
    if (!firstRun_ || state_ != State::Linked)
        return;
    firstRun_ = false;
    if (!active_) {
        buffers_.release();
        applyActive();
    }
}

bool PipeWireCameraLink::othersLinked() const {
    return OthersLinked(daemon_.globals(), stream_.nodeId(), cameraNode_);
}

void PipeWireCameraLink::onStreamError(const char* error) {
    streamFailed_ = true;
    listener_.linkStreamFailed(error);
}

void PipeWireCameraLink::onStreamFormat(const spa_pod* param) {
    if (!param) {
        // The link was torn down for renegotiation (the camera suspended, say).
        negotiated_ = false;
        return;
    }
    const auto offer = ParseFormatOffer(param);
    if (!offer || offer->size.minWidth != offer->size.maxWidth) {
        qCWarning(lcPipeWire, "stream: negotiated a format we cannot read");
        streamFailed_ = true;
        return;
    }
    VideoFormat format;
    format.fourcc = offer->fourcc;
    format.width = offer->size.minWidth;
    format.height = offer->size.minHeight;
    format.interval = offer->intervals.empty() ? mode_.interval : offer->intervals.front();
    buffers_.release();
    format_ = format;
    negotiated_ = true;
    qCDebug(lcPipeWire, "stream: format %s", ModeText(format).c_str());
    if (state_ == State::Negotiating)
        negotiatedIn(format);
}

// A format while negotiating: the mode asked for ends it (a new link is checked in the registry
// first); another mode is a new link given the camera's old one, or a link to another camera.
// A renegotiation may pass through the old format first.
void PipeWireCameraLink::negotiatedIn(const VideoFormat& format) {
    if (SameMode(mode_, format)) {
        if (!recheck_) {
            state_ = State::Linked;
            return;
        }
        checkSeq_ = daemon_.startSync();
        state_ = State::Checking;
    } else if (recheck_) {
        qCDebug(lcPipeWire, "stream negotiated %s, not %s", ModeText(format).c_str(),
                ModeText(mode_).c_str());
        state_ = State::Failed;
        error_ = -EBUSY;
    }
}

// Newest frame wins; its chunk tells the picture the camera really delivers.
void PipeWireCameraLink::onProcess() {
    if (buffers_.takeReady() > 0) {
        if (negotiated_)
            buffers_.examine(format_);
        listener_.linkFramesCame();
    }
}

void PipeWireCameraLink::applyActive() {
    if (stream_.connected() && !camera_.gone(daemon_))
        stream_.setActive((active_ || firstRun_) && !paused_);
}

// Checks that the stream was linked to this camera and no other.
int PipeWireCameraLink::checkLink() const {
    std::uint32_t other = 0;
    const int rc = CheckStreamLinks(daemon_.globals(), stream_.nodeId(), cameraNode_, &other);
    if (rc && other)
        qCWarning(lcPipeWire, "stream linked to node %u, not camera node %u", other, cameraNode_);
    else if (rc)
        qCWarning(lcPipeWire, "stream negotiated but no link to it is listed");
    return rc;
}

} // namespace capture
