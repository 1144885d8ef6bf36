// The video-format dialog: the device's pixel formats, frame sizes and frame rates to choose from.
// SPDX-License-Identifier: MIT
#include "platform/capture/dialog/FormatDialog.h"

#include "platform/capture/dialog/CloseWatch.h"
#include "platform/capture/dialog/ComboBoxNames.h"
#include "platform/capture/driver/FormatText.h"
#include "platform/capture/driver/Logging.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSlider>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace capture {

namespace {

// Lets the user pick a camera, a video mode and picture controls, and runs the dialog to its
// result. The mode boxes form a cascade: the pixel format fills the sizes, the size fills the
// rates, and last_ keeps the choice so that a refill can land near it. Picture controls reach the
// camera at once through the setter and are then read back, while opened_ holds the values that
// Cancel or a switch to another camera puts back. RunFormatDialog runs the dialog under a
// CloseWatch and calls an installed hook from the event loop.
FormatDialogHook& hook() {
    static FormatDialogHook instance;
    return instance;
}

// A camera id as an item's data: its bytes, which a string would not keep (a card name cut
// inside a UTF-8 character would then match no camera, not even the one in use).
QVariant idData(const std::string& id) {
    return QByteArray::fromStdString(id);
}

// Fastest first, whatever order the driver lists them in (vivid slowest first, uvcvideo
// fastest first), so that the same keys pick the same rate on every camera; an interval that
// says nothing comes last.
void sortFastestFirst(std::vector<FrameInterval>& intervals) {
    // Stable, so entries of equal rate stay in the driver's order.
    std::stable_sort(intervals.begin(), intervals.end(),
                     [](const FrameInterval& a, const FrameInterval& b) {
                         if (a.known() != b.known())
                             return a.known();
                         // Compares the two fractions by cross-multiplying, in 64 bits and without
                         // rounding. The shorter interval is the faster rate: for 1/30 against
                         // 1/15, 1 x 15 < 1 x 30, so 30 fps comes first.
                         return std::uint64_t{a.numerator} * b.denominator <
                                std::uint64_t{b.numerator} * a.denominator;
                     });
}

// The slider's property that holds a float control's step, in the control's units.
constexpr const char* kFloatStep = "floatStep";

// A float control's step: the camera's own, else a round number (1, 2 or 5 times a power of
// ten) near a hundredth of its range, so that the values shown stay short.
std::int64_t FloatStep(const CameraControl& control) {
    // A step of 0 or 1 counts as none given, and a round one is worked out below.
    if (control.step > 1)
        return control.step;
    const std::int64_t range = std::max<std::int64_t>(control.maximum - control.minimum, 1);
    const std::int64_t wanted = std::max<std::int64_t>(range / 100, 1);
    // The largest power of ten that fits, then five or two times it if that still fits. A range of
    // 70000 wants 700: the step grows to 100, and 500 fits, so the slider gets 140 steps.
    std::int64_t step = 1;
    while (step * 10 <= wanted)
        step *= 10;
    for (const std::int64_t times : {5, 2}) {
        if (step * times <= wanted) {
            step *= times;
            break;
        }
    }
    return step;
}

// A float control's value with as many decimals as its step needs.
QString FloatText(std::int64_t units, std::int64_t step) {
    // One decimal for each factor of ten by which the step is finer than a whole unit, six at
    // most: a step of a tenth shows one decimal, a step of one or more shows none.
    int decimals = 0;
    for (std::int64_t unit = kFloatControlUnits; unit > step && decimals < 6; unit /= 10)
        ++decimals;
    return QString::number(FloatControlValue(units), 'f', decimals);
}

QString rateText(const FrameInterval& interval) {
    if (!interval.known())
        return FormatDialog::tr("the camera's own");
    // An interval is the time per frame, so the rate is its inverse: 1001/30000 shows as 29.97
    // fps, 1/30 as 30 fps.
    const double fps = static_cast<double>(interval.denominator) / interval.numerator;
    return FormatDialog::tr("%1 fps").arg(fps, 0, 'g', 4);
}

} // namespace

