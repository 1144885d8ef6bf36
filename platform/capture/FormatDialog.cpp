// The video-format dialog: the device's pixel formats, frame sizes and frame rates to choose from.
// SPDX-License-Identifier: MIT
#include "platform/capture/FormatDialog.h"

#include "platform/capture/Logging.h"

#include <QAbstractNativeEventFilter>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#if QT_CONFIG(xcb)
#include <xcb/xcb.h>
#endif

namespace capture {

namespace {

// Offers the device's formats in three dependent boxes and runs that dialog modally. A new pixel
// format refills the sizes, and a new size refills the rates; last_ carries the user's latest
// choice across these refills so that the boxes can return to it or near it. Box positions serve
// directly as indexes into formats_, so the boxes must keep the order of those lists.
// RunFormatDialog runs the dialog, lets a process-wide hook drive it from code, and on X11 turns a
// close request for the window beneath into a cancel followed by a real close.
FormatDialogHook& hook() {
    static FormatDialogHook instance;
    return instance;
}

// The interval is seconds per frame, so the rate is its inverse: 1/30 shows as 30 fps and
// 1001/30000 as 29.97, cut to four significant digits. A zero in either part means no known rate,
// and is caught before the division.
QString rateText(const FrameInterval& interval) {
    if (!interval.numerator || !interval.denominator)
        return FormatDialog::tr("default");
    const double fps = static_cast<double>(interval.denominator) / interval.numerator;
    return FormatDialog::tr("%1 fps").arg(fps, 0, 'g', 4);
}

#if QT_CONFIG(xcb)
xcb_atom_t internAtom(xcb_connection_t* connection, const char* name) {
    const xcb_intern_atom_cookie_t cookie =
        xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name);
    // The caller owns the reply and must release it with free. No reply gives XCB_ATOM_NONE, which
    // the event filter refuses to match.
    const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply{
        xcb_intern_atom_reply(connection, cookie, nullptr), &std::free};
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}
#endif

// While a modal dialog runs, Qt drops the window manager's close request for the window under
// it (its close button, Alt+F4), so the program would stay. This watch sees that request on
// X11 (WM_PROTOCOLS / WM_DELETE_WINDOW for that window), ends the dialog as Cancel does and
// remembers it, so the window can be closed once the dialog is gone.
class CloseRequestWatch final : public QAbstractNativeEventFilter {
public:
    CloseRequestWatch(QDialog& dialog, QWidget* window) : dialog_(&dialog), window_(window) {
#if QT_CONFIG(xcb)
        // Only on X11 itself: another platform plugin may still answer for the interface,
        // with no connection.
        const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        if (QGuiApplication::platformName() == QLatin1String("xcb") && x11 && x11->connection() &&
            window_) {
            // Looked up once here, since each lookup waits for an answer from the X server and the
            // filter runs for each native event.
            protocols_ = internAtom(x11->connection(), "WM_PROTOCOLS");
            deleteWindow_ = internAtom(x11->connection(), "WM_DELETE_WINDOW");
            windowId_ = static_cast<xcb_window_t>(window_->winId());
            qApp->installNativeEventFilter(this);
        }
#endif
    }
    ~CloseRequestWatch() override {
        // Qt ignores the removal of a filter that was never installed, so this needs no check for
        // X11.
        qApp->removeNativeEventFilter(this);
    }
    CloseRequestWatch(const CloseRequestWatch&) = delete;
    CloseRequestWatch& operator=(const CloseRequestWatch&) = delete;

    bool requested() const {
        return requested_;
    }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
#if QT_CONFIG(xcb)
        if (type != "xcb_generic_event_t" || requested_)
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        // The top bit marks an event sent by another client, as a window manager's messages are;
        // it is masked off to compare the bare type.
        if ((event->response_type & 0x7F) != XCB_CLIENT_MESSAGE)
            return false;
        const auto* client = reinterpret_cast<const xcb_client_message_event_t*>(event);
        // With format 32 the data is read as 32-bit words, and the first names the protocol. The
        // test for XCB_ATOM_NONE keeps a failed lookup from matching an event whose type is zero.
        if (client->format != 32 || client->window != windowId_ || client->type != protocols_ ||
            client->data.data32[0] != deleteWindow_ || protocols_ == XCB_ATOM_NONE)
            return false;
        requested_ = true;
        qCInfo(lcWindow, "the window was closed while the format dialog was open: cancelling it");
        // Not from inside the platform's event handling: the dialog ends from the loop.
        QMetaObject::invokeMethod(
            dialog_,
            [dialog = dialog_] {
                // The lambda holds its own QPointer instead of the watch, because the watch may be
                // gone when the queued call runs; a dialog deleted by then reads as null.
                if (dialog)
                    dialog->reject();
            },
            Qt::QueuedConnection);
#else
        (void)type;
        (void)message;
#endif
        return false; // Qt goes on to drop it, as before
    }

private:
    QPointer<QDialog> dialog_;
    QPointer<QWidget> window_;
    bool requested_ = false;
#if QT_CONFIG(xcb)
    xcb_atom_t protocols_ = XCB_ATOM_NONE;
    xcb_atom_t deleteWindow_ = XCB_ATOM_NONE;
    xcb_window_t windowId_ = 0;
#endif
};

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
    // The signals are connected after this loop, so filling the box starts no refill; the
    // constructor calls fillSizes itself once the boxes are wired. If select then finds no match
    // for the current format, the first entries stay chosen.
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
        // Copied first, because refilling the rate box fires its own signal, and remember then
        // overwrites last_ with the first rate of the new size.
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

