// One cycle of the motion watch: take the new frame, count the change, and on motion save it.
// SPDX-License-Identifier: MIT
#include "watch/WatchCycle.h"

#include "watch/Snapshot.h"

#include <algorithm>
#include <string>
#include <utility>

namespace watch {

WatchCycle::WatchCycle(PreviewSource& source, WatchTimer& timer, Clock& clock, WatchView& view)
    : FSource(source), FTimer(timer), FClock(clock), FView(view) {}

void WatchCycle::Run() {
    // Off for the whole cycle, so cycles never overlap; an error leaves it off.
    FTimer.Stop();

    // The watch starts: temporaries that an earlier run killed halfway left in the working
    // directory, where the snapshots go, are removed once.
    if (!FStarted) {
        FStarted = true;
        RemoveStaleSnapshotTemporaries(".");
    }

    // The previous frame takes over the current frame's pixels. Swapping instead of copying
    // hands the old previous buffer to the current frame, which is sized and filled anew
    // below, so a cycle at an unchanged size allocates and copies nothing.
    swap(FPrevious, FCurrent);
    FView.ShowPrevious(FPrevious);

    const int width = FSource.PreviewWidth();
    const int height = FSource.PreviewHeight();
    FCurrent.SetSize(width, height);
    FSource.GrabPreviewArea(FCurrent, width, height);
    // Shown once it holds the grabbed pixels, so a view may copy the frame at this call.
    FView.ShowCurrent(FCurrent);

    const std::int32_t count =
        CountChangedPixels(FCurrent, FPrevious, FSource.PreviewWidth(), FSource.PreviewHeight());
    if (count <= kMotionLimit) {
        FTimer.SetInterval(kQuietInterval);
    } else {
        // The encoder reads the current frame in place; nothing changes it until the save
        // returns, so a separate snapshot copy would only cost time.
        const std::string built = SnapshotName(FClock.LocalNow());
        const std::string shownCount = " " + std::to_string(count);
        // Set before the save, so a snapshot that fails leaves the name it tried in the title.
        FView.SetTitle(built + shownCount);
        // A file name must not hold ':'; the title keeps the name as built.
        std::string name = built;
        name.erase(std::remove(name.begin(), name.end(), ':'), name.end());
        std::string written;
        try {
            written = SaveSnapshot(FCurrent, name);
        } catch (const SnapshotError& e) {
            if (!e.Name().empty() && e.Name() != name)
                FView.SetTitle(e.Name() + shownCount); // it failed at a counted name
            throw;
        }
        // An earlier snapshot already had the name: this one took a counted name beside it.
        if (written != name)
            FView.SetTitle(written + shownCount);
        if (FTimer.Interval() > kShortestInterval)
            FTimer.SetInterval(FTimer.Interval() / 2);
    }

    FTimer.Start();
}

} // namespace watch
