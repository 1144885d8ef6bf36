// Waiting for a lost camera to come back: its backend's watch, and the tries to connect again.
// SPDX-License-Identifier: MIT
#include "platform/capture/window/CameraReturn.h"

#include "platform/capture/driver/Logging.h"

#include <QSocketNotifier>
#include <algorithm>
#include <array>
#include <utility>

namespace capture {

namespace {

// The pauses before the tries that follow an event: the first lets a burst of events (a USB
// camera's capture and metadata nodes, udev's changes after) settle into one try; the later
// ones cover a node that was not ready at the first. About 3 s in all.
constexpr std::array kTryPausesMs = {50, 200, 400, 800, 1600};
// A watch that could not be made (no daemon yet) is made again after 1 s, then twice as long
// each time, up to this.
constexpr int kFirstWatchPauseMs = 1000;
constexpr int kLongestWatchPauseMs = 30000;

} // namespace

CameraReturn::CameraReturn(WatchSource source, Attempt attempt, bool tryAtStart)
    : source_(std::move(source)), attempt_(std::move(attempt)) {
    tryTimer_.setSingleShot(true);
    watchTimer_.setSingleShot(true);
    QObject::connect(&tryTimer_, &QTimer::timeout, this, [this] { attemptNow(); });
    QObject::connect(&watchTimer_, &QTimer::timeout, this, [this] {
        makeWatch();
        if (watch_) {
            step_ = 0;
            attemptNow(); // it may have come while nothing listened
        }
    });
    makeWatch();
    if (tryAtStart)
        tryTimer_.start(0);
}

CameraReturn::~CameraReturn() {
    stop();
}

void CameraReturn::stop() {
    stopped_ = true;
    tryTimer_.stop();
    watchTimer_.stop();
    if (notifier_)
        notifier_->setEnabled(false);
}

void CameraReturn::makeWatch() {
    notifier_.reset();
    watch_ = source_();
    if (!watch_) {
        watchPauseMs_ = watchPauseMs_ == 0 ? kFirstWatchPauseMs
                                           : std::min(2 * watchPauseMs_, kLongestWatchPauseMs);
        qCDebug(lcWindow, "no watch for the camera's return; again in %d ms", watchPauseMs_);
        watchTimer_.start(watchPauseMs_);
        return;
    }
    watchPauseMs_ = 0;
    notifier_ = std::make_unique<QSocketNotifier>(watch_->fd(), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { onEvents(); });
}

void CameraReturn::onEvents() {
    if (stopped_ || !watch_)
        return;
    const bool camera = watch_->takeEvents();
    if (watch_->ended()) {
        qCWarning(lcWindow, "the watch for the camera's return ended; it is made again");
        // Not from inside its own notifier's signal: the notifier goes with the watch.
        notifier_->setEnabled(false);
        notifier_.release()->deleteLater();
        watch_.reset();
        watchTimer_.start(kFirstWatchPauseMs);
        return;
    }
    if (camera)
        scheduleTries();
}

void CameraReturn::scheduleTries() {
    step_ = 0;
    tryTimer_.start(kTryPausesMs[0]);
}

void CameraReturn::attemptNow() {
    if (stopped_)
        return;
    trying_ = true;
    const bool back = attempt_();
    trying_ = false;
    if (back || stopped_)
        return;
    if (++step_ < static_cast<int>(kTryPausesMs.size()))
        tryTimer_.start(kTryPausesMs[static_cast<std::size_t>(step_)]);
}

} // namespace capture
