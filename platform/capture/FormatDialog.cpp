// The video-format dialog: the device's pixel formats, frame sizes and frame rates to choose from.
// SPDX-License-Identifier: MIT
#include "platform/capture/FormatDialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QPointer>
#include <QTimer>
#include <utility>

namespace capture {

namespace {

FormatDialogHook& hook() {
    static FormatDialogHook instance;
    return instance;
}

QString rateText(const FrameInterval& interval) {
    if (!interval.numerator || !interval.denominator)
        return FormatDialog::tr("default");
    const double fps = static_cast<double>(interval.denominator) / interval.numerator;
    return FormatDialog::tr("%1 fps").arg(fps, 0, 'g', 4);
}

} // namespace

FormatDialog::FormatDialog(std::vector<PixelFormatChoice> formats, const VideoFormat& current,
                           QWidget* parent)
    : QDialog(parent), formats_(std::move(formats)), format_(new QComboBox(this)),
      size_(new QComboBox(this)), rate_(new QComboBox(this)) {
    setWindowTitle(tr("Video Format"));
    setModal(true);
    format_->setObjectName("pixelFormat");
    size_->setObjectName("frameSize");
    rate_->setObjectName("frameRate");
    for (const PixelFormatChoice& format : formats_) {
        format_->addItem(QString::fromStdString(FourccText(format.fourcc)) + " - " +
                         QString::fromStdString(format.description));
    }
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    auto* layout = new QFormLayout(this);
    layout->addRow(tr("Pixel format:"), format_);
    layout->addRow(tr("Frame size:"), size_);
    layout->addRow(tr("Frame rate:"), rate_);
    layout->addRow(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(format_, &QComboBox::currentIndexChanged, this, [this] { formatChanged(); });
    connect(size_, &QComboBox::currentIndexChanged, this, [this] {
        const FrameInterval previous = last_.interval;
        fillRates();
        const int f = format_->currentIndex();
        const int sz = size_->currentIndex();
        if (f >= 0 && sz >= 0)
            rate_->setCurrentIndex(NearestRate(formats_[f].sizes[sz].intervals, previous));
        remember();
    });
    connect(rate_, &QComboBox::currentIndexChanged, this, [this] { remember(); });
    fillSizes();
    select(current);
    remember();
}

void FormatDialog::remember() {
    if (size_->currentIndex() >= 0)
        last_ = chosen();
}

// A new pixel format keeps the size and rate the user had, or comes as near as it can.
void FormatDialog::formatChanged() {
    const VideoFormat previous = last_;
    fillSizes();
    const int f = format_->currentIndex();
    if (f < 0 || previous.width == 0)
        return;
    const ChoiceIndex nearest = NearestChoice(formats_[f], previous);
    if (nearest.size < 0)
        return;
    size_->setCurrentIndex(nearest.size); // refills the rates
    rate_->setCurrentIndex(nearest.rate);
    remember();
}

void FormatDialog::fillSizes() {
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
    rate_->clear();
    const int f = format_->currentIndex();
    const int s = size_->currentIndex();
    if (f < 0 || s < 0)
        return;
    for (const FrameInterval& interval : formats_[f].sizes[s].intervals)
        rate_->addItem(rateText(interval));
}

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

bool FormatDialog::select(const VideoFormat& wanted) {
    for (std::size_t f = 0; f < formats_.size(); ++f) {
        if (formats_[f].fourcc != wanted.fourcc)
            continue;
        const auto& sizes = formats_[f].sizes;
        for (std::size_t s = 0; s < sizes.size(); ++s) {
            if (sizes[s].width != wanted.width || sizes[s].height != wanted.height)
                continue;
            int r = sizes[s].intervals.empty() ? -1 : 0;
            if (wanted.interval.numerator && wanted.interval.denominator) {
                r = -1;
                for (std::size_t i = 0; i < sizes[s].intervals.size(); ++i) {
                    if (sizes[s].intervals[i] == wanted.interval)
                        r = static_cast<int>(i);
                }
                if (r < 0)
                    return false;
            }
            format_->setCurrentIndex(static_cast<int>(f));
            size_->setCurrentIndex(static_cast<int>(s));
            rate_->setCurrentIndex(r);
            return true;
        }
    }
    return false;
}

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
    const FrameSize size = ChooseFrameSize(offers, previous.width, previous.height);
    for (std::size_t s = 0; s < format.sizes.size() && index.size < 0; ++s) {
        if (format.sizes[s].width == size.width && format.sizes[s].height == size.height)
            index.size = static_cast<int>(s);
    }
    if (index.size < 0)
        return index;
    index.rate = NearestRate(format.sizes[static_cast<std::size_t>(index.size)].intervals,
                             previous.interval);
    return index;
}

int RunFormatDialog(FormatDialog& dialog) {
    if (hook()) {
        FormatDialogHook run = hook();
        QPointer<FormatDialog> target(&dialog);
        QTimer::singleShot(0, &dialog, [target, run] {
            if (target)
                run(*target);
        });
    }
    return dialog.exec();
}

void SetFormatDialogHook(FormatDialogHook newHook) {
    hook() = std::move(newHook);
}

ScopedFormatDialogHook::ScopedFormatDialogHook(FormatDialogHook newHook)
    : previous_(std::exchange(hook(), std::move(newHook))) {}

ScopedFormatDialogHook::~ScopedFormatDialogHook() {
    hook() = std::move(previous_);
}

} // namespace capture
