// Waiting for a lost camera to come back: its backend's watch, and the tries to connect again.
// SPDX-License-Identifier: MIT
#pragma once

#include "platform/capture/driver/CameraBackend.h"

#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>

class QSocketNotifier;

namespace capture {

// Tries to connect again whenever the system says a camera may have come: a burst of events
// gets one try shortly after it, and a few more over the next seconds while the try fails (a
// node that appears may open only once udev has set it up; a camera node may list only once
// the session has bound it). Between events nothing runs. A watch that cannot be made, or
// whose daemon goes away, is made again with a growing pause, with a try each time it is.
class CameraReturn final : public QObject {
public:
    using WatchSource = std::function<std::unique_ptr<CameraWatch>()>;
    // True once connected again: no more tries after it.
    using Attempt = std::function<bool()>;

    // tryAtStart: one try at once, for a camera that may be back before the watch listened.
    CameraReturn(WatchSource source, Attempt attempt, bool tryAtStart);
    ~CameraReturn() override;

    // Whether a try is running now: the attempt may end the waiting, and this object must
    // then be deleted later, not from inside its own call.
    bool trying() const { return trying_; }
    // Stops every watch and try; nothing is called from here on.
    void stop();

private:
    void makeWatch();
    void onEvents();
    void scheduleTries();
    void attemptNow();

    WatchSource source_;
    Attempt attempt_;
    std::unique_ptr<CameraWatch> watch_;
    std::unique_ptr<QSocketNotifier> notifier_;
    QTimer tryTimer_;   // the next try after an event
    QTimer watchTimer_; // the next making of a watch that could not be made
    int step_ = 0;      // which of the tries after the last event comes next
    int watchPauseMs_ = 0;
    bool trying_ = false;
    bool stopped_ = false;
};

} // namespace capture
