// A mode change of the PipeWire driver: renegotiated in place, else relinked, else undone.
// SPDX-License-Identifier: MIT
#include "platform/capture/pipewire/PipeWireModeChange.h"

#include "platform/capture/driver/FormatText.h"
#include "platform/capture/driver/Logging.h"

#include <cerrno>
#include <cstring>

namespace capture {

namespace {

// How long the node may take to renegotiate the link (a first frame in the new format once the
// daemon has taken it; two frame intervals more for a slow camera), to go idle before a new
// format or link, and to link; how long a new link waits after a refusal, and how often.
constexpr std::int64_t kRenegotiateMs = 1500;
constexpr std::int64_t kSettleMs = 1000;
constexpr std::int64_t kLinkMs = 5000;
constexpr std::int64_t kRetryMs = 250;
constexpr int kRetries = 4;

} // namespace

PipeWireModeChange::PipeWireModeChange(PipeWireCameraLink& link, PipeWireDaemon& daemon,
                                       const PipeWireCameraState& camera, std::string serial,
                                       MonotonicMs now)
    : link_(link), daemon_(daemon), camera_(camera), serial_(std::move(serial)),
      now_(std::move(now)) {}

void PipeWireModeChange::begin(const VideoFormat& mode) {
    if (!busy())
        previous_ = link_.format();
    target_ = mode;
    restoring_ = false;
    retries_ = 0;
    link_.release();
    if (!link_.hasStream() || !link_.linked()) {
        relink();
        return;
    }
    // A renegotiation changes the camera under every program that streams it (theirs then get
    // frames of a mode they did not ask for): while another program is linked to the camera,
    // only a new link is tried, which the camera refuses in another mode.
    if (link_.othersLinked()) {
        qCDebug(lcPipeWire, "another program streams the camera: relinking, not renegotiating");
        relink();
        return;
    }
    if (relinkOnly_) {
        relink();
        return;
    }
    // A camera that runs while its format changes comes back running but silent: let it go idle
    // first (it stays running while another program streams it; then the wait ends at its
    // bound and the change is tried all the same). The wait starts once the daemon has taken
    // the pause: a stopped daemon would take the pause and the new format at once, the camera
    // still running.
    link_.cancelFirstRun();
    link_.pause();
    step_ = Step::Pausing;
    seq_ = daemon_.startSync();
    stepSince_ = -1;
}

void PipeWireModeChange::step() {
    if (!busy())
        return;
    if (gone()) {
        finish(-ENODEV);
        return;
    }
    switch (step_) {
    case Step::Pausing:
        pausing();
        break;
    case Step::Update:
        updating();
        break;
    case Step::Settling:
        settling();
        break;
    case Step::Retry:
        if (stepMs() >= kRetryMs)
            dropAndWait();
        break;
    case Step::Dropping:
        dropping();
        break;
    case Step::Linking:
        linking();
        break;
    case Step::None:
        break;
    }
}

void PipeWireModeChange::frameCame() {
    if (step_ == Step::Update && link_.linked())
        frameInMode_ |= link_.holdsFrameOfItsMode();
}

void PipeWireModeChange::pausing() {
    if (!daemon_.answered(seq_))
        return;
    if (stepSince_ < 0)
        stepSince_ = now_();
    if (!camera_.running() || stepMs() > kSettleMs)
        updateFormat();
}

// The stream's side takes the new format even where the camera cannot change (another program
// streams it in its mode): a frame of exactly the new mode is what shows it applied. The node
// has its bound once the daemon has taken the format.
void PipeWireModeChange::updating() {
    if (link_.linked() && frameInMode_) {
        finish(0);
        return;
    }
    if (link_.streamFailed() || link_.failed()) {
        qCDebug(lcPipeWire, "the node refused the new format on the link; relinking");
        relink();
        return;
    }
    if (stepSince_ < 0 && daemon_.answered(seq_))
        stepSince_ = now_();
    if (stepSince_ >= 0 && stepMs() > renegotiateBoundMs()) {
        qCDebug(lcPipeWire, "no frame in the new format within %lld ms; relinking",
                static_cast<long long>(renegotiateBoundMs()));
        relink();
    }
}

// A camera still running in the old mode when our link goes would give the next link that mode
// (and buffers filled for it): let it go idle first. It stays running when another program
// streams it; then the wait ends at its bound.
void PipeWireModeChange::settling() {
    if (camera_.running() && stepMs() <= kSettleMs && !(link_.hasStream() && link_.othersLinked()))
        return;
    idleAtSettle_ = !camera_.running();
    dropAndWait();
}

void PipeWireModeChange::dropping() {
    if (!daemon_.answered(seq_))
        return;
    if (int rc = link_.start(target_)) {
        relinkFailed(rc);
        return;
    }
    step_ = Step::Linking;
    stepSince_ = now_();
}

void PipeWireModeChange::linking() {
    if (link_.linked())
        finish(restoring_ ? -EINVAL : 0);
    else if (link_.failed())
        relinkFailed(link_.error());
    else if (stepMs() > kLinkMs)
        relinkFailed(-ETIMEDOUT);
}

void PipeWireModeChange::updateFormat() {
    if (link_.renegotiate(target_)) {
        relink();
        return;
    }
    step_ = Step::Update;
    frameInMode_ = false;
    seq_ = daemon_.startSync();
    stepSince_ = -1;
}

// Relinks in the target mode: our stream goes inactive, the camera idle, then a new stream.
void PipeWireModeChange::relink() {
    stepSince_ = now_();
    if (link_.hasStream() && !gone()) {
        link_.pause();
        step_ = Step::Settling;
        return;
    }
    dropAndWait();
}

// The old stream goes and the daemon takes its link down before a new one is made: while it
// stands, the camera keeps the old format and a new link would be given that one.
void PipeWireModeChange::dropAndWait() {
    link_.drop();
    seq_ = daemon_.startSync();
    step_ = Step::Dropping;
    stepSince_ = now_();
}

void PipeWireModeChange::relinkFailed(int rc) {
    if (retries_ < kRetries && mayRetry(rc)) {
        retryShortly();
        return;
    }
    if (restoring_) {
        qCWarning(lcPipeWire, "camera %s lost: the previous mode %s did not come back (%s)",
                  serial_.c_str(), ModeText(previous_).c_str(), std::strerror(-rc));
        lostCamera_ = true;
        finish(-ENODEV);
        return;
    }
    qCWarning(lcPipeWire, "format %s refused by camera %s (%s); back to %s",
              ModeText(target_).c_str(), serial_.c_str(), std::strerror(-rc),
              ModeText(previous_).c_str());
    restoring_ = true;
    retries_ = 0;
    target_ = previous_;
    relink();
}

// An idle camera that had not let go of the old mode yet gives a new link that one: it is
// tried again shortly (one that another program keeps running cannot change its mode). Going
// back is tried a few times too, since a busy daemon may list the new link late.
bool PipeWireModeChange::mayRetry(int rc) const {
    if (rc == -EBUSY && idleAtSettle_)
        return true;
    if (!restoring_ || gone())
        return false;
    qCDebug(lcPipeWire, "the previous mode did not come back (%s); again", std::strerror(-rc));
    return true;
}

void PipeWireModeChange::retryShortly() {
    ++retries_;
    step_ = Step::Retry;
    stepSince_ = now_();
}

void PipeWireModeChange::finish(int rc) {
    step_ = Step::None;
    result_ = rc;
    link_.endPause();
    if (rc == 0)
        qCInfo(lcPipeWire, "format %s applied", ModeText(link_.format()).c_str());
}

std::int64_t PipeWireModeChange::renegotiateBoundMs() const {
    return kRenegotiateMs + 2 * target_.interval.milliseconds();
}

} // namespace capture
