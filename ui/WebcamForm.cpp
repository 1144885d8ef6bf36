// TFrmWebcam: builds the window's layout, forwards the commands to TWebcam and runs the watch.
// SPDX-License-Identifier: MIT
#include "ui/WebcamForm.h"

#include "capture/Webcam.h"
#include "ui/ErrorReport.h"
#include "ui/FrameImage.h"
#include "ui/FrameImageFormat.h"
#include "ui/Logging.h"
#include "watch/Snapshot.h"
#include "watch/WatchCycle.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QCheckBox>
#include <QFont>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QRegion>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <stdexcept>
#include <system_error>

// The watch's names as this layer was written with them.
using watch::Frame;
using watch::SnapshotError;

namespace {

// The window's classic system colours are roles of the running style's palette, as Qt maps
// the same system colours on Windows: button face -> Window, button shadow -> Dark, window
// text -> WindowText. So a dark or high-contrast theme applies, and follows a theme change at
// run time; the default palette gives #EFEFEF, #9F9F9F and #000000.
constexpr QPalette::ColorRole kBtnFace = QPalette::Window;
constexpr QPalette::ColorRole kBtnShadow = QPalette::Dark;
constexpr QPalette::ColorRole kWindowText = QPalette::WindowText;

constexpr DWORD kCaptureWindowStyle = WS_CHILD | WS_VISIBLE;
static_assert(kCaptureWindowStyle == 0x50000000);

// The preview area is what the window displays in (0, 0, W, H), W x H being the panel's size.
// The window renders itself into an image of that size: exact and unscaled at any screen
// scale, with the capture window's picture included, and never hidden by another window.
class TPreviewArea final : public watch::PreviewSource {
public:
    TPreviewArea(QWidget& window, const QWidget& panel) : FWindow(window), FPanel(panel) {}

    int PreviewWidth() const override { return FPanel.width(); }
    int PreviewHeight() const override { return FPanel.height(); }

    void GrabPreviewArea(Frame& frame, int width, int height) override {
        // Never write beyond the frame, whatever size the caller passes.
        width = std::min(width, frame.Width());
        height = std::min(height, frame.Height());
        if (width <= 0 || height <= 0)
            return;
        // RGB32 is the raster engine's own format, the fastest to paint into (measured: faster
        // than painting straight into the frame's memory as RGBX8888 and clearing the top
        // byte). The image is kept from cycle to cycle.
        if (FRendered.size() != QSize(width, height))
            FRendered = QImage(width, height, QImage::Format_RGB32);
        FWindow.render(&FRendered, QPoint(0, 0), QRegion(0, 0, width, height),
                       QWidget::DrawWindowBackground | QWidget::DrawChildren);
        for (int y = 0; y < height; ++y)
            Rgb32ToTColors(reinterpret_cast<const QRgb*>(FRendered.constScanLine(y)),
                           frame.Scanline(y), static_cast<std::size_t>(width));
    }

private:
    QWidget& FWindow;
    const QWidget& FPanel;
    QImage FRendered;
};

class TWatchTimer final : public watch::WatchTimer {
public:
    explicit TWatchTimer(QTimer& timer) : FTimer(timer) {}

    void Start() override { FTimer.start(); } // restarts the countdown from the full interval
    void Stop() override { FTimer.stop(); }
    bool IsActive() const override { return FTimer.isActive(); }
    std::uint32_t Interval() const override {
        return static_cast<std::uint32_t>(std::max(FTimer.interval(), 0));
    }
    void SetInterval(std::uint32_t ms) override {
        FTimer.setInterval(static_cast<int>(std::min<std::uint32_t>(ms, INT_MAX)));
    }

private:
    QTimer& FTimer;
};

class TLocalClock final : public watch::Clock {
public:
    std::tm LocalNow() override {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        if (localtime_r(&now, &local) == nullptr)
            throw std::system_error(errno, std::generic_category(), "Cannot read the local time");
        return local;
    }
};

class TWatchView final : public watch::WatchView {
public:
    TWatchView(QWidget& window, TFrameImage& current, TFrameImage& previous)
        : FWindow(window), FCurrent(current), FPrevious(previous) {}

    void SetTitle(const std::string& title) override {
        FWindow.setWindowTitle(QString::fromLocal8Bit(title));
    }
    // The thumbnails draw the cycle's own frames at their next paint, as an image control
    // draws its bitmap; the cycle keeps both frames for the window's lifetime.
    void ShowCurrent(const Frame& frame) override { FCurrent.SetFrame(&frame); }
    void ShowPrevious(const Frame& frame) override { FPrevious.SetFrame(&frame); }

private:
    QWidget& FWindow;
    TFrameImage& FCurrent;
    TFrameImage& FPrevious;
};

// A check box whose accessible Toggle action clicks it, as a mouse or the space bar does, so
// the handlers connected to clicked run; Qt's own check box interface only flips the state,
// which a program change does too and which starts nothing. Named, stated and focused as
// Qt's own. Every check box of the main window has it.
class TClickingCheckBoxAccessible final : public QAccessibleWidget {
public:
    explicit TClickingCheckBoxAccessible(QCheckBox* box)
        : QAccessibleWidget(box, QAccessible::CheckBox) {}

