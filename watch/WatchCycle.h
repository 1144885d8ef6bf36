// One cycle of the motion watch, against abstract pixel source, timer, clock and view.
// SPDX-License-Identifier: MIT
#pragma once

#include "watch/Frame.h"

#include <cstdint>
#include <ctime>
#include <string>

namespace watch {

// What the preview area displays.
class PreviewSource {
public:
    virtual ~PreviewSource() = default;
    virtual int PreviewWidth() const = 0;
    virtual int PreviewHeight() const = 0;
    // Copies the displayed rectangle (0, 0, width, height) unscaled into frame at (0, 0);
    // frame has already been sized to width x height.
    virtual void GrabPreviewArea(Frame& frame, int width, int height) = 0;
};

// The watch timer. Starting gives a fresh countdown of the current interval; setting the
// interval while stopped only stores it.
class WatchTimer {
public:
    virtual ~WatchTimer() = default;
    virtual void Start() = 0;
    virtual void Stop() = 0;
    virtual bool IsActive() const = 0;
    virtual std::uint32_t Interval() const = 0;
    virtual void SetInterval(std::uint32_t ms) = 0;
};

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::tm LocalNow() = 0;
};

// The window title and the two thumbnails. The frames passed in belong to the cycle and stay
// alive with it; ShowCurrent comes after the grab, so the frame already holds its pixels.
class WatchView {
public:
    virtual ~WatchView() = default;
    virtual void SetTitle(const std::string& title) = 0;
    virtual void ShowCurrent(const Frame& frame) = 0;
    virtual void ShowPrevious(const Frame& frame) = 0;
};

inline constexpr std::uint32_t kQuietInterval = 8000;
inline constexpr std::uint32_t kShortestInterval = 1000;
inline constexpr std::int32_t kMotionLimit = 600;

class WatchCycle {
public:
    WatchCycle(PreviewSource& source, WatchTimer& timer, Clock& clock, WatchView& view);

    // Runs one cycle; the first also removes the stale snapshot temporaries of the working
    // directory (RemoveStaleSnapshotTemporaries). Throws (SnapshotError or another std::exception)
    // when a step fails; the timer is then left off.
    void Run();

    const Frame& Current() const { return FCurrent; }
    const Frame& Previous() const { return FPrevious; }

private:
    PreviewSource& FSource;
    WatchTimer& FTimer;
    Clock& FClock;
    WatchView& FView;
    Frame FCurrent;
    Frame FPrevious;
    bool FStarted = false;
};

} // namespace watch
