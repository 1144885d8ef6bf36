// The video-format dialog: the device's pixel formats, frame sizes and frame rates to choose from.
// SPDX-License-Identifier: MIT
#pragma once

#include "platform/capture/CaptureDriver.h"
#include "platform/capture/FrameSizes.h"

#include <QDialog>
#include <functional>
#include <vector>

class QComboBox;

namespace capture {

class FormatDialog : public QDialog {
    Q_OBJECT

public:
    FormatDialog(std::vector<PixelFormatChoice> formats, const VideoFormat& current,
                 QWidget* parent);

    const std::vector<PixelFormatChoice>& formats() const { return formats_; }
    // The entry selected now; its interval is 0/0 when the size lists no rates.
    VideoFormat chosen() const;
    // Selects the given entry (interval 0/0: the size's first rate). False, and nothing
    // changed, when the lists do not have it.
    bool select(const VideoFormat& format);

private:
    void fillSizes();
    void fillRates();
    void formatChanged();
    void remember();

    std::vector<PixelFormatChoice> formats_;
    VideoFormat last_; // the size and rate chosen before the pixel format changes
    QComboBox* format_;
    QComboBox* size_;
    QComboBox* rate_;
};

// Where the dialog's lists land when the pixel format changes to `format`: the size and
// interval chosen before when it offers them, else the size ChooseFrameSize picks for the
// previous size and that size's highest rate. Indices into format.sizes and its intervals;
// -1 where a list is empty.
struct ChoiceIndex {
    int size = -1;
    int rate = -1;
    friend bool operator==(const ChoiceIndex&, const ChoiceIndex&) = default;
};
ChoiceIndex NearestChoice(const PixelFormatChoice& format, const VideoFormat& previous);
// The index of previous in intervals, else of the highest rate; -1 for an empty list.
int NearestRate(const std::vector<FrameInterval>& intervals, const FrameInterval& previous);

// Runs the dialog modally and returns its result. When a hook is set it is called with the
// dialog once the modal loop runs, so a test can choose and accept() or reject() it.
int RunFormatDialog(FormatDialog& dialog);

using FormatDialogHook = std::function<void(FormatDialog&)>;
// Test seam; an empty function removes the hook.
void SetFormatDialogHook(FormatDialogHook hook);

// Test seam: a hook in force while this object lives; the previous one comes back after.
class ScopedFormatDialogHook {
public:
    explicit ScopedFormatDialogHook(FormatDialogHook hook);
    ~ScopedFormatDialogHook();
    ScopedFormatDialogHook(const ScopedFormatDialogHook&) = delete;
    ScopedFormatDialogHook& operator=(const ScopedFormatDialogHook&) = delete;

private:
    FormatDialogHook previous_;
};

} // namespace capture