    QString text(QAccessible::Text t) const override {
        QString text = QAccessibleWidget::text(t);
        if (t == QAccessible::Name && text.isEmpty()) {
            text = box()->text();
            text.remove(QLatin1Char('&')); // the mnemonic marker is not read out
        }
        return text;
    }
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.checkable = true;
        state.checked = box()->isChecked();
        return state;
    }
    QStringList actionNames() const override {
        QStringList names;
        if (box()->isEnabled())
            names << toggleAction();
        return names << QAccessibleWidget::actionNames();
    }
    void doAction(const QString& name) override {
        if (name == toggleAction()) {
            box()->click(); // does nothing while disabled, as a mouse click
            return;
        }
        QAccessibleWidget::doAction(name);
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    QCheckBox* box() const { return static_cast<QCheckBox*>(widget()); }
};

QAccessibleInterface* ClickingCheckBoxFactory(const QString& key, QObject* object) {
    // By its parent, which it has from its first moment: the box makes Qt ask for its interface
    // while it is still being built (setting its caption).
    if (key == QLatin1String("QCheckBox") && qobject_cast<TFrmWebcam*>(object->parent()))
        return new TClickingCheckBoxAccessible(static_cast<QCheckBox*>(object));
    return nullptr;
}

// The controls without a caption get a name that a screen reader can tell apart, and the
// controls whose caption does not say what they do a description, also shown as the tooltip;
// nothing of this is drawn in the window itself.
void NameForScreenReaders(TFrmWebcam& form) {
    form.pnlWebcam->setAccessibleName(QStringLiteral("Webcam preview"));
    form.edtWebcamImageFileName->setAccessibleName(QStringLiteral("DIB file name"));
    form.Image1->setAccessibleName(QStringLiteral("Current frame"));
    form.OldImage->setAccessibleName(QStringLiteral("Previous frame"));
    const auto describe = [](QWidget* control, const QString& description) {
        control->setAccessibleDescription(description);
        control->setToolTip(description);
    };
    describe(form.btnCopy, QStringLiteral("Runs one motion-watch cycle now"));
    describe(form.btnSave,
             QStringLiteral("Saves the current picture as a 24-bit BMP file at the path in the "
                            "box beside it"));
    describe(form.Image1, QStringLiteral("The picture of the latest motion-watch cycle"));
    describe(form.OldImage,
             QStringLiteral("The picture of the motion-watch cycle before the latest"));
    // The capture window, when FormCreate made one, is the panel's child widget.
    for (QWidget* child : form.pnlWebcam->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        child->setAccessibleName(QStringLiteral("Camera picture"));
}

} // namespace

struct TFrmWebcam::TWatch {
    explicit TWatch(TFrmWebcam& form)
        : Source(form, *form.pnlWebcam), Timer(*form.Timer1),
          View(form, *form.Image1, *form.OldImage), Cycle(Source, Timer, Clock, View) {}

    TPreviewArea Source;
    TWatchTimer Timer;
    TLocalClock Clock;
    TWatchView View;
    watch::WatchCycle Cycle;
};

TFrmWebcam::TFrmWebcam(QWidget* parent) : QWidget(parent) {
    setWindowTitle(QStringLiteral("Webcam Demo"));
    setWindowFlag(Qt::WindowStaysOnTopHint);
    setBackgroundRole(kBtnFace);
    setForegroundRole(kWindowText);
    // Tahoma where it is installed (or, from fonts-wine, provided at the start: see
    // startup::ProvideWindowFont); otherwise fontconfig substitutes the system's sans-serif.
    QFont font(QStringLiteral("Tahoma"));
    font.setPointSize(8);
    font.setStyleHint(QFont::SansSerif);
    setFont(font);
    resize(561, 401); // the client area
    move(0, 0);       // the window's frame at the screen's top-left corner

    // The controls, in the order the layout creates them; fixed positions, no layout manager.
    Image1 = new TFrameImage(this);
    Image1->setGeometry(358, 0, 178, 144);

    OldImage = new TFrameImage(this);
    OldImage->setGeometry(358, 181, 178, 144);

    pnlWebcam = new QLabel(QStringLiteral("Webcam not connected"), this);
    pnlWebcam->setGeometry(0, 0, 352, 288);
    pnlWebcam->setAlignment(Qt::AlignCenter);
    pnlWebcam->setFrameShape(QFrame::NoFrame);
    pnlWebcam->setBackgroundRole(kBtnShadow);
    pnlWebcam->setForegroundRole(kWindowText);
    pnlWebcam->setAutoFillBackground(true);

    auto button = [this](const char* caption, int left, int top) {
        auto* b = new QPushButton(QString::fromLatin1(caption), this);
        b->setGeometry(left, top, 75, 25);
        return b;
    };
    btnConnect = button("Connect", 8, 294);
    btnDisconnect = button("Disconnect", 89, 294);
    btnGrabFrame = button("Grab Frame", 170, 294);
    btnConfiguration = button("Configuration", 251, 294);

    edtWebcamImageFileName = new QLineEdit(QStringLiteral("d:\\Filename.bmp"), this);
    edtWebcamImageFileName->setGeometry(8, 336, 145, 21);

    btnSave = button("Save DIB", 170, 334);

    // Before the box exists, so no interface of Qt's own is made for it first.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(ClickingCheckBoxFactory);
        return true;
    }();
    (void)factoryInstalled;
    cbPreview = new QCheckBox(QStringLiteral("Preview"), this);
    cbPreview->setGeometry(264, 336, 62, 17);
    cbPreview->setChecked(false);

