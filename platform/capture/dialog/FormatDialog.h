// The video-format dialog: the device's pixel formats, frame sizes and frame rates to choose from.
// SPDX-License-Identifier: MIT
#pragma once

#include "platform/capture/driver/CameraControls.h"
#include "platform/capture/driver/CameraInfo.h"
#include "platform/capture/driver/CaptureDriver.h"
#include "platform/capture/driver/FrameSizes.h"

#include <QDialog>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QPushButton;
class QTabWidget;
class QVBoxLayout;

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

    // The Camera row: the cameras to choose from, `current` (the one in use) selected. A
    // current camera the list lacks is listed alone.
    void setCameras(const std::vector<CameraInfo>& cameras, const CameraInfo& current);
    // The id of the camera selected now, and whether it is another than the one in use (then
    // the format and the controls, which belong to the camera in use, are greyed).
    std::string chosenCamera() const;
    bool cameraChanged() const;
    // Selects the camera with that id; false when it is not listed.
    bool selectCamera(const std::string& id);

    // The picture controls of the camera in use. A change calls set at once (the preview shows
    // it); read gives the controls afresh after it, for the states that follow (auto exposure
    // greys the exposure time).
    using ControlSetter = std::function<int(std::uint32_t id, std::int64_t value)>;
    using ControlReader = std::function<std::vector<CameraControl>()>;
    void setControls(std::vector<CameraControl> controls, ControlSetter set, ControlReader read);
    // The controls as they stand now, and the ids of those the user changed (Defaults counts).
    const std::vector<CameraControl>& controls() const { return controls_; }
    const std::set<std::uint32_t>& changedControls() const { return changed_; }
    // Sets a control as the user would; false when it is not listed.
    bool changeControl(std::uint32_t id, std::int64_t value);
    // Every control back to the driver's default ("Defaults").
    void resetControls();
    // Every control back to its value when the dialog opened (Cancel does this).
    void restoreControls();

    void reject() override;

private:
    void fillSizes();
    void fillRates();
    void formatChanged();
    void remember();
    void cameraSelected();
    void buildControls();
    void refreshControls();
    void rereadControls();
    CameraControl* currentControl(std::uint32_t id);
    void applyControl(std::uint32_t id, std::int64_t value);

    std::vector<PixelFormatChoice> formats_;
    VideoFormat last_; // the size and rate chosen before the pixel format changes
    QComboBox* format_;
    QComboBox* size_;
    QComboBox* rate_;
    QComboBox* camera_;
    QLabel* cameraNote_;
    QTabWidget* tabs_;
    QWidget* formatPage_;
    QWidget* controlsPage_;
    QVBoxLayout* controlsLayout_;
    QPushButton* defaults_ = nullptr;
    std::string currentCamera_;

    std::vector<CameraControl> controls_;
    std::vector<CameraControl> opened_; // the controls as the dialog found them
    std::set<std::uint32_t> changed_;
    std::map<std::uint32_t, QWidget*> controlWidgets_; // the widget that edits each control
    std::map<std::uint32_t, QLabel*> valueLabels_;     // an integer's value beside its slider
    ControlSetter set_;
    ControlReader read_;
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