// With no size selected, last_ stays as it was, so passing through a pixel format without sizes
// does not lose the user's size and rate.
void FormatDialog::remember() {
    if (size_->currentIndex() >= 0)
        last_ = chosen();
}

// A new pixel format keeps the size and rate the user had, or comes as near as it can.
void FormatDialog::formatChanged() {
    // A copy, since fillSizes refills the rates too, and last_ then moves to the first size of the
    // new format.
    const VideoFormat previous = last_;
    fillSizes();
    const int f = format_->currentIndex();
    if (f < 0 || previous.width == 0)
        return;
    const ChoiceIndex nearest = NearestChoice(formats_[f], previous);
    if (nearest.size < 0)
        return;
    size_->setCurrentIndex(nearest.size); // refills the rates
    // Still needed after the size handler: that one works from last_, which the refill has already
    // changed, and it does not run at all when the nearest size is the entry already selected.
    rate_->setCurrentIndex(nearest.rate);
    remember();
}

void FormatDialog::fillSizes() {
    // Without the blocker, clearing the box and adding its first entry would each run the size
    // handler in the middle of the refill. The rates are refilled once at the end instead.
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
    // Cleared before the early return, so no rates of an earlier size remain when nothing is
    // selected.
    rate_->clear();
    const int f = format_->currentIndex();
    const int s = size_->currentIndex();
    if (f < 0 || s < 0)
        return;
    for (const FrameInterval& interval : formats_[f].sizes[s].intervals)
        rate_->addItem(rateText(interval));
}

// A box without a selection leaves its fields at zero: a format without sizes gives its fourcc
// with 0 x 0, and a size without rates gives the interval 0/0.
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

// All or nothing: the boxes are untouched unless format, size and, if given, interval are found.
// Wanting 1/25 from a size that offers 1/30 and 1/60 returns false.
bool FormatDialog::select(const VideoFormat& wanted) {
    for (std::size_t f = 0; f < formats_.size(); ++f) {
        if (formats_[f].fourcc != wanted.fourcc)
            continue;
        const auto& sizes = formats_[f].sizes;
        for (std::size_t s = 0; s < sizes.size(); ++s) {
            if (sizes[s].width != wanted.width || sizes[s].height != wanted.height)
                continue;
            // With no interval wanted, the first one will do; -1 selects nothing when the size
            // lists none.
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
            // The order matters: setting the format refills sizes and rates, and setting the size
            // refills rates, so a rate set earlier would be lost.
            format_->setCurrentIndex(static_cast<int>(f));
            size_->setCurrentIndex(static_cast<int>(s));
            rate_->setCurrentIndex(r);
            return true;
        }
    }
    return false;
}

// Equality compares both parts, so 1/30 does not match 2/60. Without an exact match,
// FastestInterval decides.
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
    // ChooseFrameSize answers with a size, not a position, so it is looked up again; the first
    // entry of that size wins. If none has it, the size index stays negative and the caller must
    // check for that.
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
        // The zero timer fires inside exec's event loop, so the hook meets a running dialog that
        // it can accept or reject. It runs a copy, so replacing the hook meanwhile changes nothing
        // here.
        QTimer::singleShot(0, &dialog, [target, run] {
            if (target)
                run(*target);
        });
    }
    // Close requests go to the top-level window, not to the child widget that may be the parent.
    // The QPointer notices if that window is destroyed while the dialog runs.
    QPointer<QWidget> window = dialog.parentWidget() ? dialog.parentWidget()->window() : nullptr;
    int result = QDialog::Rejected;
    bool closeRequested = false;
    {
        CloseRequestWatch watch(dialog, window);
        result = dialog.exec();
        closeRequested = watch.requested();
    }
    // The user closed the window while the dialog was open: it closes now, as it would have.
    if (closeRequested && window)
        QMetaObject::invokeMethod(window, &QWidget::close, Qt::QueuedConnection);
    // A close request outweighs the dialog's own result, even if OK was pressed before the queued
    // reject ran.
    return closeRequested ? QDialog::Rejected : result;
}

void SetFormatDialogHook(FormatDialogHook newHook) {
    hook() = std::move(newHook);
}

// The exchange saves the old hook and installs the new one in one step; an empty new hook switches
// hooking off for the scope.
ScopedFormatDialogHook::ScopedFormatDialogHook(FormatDialogHook newHook)
    : previous_(std::exchange(hook(), std::move(newHook))) {}

ScopedFormatDialogHook::~ScopedFormatDialogHook() {
    hook() = std::move(previous_);
}

} // namespace capture