    btnCopy = button("Copy", 358, 150);

    Timer1 = new QTimer(this);
    Timer1->setTimerType(Qt::PreciseTimer); // a coarse timer may fire 5 % early
    Timer1->setInterval(8000);
    Timer1->setSingleShot(false);

    // Tab order: the panel takes no focus, then the controls as the layout numbers them.
    QWidget::setTabOrder(btnConnect, btnDisconnect);
    QWidget::setTabOrder(btnDisconnect, btnGrabFrame);
    QWidget::setTabOrder(btnGrabFrame, btnConfiguration);
    QWidget::setTabOrder(btnConfiguration, edtWebcamImageFileName);
    QWidget::setTabOrder(edtWebcamImageFileName, btnSave);
    QWidget::setTabOrder(btnSave, cbPreview);
    QWidget::setTabOrder(cbPreview, btnCopy);

    connect(btnConnect, &QPushButton::clicked, this, &TFrmWebcam::btnConnectClick);
    connect(btnDisconnect, &QPushButton::clicked, this, &TFrmWebcam::btnDisconnectClick);
    connect(btnGrabFrame, &QPushButton::clicked, this, &TFrmWebcam::btnGrabFrameClick);
    connect(btnConfiguration, &QPushButton::clicked, this, &TFrmWebcam::btnConfigurationClick);
    connect(btnSave, &QPushButton::clicked, this, &TFrmWebcam::btnSaveClick);
    // clicked comes after the check state has changed, and only from the user (a mouse, the
    // keyboard, an assistive technology's Toggle) or click(); never from setChecked, so the
    // handler's own unticking does not run it again.
    connect(cbPreview, &QCheckBox::clicked, this, &TFrmWebcam::cbPreviewClick);
    connect(btnCopy, &QPushButton::clicked, this, &TFrmWebcam::btnCopyClick);
    connect(Timer1, &QTimer::timeout, this, &TFrmWebcam::btnCopyClick);

    FWatch = std::make_unique<TWatch>(*this);

    FormCreate();
    NameForScreenReaders(*this);
}

// Nothing is sent to the capture window here: it goes away with the panel, its parent.
TFrmWebcam::~TFrmWebcam() = default;

TWebcam& TFrmWebcam::Webcam() {
    if (!FWebcam)
        throw std::logic_error("The capture window wrapper has not been created");
    return *FWebcam;
}

void TFrmWebcam::FormCreate() {
    RunGuarded(this, [this] {
        FWebcam =
            std::make_unique<TWebcam>("Corvex", WindowHandle(pnlWebcam), 0, 0, pnlWebcam->width(),
                                      pnlWebcam->height(), kCaptureWindowStyle, 0);
    });
}

void TFrmWebcam::btnConnectClick() {
    RunGuarded(this, [this] {
        Webcam().Connect();
        Timer1->start(); // whatever the connection's outcome
    });
}

void TFrmWebcam::btnDisconnectClick() {
    RunGuarded(this, [this] {
        Timer1->stop(); // the interval stays as the watch left it
        Webcam().Disconnect();
    });
}

void TFrmWebcam::btnGrabFrameClick() {
    RunGuarded(this, [this] { Webcam().GrabFrame(); });
}

void TFrmWebcam::btnConfigurationClick() {
    RunGuarded(this, [this] { Webcam().ShowFormatDialog(); });
}

void TFrmWebcam::btnSaveClick() {
    RunGuarded(this, [this] {
        // The path goes as typed: not trimmed, checked or completed.
        Webcam().SaveDIB(edtWebcamImageFileName->text().toLocal8Bit().toStdString());
    });
}

void TFrmWebcam::cbPreviewClick() {
    RunGuarded(this, [this] {
        const bool checked = cbPreview->isChecked();
        if (checked)
            Webcam().SetPreviewRate(4);
        // A preview that does not start (no camera connected, or one that refuses to stream)
        // shows as such: the box goes back to unticked, with no message, as a failed Connect.
        if (!Webcam().SetPreview(checked) && checked)
            cbPreview->setChecked(false);
    });
}

void TFrmWebcam::btnCopyClick() {
    RunGuarded(this, [this] {
        try {
            FWatch->Cycle.Run();
        } catch (const SnapshotError& e) {
            // The box says it to the user; the log keeps it, with what follows from it.
            qCWarning(lcWatch, "snapshot failed, the watch stops until Connect or Copy: %s",
                      e.what());
            throw;
        }
    });
}