// The two pages start without a parent; the tabs and the scroll area take them over further down.
// The signals are connected before the first fillSizes() and select(), so the opening choice runs
// through the same handlers as the user's.
FormatDialog::FormatDialog(std::vector<PixelFormatChoice> formats, const VideoFormat& current,
                           QWidget* parent)
    : QDialog(parent), formats_(std::move(formats)), camera_(new QComboBox(this)),
      cameraNote_(new QLabel(this)), tabs_(new QTabWidget(this)), formatPage_(new QWidget),
      controlsPage_(new QWidget) {
    setWindowTitle(tr("Video Format"));
    setModal(true);
    // Before an assistive technology first asks for a list (the interfaces are made then).
    NameComboBoxesByTheirAccessibleName();
    // The stored lists are sorted, not just what is shown, because a position in the rate box is
    // used directly as an index into them. The same holds for the formats and sizes, whose order
    // must match their boxes.
    for (PixelFormatChoice& format : formats_) {
        for (FrameSizeChoice& size : format.sizes)
            sortFastestFirst(size.intervals);
    }
    format_ = new QComboBox(formatPage_);
    size_ = new QComboBox(formatPage_);
    rate_ = new QComboBox(formatPage_);
    format_->setObjectName("pixelFormat");
    size_->setObjectName("frameSize");
    rate_->setObjectName("frameRate");
    camera_->setObjectName("camera");
    format_->setAccessibleName(tr("Pixel format"));
    size_->setAccessibleName(tr("Frame size"));
    rate_->setAccessibleName(tr("Frame rate"));
    camera_->setAccessibleName(tr("Camera"));
    tabs_->setObjectName("settingsTabs");
    tabs_->setAccessibleName(tr("Camera settings"));
    for (const PixelFormatChoice& format : formats_) {
        format_->addItem(QString::fromStdString(FourccText(format.fourcc)) + " - " +
                         QString::fromStdString(format.description));
    }
    auto* formatRows = new QFormLayout(formatPage_);
    formatRows->addRow(tr("&Pixel format:"), format_);
    formatRows->addRow(tr("Frame si&ze:"), size_);
    formatRows->addRow(tr("Frame &rate:"), rate_);
    controlsLayout_ = new QVBoxLayout(controlsPage_);
    controlsPage_->setObjectName("pictureControls");
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(controlsPage_);
    tabs_->addTab(formatPage_, tr("&Format"));
    tabs_->addTab(scroll, tr("P&icture"));
    cameraNote_->setObjectName("cameraNote");
    cameraNote_->setWordWrap(true);
    cameraNote_->hide();
    // controls_ is still empty, so this puts up the "no picture controls" text until setControls()
    // is called.
    buildControls();

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    auto* top = new QFormLayout;
    top->addRow(tr("&Camera:"), camera_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(cameraNote_);
    layout->addWidget(tabs_);
    layout->addWidget(buttons);
    // Top to bottom; the dialog opens on the pixel format, as it did before the Camera row.
    QWidget::setTabOrder(camera_, tabs_);
    QWidget::setTabOrder(tabs_, format_);
    QWidget::setTabOrder(format_, size_);
    QWidget::setTabOrder(size_, rate_);
    format_->setFocus();
    connect(camera_, &QComboBox::currentIndexChanged, this, [this] { cameraSelected(); });
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(format_, &QComboBox::currentIndexChanged, this, [this] { formatChanged(); });
    connect(size_, &QComboBox::currentIndexChanged, this, [this] {
        // Copied before the refill: fillRates() makes the rate box signal, and remember() would
        // then overwrite last_ with a passing state.
        const FrameInterval previous = last_.interval;
        fillRates();
        const int f = format_->currentIndex();
        const int sz = size_->currentIndex();
        if (f >= 0 && sz >= 0)
            rate_->setCurrentIndex(NearestRate(formats_[f].sizes[sz].intervals, previous));
        // Needed even after setCurrentIndex, which emits nothing when the index is already the
        // right one.
        remember();
    });
    connect(rate_, &QComboBox::currentIndexChanged, this, [this] { remember(); });
    fillSizes();
    // The result is not needed: a mode that is not offered leaves the first format, size and rate
    // selected.
    select(current);
    remember();
}

void FormatDialog::remember() {
    // With no size selected the last full choice stays, so passing through a format without sizes
    // does not lose what the user had.
    if (size_->currentIndex() >= 0)
        last_ = chosen();
}

// A new pixel format keeps the size and rate the user had, or comes as near as it can.
void FormatDialog::formatChanged() {
    // A copy, because fillSizes() refills the rates and their signals overwrite last_ with the new
    // format's first size.
    const VideoFormat previous = last_;
    fillSizes();
    const int f = format_->currentIndex();
    // A width of 0 means no mode has been remembered yet; the first entries then stand.
    if (f < 0 || previous.width == 0)
        return;
    const ChoiceIndex nearest = NearestChoice(formats_[f], previous);
    if (nearest.size < 0)
        return;
    size_->setCurrentIndex(nearest.size); // refills the rates
    // Set after the size, since a change of size refills this box. If the size was already at the
    // right index no refill happens, but fillSizes() has then filled the rates for that very size.
    rate_->setCurrentIndex(nearest.rate);
    remember();
}

void FormatDialog::fillSizes() {
    // Without the blocker, clearing and each added item would run the size handler on a
    // half-filled list. The rates are filled once, at the end.
    const QSignalBlocker blocker(size_);
    size_->clear();
    const int f = format_->currentIndex();
    if (f >= 0) {
        for (const FrameSizeChoice& size : formats_[f].sizes)
            size_->addItem(QStringLiteral("%1 x %2").arg(size.width).arg(size.height));
    }
    fillRates();
}

void FormatDialog::fillRates() {
    // The rate box's signals are not blocked, so clearing and filling it runs remember(). A caller
    // that needs the earlier rate must copy it first.
    rate_->clear();
    const int f = format_->currentIndex();
    const int s = size_->currentIndex();
    if (f < 0 || s < 0)
        return;
    for (const FrameInterval& interval : formats_[f].sizes[s].intervals)
        rate_->addItem(rateText(interval));
}

// Returns as much as the boxes hold: without a size, only the pixel format; without a rate, the
// interval stays at its default. Each index is checked before it reaches the vectors, as an empty
// box gives -1.
VideoFormat FormatDialog::chosen() const {
    VideoFormat format;
    const int f = format_->currentIndex();
    if (f < 0)
        return format;
    format.fourcc = formats_[f].fourcc;
    const int s = size_->currentIndex();
    if (s < 0)
        return format;
    const FrameSizeChoice& size = formats_[f].sizes[s];
    format.width = size.width;
    format.height = size.height;
    const int r = rate_->currentIndex();
    if (r >= 0)
        format.interval = size.intervals[r];
    return format;
}

// Selects exactly `wanted` or changes nothing and returns false: the boxes are touched only once
// format, size and rate have all been found.
bool FormatDialog::select(const VideoFormat& wanted) {
    for (std::size_t f = 0; f < formats_.size(); ++f) {
        if (formats_[f].fourcc != wanted.fourcc)
            continue;
        const auto& sizes = formats_[f].sizes;
        for (std::size_t s = 0; s < sizes.size(); ++s) {
            if (sizes[s].width != wanted.width || sizes[s].height != wanted.height)
                continue;
            // When the wanted interval is not known, the first rate is taken, which is the fastest
            // after the constructor's sort; -1 when the size lists no rates.
            int r = sizes[s].intervals.empty() ? -1 : 0;
            if (wanted.interval.known()) {
                r = -1;
                for (std::size_t i = 0; i < sizes[s].intervals.size(); ++i) {
                    if (sizes[s].intervals[i] == wanted.interval)
                        r = static_cast<int>(i);
                }
                if (r < 0)
                    return false;
            }
            // From the top of the cascade down: each box refills the ones below it, so a rate set
            // first would be lost.
            format_->setCurrentIndex(static_cast<int>(f));
            size_->setCurrentIndex(static_cast<int>(s));
            rate_->setCurrentIndex(r);
            return true;
        }
    }
    return false;
}

void FormatDialog::setCameras(const std::vector<CameraInfo>& cameras, const CameraInfo& current) {
    // Keeps cameraSelected() from running on a half-filled list; it is called once by hand at the
    // end.
    const QSignalBlocker blocker(camera_);
    camera_->clear();
    currentCamera_ = current.id;
    // An empty id never counts as listed, even if a camera in the list has an empty id too.
    const auto listed = std::any_of(cameras.begin(), cameras.end(), [&](const CameraInfo& c) {
        return !current.id.empty() && c.id == current.id;
    });
    // When the camera in use is not in the list, it becomes the sole entry and the listed ones are
    // not offered.
    if (!listed) {
        camera_->addItem(current.label.empty() ? tr("The camera in use")
                                               : QString::fromStdString(current.label),
                         idData(current.id));
    } else {
        for (const CameraInfo& camera : cameras)
            camera_->addItem(QString::fromStdString(camera.label), idData(camera.id));
    }
    selectCamera(current.id);
    cameraSelected();
}

std::string FormatDialog::chosenCamera() const {
    return camera_->currentData().toByteArray().toStdString();
}

bool FormatDialog::cameraChanged() const {
    // An empty box has no current entry and counts as unchanged, though its empty id may differ
    // from currentCamera_.
    return camera_->currentIndex() >= 0 && chosenCamera() != currentCamera_;
}

bool FormatDialog::selectCamera(const std::string& id) {
    const int index = camera_->findData(idData(id));
    if (index < 0)
        return false;
    camera_->setCurrentIndex(index);
    return true;
}

// Another camera: the format and the controls shown are the camera in use's, so they are
// greyed and the controls put back; that camera opens at OK in its remembered mode.
void FormatDialog::cameraSelected() {
    const bool other = cameraChanged();
    if (other)
        restoreControls();
    formatPage_->setEnabled(!other);
    controlsPage_->setEnabled(!other);
    cameraNote_->setText(tr("At OK the window connects to this camera, in the mode it had last "
                            "time; open this dialog again to change its format and controls."));
    cameraNote_->setVisible(other);
}

void FormatDialog::setControls(std::vector<CameraControl> controls, ControlSetter set,
                               ControlReader read) {
    controls_ = std::move(controls);
    // The snapshot to go back to. controls_ follows the driver at every reread; opened_ stays as
    // it is until the next setControls().
    opened_ = controls_;
    changed_.clear();
    set_ = std::move(set);
    read_ = std::move(read);
    buildControls();
}

void FormatDialog::buildControls() {
    // Deleting a layout item does not delete its widget, so the widget goes first; a group box
    // takes its editors along as its children.
    while (QLayoutItem* item = controlsLayout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // These maps hold plain pointers into the widgets just deleted, so they must be emptied before
    // anything looks a control up again.
    controlWidgets_.clear();
    valueLabels_.clear();
    defaults_ = nullptr;
    if (controls_.empty()) {
        auto* none = new QLabel(tr("This camera offers no picture controls."), controlsPage_);
        none->setObjectName("noControls");
        controlsLayout_->addWidget(none);
        controlsLayout_->addStretch();
        return;
    }
    // One group box per control class, in the order the driver lists them.
    std::vector<std::uint32_t> groups;
    // First seen, first shown: controls of groups 5, 3, 5 give the boxes 5 and 3, the third
    // control joining the first box.
    for (const CameraControl& control : controls_) {
        if (std::find(groups.begin(), groups.end(), control.group) == groups.end())
            groups.push_back(control.group);
    }
    for (const std::uint32_t group : groups) {
        auto* box = new QGroupBox(controlsPage_);
        auto* rows = new QFormLayout(box);
        for (const CameraControl& control : controls_) {
            if (control.group != group)
                continue;
            box->setTitle(QString::fromStdString(control.groupName));
            const QString name = QString::fromStdString(control.name);
            const std::uint32_t id = control.id;
            QWidget* editor = nullptr;
            switch (control.type) {
            case ControlType::Integer: {
                auto* row = new QWidget(box);
                auto* line = new QHBoxLayout(row);
                line->setContentsMargins(0, 0, 0, 0);
                auto* slider = new QSlider(Qt::Horizontal, row);
                // The driver's limits are 64-bit and a slider holds an int, so they are cut to
                // what fits.
                slider->setRange(
                    static_cast<int>(std::max<std::int64_t>(control.minimum, INT_MIN)),
                    static_cast<int>(std::min<std::int64_t>(control.maximum, INT_MAX)));
                // At least 1, because with a step of 0 the arrow keys would not move the slider.
                slider->setSingleStep(
                    static_cast<int>(std::clamp<std::int64_t>(control.step, 1, INT_MAX)));
                slider->setPageStep(
                    std::max(slider->singleStep(), (slider->maximum() - slider->minimum()) / 10));
                // Focus comes by Tab or a click but not by the mouse wheel.
                slider->setFocusPolicy(Qt::StrongFocus);
                auto* value = new QLabel(row);
                // Reserves room for the longest number so that the slider does not change its
                // width as the value does: -10 to 100 measures "-100".
                value->setMinimumWidth(value->fontMetrics().horizontalAdvance(
                    QString::number(std::min(slider->minimum(), -slider->maximum()))));
                value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
                line->addWidget(slider, 1);
                line->addWidget(value);
                valueLabels_[id] = value;
                // Connected after setRange(), which can itself move the value and would then write
                // to the camera while the dialog is being built.
                connect(slider, &QSlider::valueChanged, this,
                        [this, id](int v) { applyControl(id, v); });
                // The slider, not the row around it: refreshControls() finds out the kind of
                // editor by casting this pointer.
                editor = slider;
                rows->addRow(name + QLatin1Char(':'), row);
                break;
            }
            case ControlType::Float: {
                // A slider over the steps of the range, the number beside it.
                const std::int64_t step = FloatStep(control);
                const std::int64_t minimum = control.minimum;
                // A maximum below the minimum becomes an empty range, which leaves the slider with
                // the single position 0.
                const std::int64_t maximum = std::max(control.minimum, control.maximum);
                auto* row = new QWidget(box);
                auto* line = new QHBoxLayout(row);
                line->setContentsMargins(0, 0, 0, 0);
                auto* slider = new QSlider(Qt::Horizontal, row);
                // Stored with the slider so that refreshControls() turns values into positions
                // with the same step that the handler below uses.
                slider->setProperty(kFloatStep, QVariant::fromValue<qlonglong>(step));
                // Rounded up so that the last position reaches the maximum. For 0 to 1000 in steps
                // of 300 that is 1299 / 300 = 4, and position 4, which would be 1200, is held to
                // 1000 by the handler.
                slider->setRange(0, static_cast<int>((maximum - minimum + step - 1) / step));
                slider->setPageStep(std::max(1, slider->maximum() / 10));
                slider->setFocusPolicy(Qt::StrongFocus);
                auto* value = new QLabel(row);
                value->setMinimumWidth(value->fontMetrics().horizontalAdvance(
                    FloatText(-std::max(std::abs(minimum), std::abs(maximum)), step)));
                value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
                line->addWidget(slider, 1);
                line->addWidget(value);
                valueLabels_[id] = value;
                connect(slider, &QSlider::valueChanged, this,
                        [this, id, minimum, maximum, step](int k) {
                            applyControl(id, std::min(maximum, minimum + k * step));
                        });
                editor = slider;
                rows->addRow(name + QLatin1Char(':'), row);
                break;
            }
            case ControlType::Boolean: {
                auto* check = new QCheckBox(name, box);
                connect(check, &QCheckBox::toggled, this,
                        [this, id](bool on) { applyControl(id, on ? 1 : 0); });
                editor = check;
                rows->addRow(check);
                break;
            }
            case ControlType::Menu:
            case ControlType::IntegerMenu: {
                auto* list = new QComboBox(box);
                for (const ControlMenuItem& item : control.items)
                    list->addItem(QString::fromStdString(item.name),
                                  QVariant::fromValue<qlonglong>(item.value));
                // `activated` comes only from the user's choice, not from setCurrentIndex(). What
                // is sent is the entry's value, which need not equal its position in the list.
                connect(list, &QComboBox::activated, this, [this, id, list](int index) {
                    applyControl(id, list->itemData(index).toLongLong());
                });
                editor = list;
                rows->addRow(name + QLatin1Char(':'), list);
                break;
            }
            case ControlType::Button: {
                auto* button = new QPushButton(name, box);
                // Push buttons in a dialog are auto-default, and Enter would press this one while
                // it has the focus.
                button->setAutoDefault(false);
                // A button holds no value to go back to, which is why resetting and restoring both
                // pass over this type.
                connect(button, &QPushButton::clicked, this, [this, id] { applyControl(id, 1); });
                editor = button;
                rows->addRow(button);
                break;
            }
            }
            // The id as eight hex digits, padded with zeros: 0x1234 gives "control_00001234".
            editor->setObjectName(QStringLiteral("control_%1").arg(id, 8, 16, QLatin1Char('0')));
            editor->setAccessibleName(name);
            controlWidgets_[id] = editor;
        }
        controlsLayout_->addWidget(box);
    }
    defaults_ = new QPushButton(tr("&Defaults"), controlsPage_);
    defaults_->setObjectName("controlDefaults");
    // Named by its caption, as a voice-control user calls it; what it does is its description.
    defaults_->setAccessibleName(tr("Defaults"));
    defaults_->setAccessibleDescription(tr("Set every picture control to its default"));
    defaults_->setToolTip(defaults_->accessibleDescription());
    defaults_->setAutoDefault(false);
    connect(defaults_, &QPushButton::clicked, this, [this] { resetControls(); });
    auto* line = new QHBoxLayout;
    line->addStretch();
    line->addWidget(defaults_);
    controlsLayout_->addLayout(line);
    controlsLayout_->addStretch();
    // The editors have only their ranges and entries so far; this gives them their values and
    // their enabled state.
    refreshControls();
}

// Shows every control's value and state as controls_ has them, without calling the driver.
void FormatDialog::refreshControls() {
    for (const CameraControl& control : controls_) {
        // A reread may bring in a control that had no editor when the page was built; it is passed
        // over.
        const auto it = controlWidgets_.find(control.id);
        if (it == controlWidgets_.end())
            continue;
        QWidget* editor = it->second;
        // Setting a slider or check box would signal a change, and applyControl() would write the
        // value straight back to the camera.
        const QSignalBlocker blocker(editor);
        editor->setEnabled(!control.inactive && !control.readOnly);
        auto* slider = qobject_cast<QSlider*>(editor);
        if (slider && control.type == ControlType::Float) {
            const std::int64_t step = slider->property(kFloatStep).toLongLong();
            // Rounds to the nearest position: with a minimum of 0 and a step of 300, a value of
            // 500 gives 650 / 300 = 2. The label shows the control's real value, not the
            // position's.
            slider->setValue(static_cast<int>((control.value - control.minimum + step / 2) / step));
            valueLabels_[control.id]->setText(FloatText(control.value, step));
            valueLabels_[control.id]->setEnabled(editor->isEnabled());
        } else if (slider) {
            slider->setValue(static_cast<int>(control.value));
            valueLabels_[control.id]->setText(QString::number(control.value));
            valueLabels_[control.id]->setEnabled(editor->isEnabled());
        } else if (auto* check = qobject_cast<QCheckBox*>(editor)) {
            check->setChecked(control.value != 0);
        } else if (auto* list = qobject_cast<QComboBox*>(editor)) {
            // A value that no entry has gives -1, and the box then shows no entry.
            list->setCurrentIndex(list->findData(QVariant::fromValue<qlonglong>(control.value)));
        }
    }
}

// Takes the controls as the driver now has them; an empty answer keeps the ones shown.
void FormatDialog::rereadControls() {
    if (!read_)
        return;
    std::vector<CameraControl> fresh = read_();
    if (!fresh.empty())
        controls_ = std::move(fresh);
}

// The control id as last read, or nullptr when the camera no longer lists it.
CameraControl* FormatDialog::currentControl(std::uint32_t id) {
    // The cast is sound because controls_ itself is not const. The pointer goes stale as soon as
    // rereadControls() replaces the list, so it must not be kept across applyControl().
    return const_cast<CameraControl*>(FindControl(controls_, id));
}

void FormatDialog::applyControl(std::uint32_t id, std::int64_t value) {
    if (!set_)
        return;
    // Recorded before the driver answers, so a refused change counts as well.
    changed_.insert(id);
    if (int rc = set_(id, value))
        qCWarning(lcWindow, "control 0x%08x = %lld refused: %s", id, static_cast<long long>(value),
                  std::strerror(-rc));
    // The driver may round the value and change other controls' states: show what it has.
    rereadControls();
    // Also moves the editor back to the camera's value after a refusal, provided the reader
    // returned the controls.
    refreshControls();
}

// Sets a control from code by the same path as its editor's signal. Returns false when the control
// has no editor; true does not mean that the driver took the value.
bool FormatDialog::changeControl(std::uint32_t id, std::int64_t value) {
    if (!controlWidgets_.count(id))
        return false;
    applyControl(id, value);
    return true;
}

void FormatDialog::resetControls() {
    // Inactive and volatile controls are left alone: the driver refuses or ignores a value for
    // them, and what it reads back is its own (the gain that auto gain sets), not a default.
    const auto settable = [](const CameraControl& control) {
        return control.type != ControlType::Button && !control.readOnly && !control.inactive &&
               !control.isVolatile;
    };
    // The values before the switches (a value an auto mode makes inactive is refused once it
    // is on), the switches, then the values the switches made active.
    for (const int pass : {0, 1, 2}) {
        // Goes through opened_, not controls_: applyControl() may replace controls_, which would
        // break a loop over it.
        for (const CameraControl& control : opened_) {
            // Passes 0 and 2 take the values, pass 1 the switches. If auto gain is off and
            // defaults to on, the gain is set in pass 0, auto gain goes on in pass 1, and the
            // gain, now inactive, is passed over in pass 2.
            if (IsSwitch(control) != (pass == 1))
                continue;
            // Looked up afresh each time, since an earlier switch may have changed whether this
            // control can be set.
            const CameraControl* now = currentControl(control.id);
            if (!now || !settable(*now))
                continue;
            // A control already at its default is not written again but still counts as changed.
            if (now->value != now->defaultValue)
                applyControl(control.id, now->defaultValue);
            else
                changed_.insert(control.id);
        }
    }
}

void FormatDialog::restoreControls() {
    if (!set_)
        return;
    // The switches first (an auto mode turned off again), then, read afresh, the values they
    // govern, which a driver refuses while they are inactive. A control that was volatile when
    // the dialog opened held the camera's own value, not one to put back.
    for (const bool switches : {true, false}) {
        for (const CameraControl& control : opened_) {
            if (IsSwitch(control) != switches || control.type == ControlType::Button ||
                control.readOnly || control.isVolatile)
                continue;
            CameraControl* now = currentControl(control.id);
            // Inactive values are left alone in the second round; a switch is tried even when
            // inactive.
            if (!now || now->value == control.value || (!switches && now->inactive))
                continue;
            // Calls the setter directly: applyControl() would add the control to changed_ and
            // reread the list, leaving `now` pointing into the old one.
            if (int rc = set_(control.id, control.value))
                qCWarning(lcWindow, "control 0x%08x not put back to %lld: %s", control.id,
                          static_cast<long long>(control.value), std::strerror(-rc));
            // Keeps the shown value in step when there is no reader; otherwise the reread below
            // replaces it with what the driver has.
            now->value = control.value;
        }
        rereadControls();
    }
    changed_.clear();
    refreshControls();
}

// Reached by Cancel, by Escape and by CloseWatch when the window is asked to close, so each of
// them puts the controls back.
void FormatDialog::reject() {
    restoreControls();
    QDialog::reject();
}

// Keeps the very same interval if it is offered. Otherwise the choice goes to FastestInterval, not
// to the rate closest in number.
int NearestRate(const std::vector<FrameInterval>& intervals, const FrameInterval& previous) {
    for (std::size_t r = 0; r < intervals.size(); ++r) {
        if (intervals[r] == previous)
            return static_cast<int>(r);
    }
    return FastestInterval(intervals);
}

ChoiceIndex NearestChoice(const PixelFormatChoice& format, const VideoFormat& previous) {
    ChoiceIndex index;
    std::vector<SizeOffer> offers;
    for (const FrameSizeChoice& size : format.sizes)
        offers.push_back(SizeOffer::discrete(size.width, size.height));
    // The answer is a size, not a position, so the loop below looks up its index; the loop's
    // condition ends it at the first match.
    const FrameSize size = ChooseFrameSize(offers, previous.width, previous.height);
    for (std::size_t s = 0; s < format.sizes.size() && index.size < 0; ++s) {
        if (format.sizes[s].width == size.width && format.sizes[s].height == size.height)
            index.size = static_cast<int>(s);
    }
    // No size matched, as with a format that lists none: the negative size tells the caller to
    // leave its boxes alone.
    if (index.size < 0)
        return index;
    index.rate = NearestRate(format.sizes[static_cast<std::size_t>(index.size)].intervals,
                             previous.interval);
    return index;
}

int RunFormatDialog(FormatDialog& dialog) {
    if (hook()) {
        // A copy, so the call still works if the hook is replaced before the timer fires.
        FormatDialogHook run = hook();
        QPointer<FormatDialog> target(&dialog);
        // Fires once the dialog's event loop runs, so the hook meets an open dialog. With the
        // dialog as context, the call is dropped if the dialog goes first.
        QTimer::singleShot(0, &dialog, [target, run] {
            if (target)
                run(*target);
        });
    }
    // Guarded, because the window may be destroyed while the dialog's loop runs.
    QPointer<QWidget> window = dialog.parentWidget() ? dialog.parentWidget()->window() : nullptr;
    int result = QDialog::Rejected;
    bool closeRequested = false;
    {
        // The block ends the watch before the window's close is queued; a watch still in place
        // could take that close as another request and hold it back.
        CloseWatch watch(dialog, window);
        result = watch.exec();
        closeRequested = watch.requested();
    }
    // The user closed the window while the dialog was open: it closes now, as it would have.
    if (closeRequested && window)
        QMetaObject::invokeMethod(window, &QWidget::close, Qt::QueuedConnection);
    // A close request wins over an OK that came in before the queued reject.
    return closeRequested ? QDialog::Rejected : result;
}

void SetFormatDialogHook(FormatDialogHook newHook) {
    hook() = std::move(newHook);
}

// Saves the hook in force and installs the new one in one step. Nested objects must end in the
// reverse order of their making, or an older hook comes back too late.
ScopedFormatDialogHook::ScopedFormatDialogHook(FormatDialogHook newHook)
    : previous_(std::exchange(hook(), std::move(newHook))) {}

ScopedFormatDialogHook::~ScopedFormatDialogHook() {
    hook() = std::move(previous_);
}

} // namespace capture
