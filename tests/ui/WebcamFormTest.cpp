// Tests of the main window: its layout, the messages its handlers send, and the watch cycle run
// through the real window, including the error report of a snapshot that cannot be written.
// SPDX-License-Identifier: MIT
#include "ui/WebcamForm.h"

#include "platform/capture/connect/DriverFactory.h"
#include "platform/capture/dialog/FormatDialog.h"
#include "platform/capture/screen/X11Presenter.h"
#include "platform/capture/window/CaptureService.h"
#include "platform/capture/window/CaptureWindow.h"
#include "tests/common/ConfigHome.h"
#include "tests/common/ReturningCameras.h"
#include "tests/common/SyntheticDriver.h"
#include "tests/common/XServer.h"
#include "ui/ErrorReport.h"
#include "ui/FrameImage.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <sys/types.h>
#include <xcb/xcb.h>

// Readable failure messages for colours.
void PrintTo(const QColor& colour, std::ostream* os) {
    *os << colour.name().toStdString();
}

namespace {

// The window's face colour: the running palette's Window role.
QColor BtnFace() {
    return QApplication::palette().color(QPalette::Window);
}

struct SentMessage {
    HWND window;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    std::string path; // the text at lParam for WM_CAP_FILE_SAVEDIB
    bool timerOn;     // Timer1's state when the message was sent
};

struct ShownError {
    QWidget* parent;
    QString title;
    QString message;
};

// Stands in for a picture in the preview area: four flat quadrants in distinct colours, so a
// flipped, mirrored or channel-swapped frame shows up. Laid over the capture window.
class TPattern : public QWidget {
public:
    explicit TPattern(QWidget* parent) : QWidget(parent) {
        setGeometry(0, 0, 352, 288);
        raise();
        show();
    }
    void SetColours(std::array<QColor, 4> colours) {
        FColours = colours;
        update();
    }
    // The colour of the quadrant holding (x, y) of the preview area.
    QColor At(int x, int y) const { return FColours[(y < 144 ? 0 : 2) + (x < 176 ? 0 : 1)]; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(0, 0, 176, 144, FColours[0]);
        p.fillRect(176, 0, 176, 144, FColours[1]);
        p.fillRect(0, 144, 176, 144, FColours[2]);
        p.fillRect(176, 144, 176, 144, FColours[3]);
    }

private:
    // Every channel is 239 or less, so each pixel counts against an empty previous frame.
    std::array<QColor, 4> FColours{QColor(0x20, 0x60, 0xC0), QColor(0xC0, 0x20, 0x60),
                                   QColor(0x60, 0xC0, 0x20), QColor(0x10, 0x10, 0x10)};
};

// The decoded pixels of a JPEG file, by libjpeg's own djpeg as an independent decoder.
QImage DecodeWithDjpeg(const QString& path) {
    QProcess djpeg;
    djpeg.start(QStringLiteral("djpeg"), {QStringLiteral("-pnm"), path});
    if (!djpeg.waitForFinished(10000) || djpeg.exitStatus() != QProcess::NormalExit ||
        djpeg.exitCode() != 0)
        return {};
    return QImage::fromData(djpeg.readAllStandardOutput(), "PPM");
}

bool Near(QColor a, QColor b, int tolerance) {
    return std::abs(a.red() - b.red()) <= tolerance &&
           std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// Each test gets a fresh window in a fresh working directory (where snapshots land), with
// every capture message and every error report recorded.
class FormTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(FDir.isValid());
        FOldCwd = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(FDir.path()));
        FCwd = QDir::currentPath(); // as getcwd names it, symbolic links resolved
        SetMessageObserver([this](HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
            SentMessage sent{window, message, wParam, lParam, {}, Form && Form->Timer1->isActive()};
            if (message == WM_CAP_FILE_SAVEDIB && lParam != 0)
                sent.path = reinterpret_cast<const char*>(lParam);
            Messages.push_back(sent);
        });
        SetErrorReporter([this](QWidget* parent, const QString& title, const QString& message) {
            Errors.push_back({parent, title, message});
        });
        Form = std::make_unique<TFrmWebcam>();
        Form->show();
    }

    void TearDown() override {
        Form.reset();
        capture::SetDriverFactory({});
        SetMessageObserver({});
        SetErrorReporter({});
        QDir::setCurrent(FOldCwd);
    }

    QStringList Snapshots() const {
        return QDir(FCwd).entryList({QStringLiteral("*.jpg")}, QDir::Files, QDir::Name);
    }

    // The snapshot name and the count in a motion cycle's title "<name> <count>".
    static std::optional<std::pair<QString, int>> SplitTitle(const QString& title) {
        static const QRegularExpression format(
            QStringLiteral(R"(^(\d{8}(?: \d{6})?(?:-\d+)?\.jpg) (\d+)$)"));
        const auto match = format.match(title);
        if (!match.hasMatch())
            return std::nullopt;
        return std::make_pair(match.captured(1), match.captured(2).toInt());
    }

    // What the window shows, one pixel per logical pixel at any screen scale: the grab is in
    // device pixels, and each logical pixel is read at the device pixel of its top-left
    // corner (nearest-pixel scaling, no blending between neighbours).
    QImage WindowPixels() {
        const QImage device = Form->grab().toImage();
        return device.scaled(Form->size(), Qt::IgnoreAspectRatio, Qt::FastTransformation);
    }

    // A camera made of test code behind Connect; driver() is the one connected last.
    void UseSyntheticCamera() {
        capture::SetDriverFactory([this](int, int, int, int*) {
            auto made = std::make_unique<capture::testing::SyntheticDriver>(FCameraLog);
            FDriver = made.get();
            return std::unique_ptr<capture::CaptureDriver>(std::move(made));
        });
    }
    capture::testing::SyntheticDriver& driver() { return *FDriver; }
    // The synthetic camera's next frame, previewed: whether window showed it within 5 s.
    bool PreviewFrame(const capture::CaptureWindow& window, const QImage& frame) {
        const std::uint64_t before = window.framesShown();
        driver().push(frame);
        const QDeadlineTimer deadline(5000);
        while (window.framesShown() == before && !deadline.hasExpired())
            QApplication::processEvents(QEventLoop::AllEvents, 10);
        return window.framesShown() > before;
    }

    QTemporaryDir FDir;
    QString FOldCwd;
    QString FCwd;
    std::vector<SentMessage> Messages;
    std::vector<ShownError> Errors;
    capture::testing::SyntheticLog FCameraLog;
    capture::testing::SyntheticDriver* FDriver = nullptr;
    std::unique_ptr<TFrmWebcam> Form;
};

struct Placement {
    const char* name;
    QWidget* (*control)(TFrmWebcam&);
    QRect geometry;
    const char* text; // caption or text; nullptr for the thumbnails
};

QString TextOf(QWidget* w) {
    if (auto* label = qobject_cast<QLabel*>(w))
        return label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(w))
        return button->text();
    if (auto* edit = qobject_cast<QLineEdit*>(w))
        return edit->text();
    return {};
}

const Placement kLayout[] = {
    {"Image1", [](TFrmWebcam& f) -> QWidget* { return f.Image1; }, {358, 0, 178, 144}, nullptr},
    {"OldImage",
     [](TFrmWebcam& f) -> QWidget* { return f.OldImage; },
     {358, 181, 178, 144},
     nullptr},
    {"pnlWebcam",
     [](TFrmWebcam& f) -> QWidget* { return f.pnlWebcam; },
     {0, 0, 352, 288},
     "Webcam not connected"},
    {"btnConnect",
     [](TFrmWebcam& f) -> QWidget* { return f.btnConnect; },
     {8, 294, 75, 25},
     "Connect"},
    {"btnDisconnect",
     [](TFrmWebcam& f) -> QWidget* { return f.btnDisconnect; },
     {89, 294, 75, 25},
     "Disconnect"},
    {"btnGrabFrame",
     [](TFrmWebcam& f) -> QWidget* { return f.btnGrabFrame; },
     {170, 294, 75, 25},
     "Grab Frame"},
    {"btnConfiguration",
     [](TFrmWebcam& f) -> QWidget* { return f.btnConfiguration; },
     {251, 294, 75, 25},
     "Configuration"},
    {"edtWebcamImageFileName",
     [](TFrmWebcam& f) -> QWidget* { return f.edtWebcamImageFileName; },
     {8, 336, 145, 21},
     "d:\\Filename.bmp"},
    {"btnSave",
     [](TFrmWebcam& f) -> QWidget* { return f.btnSave; },
     {170, 334, 75, 25},
     "Save DIB"},
    {"cbPreview",
     [](TFrmWebcam& f) -> QWidget* { return f.cbPreview; },
     {264, 336, 62, 17},
     "Preview"},
    {"btnCopy", [](TFrmWebcam& f) -> QWidget* { return f.btnCopy; }, {358, 150, 75, 25}, "Copy"},
};

// Catches a control at the wrong place, size or caption, a layout manager or anchoring that
// moves controls when the window is resized.
TEST_F(FormTest, ControlsKeepTheirPlacesAndCaptions) {
    EXPECT_EQ(Form->layout(), nullptr);
    for (const QSize windowSize : {QSize(561, 401), QSize(900, 700), QSize(300, 200)}) {
        Form->resize(windowSize);
        EXPECT_EQ(Form->size(), windowSize); // the window is sizeable
        for (const auto& p : kLayout) {
            SCOPED_TRACE(std::string(p.name) + " in a window of " +
                         std::to_string(windowSize.width()) + " x " +
                         std::to_string(windowSize.height()));
            QWidget* control = p.control(*Form);
            ASSERT_NE(control, nullptr);
            EXPECT_EQ(control->parentWidget(), Form.get());
            EXPECT_EQ(control->geometry(), p.geometry);
            EXPECT_TRUE(control->isVisible());
            if (p.text != nullptr) {
                EXPECT_EQ(TextOf(control).toStdString(), p.text);
            }
        }
    }
}

// Catches a window with the wrong caption, client size, place, colours, font or flags.
TEST_F(FormTest, WindowHasItsCaptionSizeColoursAndFlags) {
    EXPECT_TRUE(Form->isWindow());
    EXPECT_EQ(Form->windowTitle(), QStringLiteral("Webcam Demo"));
    EXPECT_EQ(Form->size(), QSize(561, 401)); // the client area
    EXPECT_EQ(Form->pos(), QPoint(0, 0));
    EXPECT_TRUE(Form->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(Form->windowFlags() & Qt::MSWindowsFixedSizeDialogHint);
    EXPECT_EQ(Form->font().family(), QStringLiteral("Tahoma"));
    EXPECT_EQ(Form->font().pointSize(), 8);
    EXPECT_EQ(Form->btnConnect->font().pointSize(), 8); // children take the window's font

    EXPECT_EQ(Form->pnlWebcam->alignment(), Qt::AlignCenter);
    EXPECT_EQ(Form->pnlWebcam->frameShape(), QFrame::NoFrame);
    EXPECT_TRUE(Form->pnlWebcam->autoFillBackground());
    EXPECT_FALSE(Form->cbPreview->isChecked());

    EXPECT_FALSE(Form->Timer1->isActive());
    EXPECT_EQ(Form->Timer1->interval(), 8000);
    EXPECT_EQ(Form->Timer1->timerType(), Qt::PreciseTimer);
    EXPECT_FALSE(Form->Timer1->isSingleShot());

    // Before the first cycle both thumbnails are empty and let the background show.
    const QImage pixels = WindowPixels();
    EXPECT_EQ(QColor(pixels.pixel(358 + 89, 72)), BtnFace());
    EXPECT_EQ(QColor(pixels.pixel(358 + 89, 181 + 72)), BtnFace());
}

// Where the window shows its face, its panel's face and its panel's caption.
const QPoint kFaceSpot(450, 380);          // below the previous-frame thumbnail, no control there
const QPoint kPanelSpot(10, 10);           // the panel's corner, away from its caption
const QRect kCaptionBox(90, 130, 172, 28); // around the centred "Webcam not connected"

// The brightest pixel of the caption box: the caption's colour on a darker panel.
QColor BrightestIn(const QImage& image, const QRect& box) {
    QColor brightest(Qt::black);
    for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x)
            if (image.pixelColor(x, y).lightness() > brightest.lightness())
                brightest = image.pixelColor(x, y);
    return brightest;
}

// Catches a mapping onto the wrong palette role (Mid #B8B8B8 or Shadow #767676 for the panel,
// Button or Base for the face): the default palette looks as the classic system colours
// #F0F0F0, #A0A0A0 and #000000 within one step.
TEST_F(FormTest, DefaultPaletteGivesTheClassicColoursWithinAStep) {
    const QImage pixels = WindowPixels();
    EXPECT_TRUE(Near(pixels.pixelColor(kFaceSpot), QColor(0xF0, 0xF0, 0xF0), 1))
        << pixels.pixelColor(kFaceSpot).name().toStdString();
    EXPECT_TRUE(Near(pixels.pixelColor(kPanelSpot), QColor(0xA0, 0xA0, 0xA0), 1))
        << pixels.pixelColor(kPanelSpot).name().toStdString();
    EXPECT_EQ(Form->pnlWebcam->palette().color(Form->pnlWebcam->foregroundRole()),
              QColor(Qt::black));
}

// Sets the application's palette for one test and puts the previous one back.
class ScopedApplicationPalette {
public:
    explicit ScopedApplicationPalette(const QPalette& palette)
        : FPrevious(QApplication::palette()) {
        QApplication::setPalette(palette);
        QCoreApplication::processEvents();
    }
    ~ScopedApplicationPalette() {
        QApplication::setPalette(FPrevious);
        QCoreApplication::processEvents();
    }
    ScopedApplicationPalette(const ScopedApplicationPalette&) = delete;
    ScopedApplicationPalette& operator=(const ScopedApplicationPalette&) = delete;

private:
    QPalette FPrevious;
};

// A dark theme: face, panel and caption take its Window, Dark and WindowText colours. Catches
// fixed colours, a window that keeps the light colours when the theme changes while it is
// open, and a caption left black on the dark panel.
TEST_F(FormTest, DarkPaletteColoursTheWindowPanelAndText) {
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(0x2A, 0x2A, 0x2E));
    dark.setColor(QPalette::Dark, QColor(0x14, 0x14, 0x18));
    dark.setColor(QPalette::WindowText, QColor(0xFF, 0xFF, 0xFF));
    dark.setColor(QPalette::Button, QColor(0x3A, 0x3A, 0x40));
    dark.setColor(QPalette::ButtonText, QColor(0xEE, 0xEE, 0xEE));
    dark.setColor(QPalette::Base, QColor(0x1E, 0x1E, 0x22));
    dark.setColor(QPalette::Text, QColor(0xEE, 0xEE, 0xEE));
    for (const bool themeChangesWhileOpen : {false, true}) {
        SCOPED_TRACE(themeChangesWhileOpen ? "theme changed while the window is open"
                                           : "window opened under the dark theme");
        std::optional<ScopedApplicationPalette> theme;
        if (themeChangesWhileOpen) {
            Form = std::make_unique<TFrmWebcam>();
            Form->show();
            theme.emplace(dark);
        } else {
            theme.emplace(dark);
            Form = std::make_unique<TFrmWebcam>();
            Form->show();
        }
        const QImage pixels = WindowPixels();
        EXPECT_EQ(pixels.pixelColor(kFaceSpot), dark.color(QPalette::Window));
        EXPECT_EQ(pixels.pixelColor(kPanelSpot), dark.color(QPalette::Dark));
        const QColor caption = BrightestIn(pixels, kCaptionBox);
        EXPECT_GE(caption.lightness(), 0xC0) << caption.name().toStdString();
        // Before the first cycle the thumbnails let the dark face show, too.
        EXPECT_EQ(pixels.pixelColor(358 + 89, 72), dark.color(QPalette::Window));
        Form.reset();
    }
}

// Catches a tab order that differs from the layout's numbering.
TEST_F(FormTest, TabOrderFollowsTheLayout) {
    const std::vector<QWidget*> expected{Form->btnConnect,
                                         Form->btnDisconnect,
                                         Form->btnGrabFrame,
                                         Form->btnConfiguration,
                                         Form->edtWebcamImageFileName,
                                         Form->btnSave,
                                         Form->cbPreview,
                                         Form->btnCopy};
    std::vector<QWidget*> chain;
    QWidget* w = Form->btnConnect;
    do {
        if ((w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(Form.get()))
            chain.push_back(w);
        w = w->nextInFocusChain();
    } while (w != Form->btnConnect && chain.size() <= expected.size());
    EXPECT_EQ(chain, expected);
}

// Catches FormCreate sending a command, or the capture window not covering the whole panel.
TEST_F(FormTest, CreationPlacesTheCaptureWindowOverThePanelAndSendsNothing) {
    EXPECT_TRUE(Messages.empty());
    const auto children = Form->pnlWebcam->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    ASSERT_EQ(children.size(), 1);
    EXPECT_EQ(children[0]->geometry(), QRect(0, 0, 352, 288));
    EXPECT_TRUE(children[0]->isVisible());
    EXPECT_EQ(children[0]->windowTitle(), QStringLiteral("Corvex")); // the capture window's name
}

// Catches a window class without its own meta-object: findChildren<TFrameImage*> and
// qobject_cast would then take any widget (the buttons, the panel) for a thumbnail or the form.
TEST_F(FormTest, WindowClassesAreFoundByTheirType) {
    const auto thumbnails = Form->findChildren<TFrameImage*>();
    EXPECT_EQ(thumbnails.size(), 2);
    EXPECT_TRUE(thumbnails.contains(Form->Image1));
    EXPECT_TRUE(thumbnails.contains(Form->OldImage));
    EXPECT_EQ(qobject_cast<TFrmWebcam*>(Form->pnlWebcam), nullptr);
    EXPECT_EQ(qobject_cast<TFrmWebcam*>(static_cast<QWidget*>(Form.get())), Form.get());
}

struct Expected {
    UINT message;
    WPARAM wParam;
    bool timerOn; // Timer1's state at the time the message is sent
    std::optional<std::string> path;
};

struct HandlerCase {
    const char* name;
    void (*act)(TFrmWebcam&);
    std::vector<Expected> expected;
    bool timerAfter;
};

// Catches a handler that sends the wrong message, parameter or order, alters the DIB path, or
// switches the timer before instead of after (Connect) or after instead of before (Disconnect).
TEST_F(FormTest, HandlersSendTheirMessagesInOrder) {
    const HandlerCase cases[] = {
        // The test machine has no capture device: the timer still goes on.
        {"Connect",
         [](TFrmWebcam& f) { f.btnConnect->click(); },
         {{WM_CAP_DRIVER_CONNECT, 0, false, {}}},
         true},
        {"Disconnect",
         [](TFrmWebcam& f) {
             f.Timer1->start();
             f.btnDisconnect->click();
         },
         {{WM_CAP_DRIVER_DISCONNECT, 0, false, {}}},
         false},
        {"Grab Frame",
         [](TFrmWebcam& f) { f.btnGrabFrame->click(); },
         {{WM_CAP_GRAB_FRAME, 0, false, {}}},
         false},
        {"Configuration",
         [](TFrmWebcam& f) { f.btnConfiguration->click(); },
         {{WM_CAP_DLG_VIDEOFORMAT, 0, false, {}}},
         false},
        {"Save DIB, default path",
         [](TFrmWebcam& f) { f.btnSave->click(); },
         {{WM_CAP_FILE_SAVEDIB, 0, false, std::string("d:\\Filename.bmp")}},
         false},
        {"Save DIB, empty path",
         [](TFrmWebcam& f) {
             f.edtWebcamImageFileName->clear();
             f.btnSave->click();
         },
         {{WM_CAP_FILE_SAVEDIB, 0, false, std::string()}},
         false},
        {"Save DIB, path with spaces kept",
         [](TFrmWebcam& f) {
             f.edtWebcamImageFileName->setText(QStringLiteral("  out dir/frame.bmp "));
             f.btnSave->click();
         },
         {{WM_CAP_FILE_SAVEDIB, 0, false, std::string("  out dir/frame.bmp ")}},
         false},
        {"Preview checked",
         [](TFrmWebcam& f) { f.cbPreview->click(); },
         {{WM_CAP_SET_PREVIEWRATE, 4, false, {}}, {WM_CAP_SET_PREVIEW, 1, false, {}}},
         false},
        {"Preview unchecked",
         [](TFrmWebcam& f) {
             f.cbPreview->setChecked(true); // no click: sends nothing
             f.cbPreview->click();
         },
         {{WM_CAP_SET_PREVIEW, 0, false, {}}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Form.reset();
        Form = std::make_unique<TFrmWebcam>();
        const auto capture = Form->pnlWebcam->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
        ASSERT_EQ(capture.size(), 1);
        Messages.clear();
        c.act(*Form);
        ASSERT_EQ(Messages.size(), c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            SCOPED_TRACE(i);
            const SentMessage& sent = Messages[i];
            const Expected& want = c.expected[i];
            EXPECT_EQ(sent.window, WindowHandle(capture[0])); // the panel's capture window
            EXPECT_EQ(sent.message, want.message);
            EXPECT_EQ(sent.wParam, want.wParam);
            EXPECT_EQ(sent.timerOn, want.timerOn);
            if (want.path) {
                EXPECT_NE(sent.lParam, LPARAM{0}); // an empty text still has an address
                EXPECT_EQ(sent.path, *want.path);
            } else {
                EXPECT_EQ(sent.lParam, LPARAM{0});
            }
        }
        EXPECT_EQ(Form->Timer1->isActive(), c.timerAfter);
        EXPECT_TRUE(Errors.empty());
    }
}

// Catches Connect or Disconnect touching the interval the watch has reached.
TEST_F(FormTest, DisconnectAndConnectKeepTheShortenedInterval) {
    Form->Timer1->setInterval(1000);
    Form->btnConnect->click();
    Form->btnDisconnect->click();
    EXPECT_FALSE(Form->Timer1->isActive());
    EXPECT_EQ(Form->Timer1->interval(), 1000);
    Form->btnConnect->click();
    EXPECT_TRUE(Form->Timer1->isActive());
    EXPECT_EQ(Form->Timer1->interval(), 1000);
    EXPECT_LE(Form->Timer1->remainingTime(), 1000);
}

// Catches a Copy that needs the timer, leaves it off, or writes nothing on the first cycle.
TEST_F(FormTest, CopyWithTheTimerOffRunsOneCycleAndLeavesItOn) {
    new TPattern(Form->pnlWebcam);
    ASSERT_FALSE(Form->Timer1->isActive());
    Form->btnCopy->click();
    EXPECT_TRUE(Errors.empty());
    EXPECT_TRUE(Form->Timer1->isActive());
    EXPECT_EQ(Form->Timer1->interval(), 4000); // a motion cycle halved the quiet 8000
    const auto title = SplitTitle(Form->windowTitle());
    ASSERT_TRUE(title) << Form->windowTitle().toStdString();
    EXPECT_EQ(Snapshots(), QStringList{title->first});
}

// Catches a grab that is flipped, mirrored, channel-swapped, partial or scaled, thumbnails that
// draw the wrong frame, and a quiet cycle that writes or retitles.
TEST_F(FormTest, CyclesReadWhatThePreviewAreaShows) {
    auto* pattern = new TPattern(Form->pnlWebcam);
    Form->btnCopy->click();
    ASSERT_TRUE(Errors.empty()) << Errors[0].message.toStdString();
    const auto title = SplitTitle(Form->windowTitle());
    ASSERT_TRUE(title) << Form->windowTitle().toStdString();
    EXPECT_EQ(title->second, 352 * 288); // every pixel differs from the empty previous frame

    const QImage snapshot = DecodeWithDjpeg(FCwd + QLatin1Char('/') + title->first);
    ASSERT_EQ(snapshot.size(), QSize(352, 288));
    const QPoint probes[] = {{20, 20}, {330, 20}, {20, 270}, {330, 270}, {88, 72}, {264, 216}};
    for (const QPoint p : probes) {
        SCOPED_TRACE(std::to_string(p.x()) + "," + std::to_string(p.y()));
        EXPECT_TRUE(Near(snapshot.pixelColor(p), pattern->At(p.x(), p.y()), 6))
            << snapshot.pixelColor(p).name().toStdString();
    }

    // Image1 shows the current frame scaled to 178 x 144; OldImage the empty previous one.
    QImage window = WindowPixels();
    for (const QPoint p : probes) {
        const QPoint inThumb(358 + p.x() * 178 / 352, p.y() * 144 / 288);
        EXPECT_EQ(window.pixelColor(inThumb), pattern->At(p.x(), p.y()));
        EXPECT_EQ(window.pixelColor(inThumb + QPoint(0, 181)), BtnFace());
    }

    // Nothing moved: a quiet cycle writes nothing, keeps the title and restores 8000.
    const QString motionTitle = Form->windowTitle();
    Form->Timer1->setInterval(2000);
    Form->btnCopy->click();
    EXPECT_EQ(Form->windowTitle(), motionTitle);
    EXPECT_EQ(Snapshots(), QStringList{title->first});
    EXPECT_EQ(Form->Timer1->interval(), 8000);
    window = WindowPixels();
    for (const QPoint p : probes) {
        const QPoint inThumb(358 + p.x() * 178 / 352, 181 + p.y() * 144 / 288);
        EXPECT_EQ(window.pixelColor(inThumb), pattern->At(p.x(), p.y()));
    }

    // Every channel of every pixel moves by 64: motion again, interval halved.
    pattern->SetColours({QColor(0x60, 0xA0, 0xFF), QColor(0xFF, 0x60, 0xA0),
                         QColor(0xA0, 0xFF, 0x60), QColor(0x50, 0x50, 0x50)});
    Form->btnCopy->click();
    const auto second = SplitTitle(Form->windowTitle());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->second, 352 * 288);
    EXPECT_EQ(Form->Timer1->interval(), 4000);
    EXPECT_TRUE(Snapshots().contains(second->first));
}

// Catches a timer that is not wired to the watch cycle.
TEST_F(FormTest, TimerTickRunsACycle) {
    new TPattern(Form->pnlWebcam);
    Form->Timer1->setInterval(1);
    Form->Timer1->start();
    // A 1 ms interval stays 1 ms through the first (motion) cycle and becomes 8000 on the
    // second (quiet) one.
    const QDeadlineTimer deadline(10000);
    while (Form->Timer1->interval() != 8000 && !deadline.hasExpired())
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(Form->Timer1->interval(), 8000);
    EXPECT_EQ(Snapshots().size(), 1);
    EXPECT_TRUE(Form->Timer1->isActive());
}

// The message for a snapshot whose working directory has gone: the full path the file was
// meant to have, the system's text and the full stop.
bool IsMessageForRemovedDirectory(const QString& shown, const QString& dir, const QString& name) {
    const QString system = QString::fromLocal8Bit(std::strerror(ENOENT));
    return shown == QStringLiteral("Cannot create file \"%1/%2\". %3.").arg(dir, name, system);
}

// Catches a failed snapshot reported without the full path or the full stop, a title not yet
// set, a halved interval, or the timer left on after the failure.
TEST_F(FormTest, UncreatableSnapshotIsReportedAndStopsTheWatch) {
    new TPattern(Form->pnlWebcam);
    Form->btnConnect->click();
    ASSERT_TRUE(QDir().rmdir(FCwd)); // root ignores mode bits; a missing directory stops it
    Form->btnCopy->click();

    const auto title = SplitTitle(Form->windowTitle());
    ASSERT_TRUE(title) << Form->windowTitle().toStdString();
    EXPECT_EQ(title->second, 352 * 288);
    ASSERT_EQ(Errors.size(), 1u);
    EXPECT_EQ(Errors[0].parent, Form.get());
    EXPECT_EQ(Errors[0].title, ApplicationTitle());
    EXPECT_TRUE(IsMessageForRemovedDirectory(Errors[0].message, FCwd, title->first))
        << Errors[0].message.toStdString();
    EXPECT_FALSE(Form->Timer1->isActive());
    EXPECT_EQ(Form->Timer1->interval(), 8000);
}

// Catches an error box that is not modal, not critical, wrongly titled or worded, or that
// does not return control to the program once closed.
TEST_F(FormTest, ErrorShowsTheRealMessageBox) {
    SetErrorReporter({});
    new TPattern(Form->pnlWebcam);
    ASSERT_TRUE(QDir().rmdir(FCwd));

    struct Seen {
        QString title, text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        Qt::WindowModality modality = Qt::NonModal;
        bool found = false;
    } seen;
    QTimer closer;
    const QDeadlineTimer deadline(20000);
    QObject::connect(&closer, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            seen = {box->windowTitle(), box->text(), box->icon(), box->windowModality(), true};
            box->button(QMessageBox::Ok)->click();
        } else if (modal != nullptr && deadline.hasExpired()) {
            modal->close(); // not the box we expect: do not hang the test run
        }
    });
    closer.start(20);
    Form->btnCopy->click(); // returns once the box has been closed
    closer.stop();

    ASSERT_TRUE(seen.found);
    const auto title = SplitTitle(Form->windowTitle());
    ASSERT_TRUE(title);
    EXPECT_EQ(seen.title, QApplication::applicationDisplayName());
    EXPECT_FALSE(seen.title.isEmpty());
    EXPECT_EQ(seen.icon, QMessageBox::Critical);
    EXPECT_NE(seen.modality, Qt::NonModal);
    EXPECT_TRUE(IsMessageForRemovedDirectory(seen.text, FCwd, title->first))
        << seen.text.toStdString();
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_FALSE(Form->Timer1->isActive());
}

// Catches clean-up at the end of the program: the window goes without a disconnect or any
// other command, and no cycle runs at or after the close although one is due (a cycle
// would write a snapshot: every pixel differs from the empty previous frame).
TEST_F(FormTest, ClosingTheWindowSendsNothing) {
    new TPattern(Form->pnlWebcam);
    Form->Timer1->setInterval(1);
    Form->btnConnect->click();
    Messages.clear();
    Form->close();
    Form.reset();
    const QDeadlineTimer deadline(100);
    while (!deadline.hasExpired())
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_TRUE(Messages.empty());
    EXPECT_TRUE(Snapshots().isEmpty());
}

// Catches a snapshot named after UTC (or any other zone) instead of the local time: 14 hours
// ahead of UTC no name of the UTC clock fits. The zone is a POSIX rule, so no time-zone data
// is needed.
TEST_F(FormTest, SnapshotIsNamedAfterTheLocalTime) {
    const char* old = std::getenv("TZ");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    const auto restore = qScopeGuard([&] {
        if (saved)
            setenv("TZ", saved->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    });
    setenv("TZ", "<+14>-14", 1);
    tzset();
    new TPattern(Form->pnlWebcam);
    const std::time_t before = std::time(nullptr);
    Form->btnCopy->click();
    const std::time_t after = std::time(nullptr);
    ASSERT_EQ(Snapshots().size(), 1);
    QStringList expected; // the names of that zone's clock between before and after
    for (std::time_t t = before; t <= after; ++t) {
        const QDateTime local =
            QDateTime::fromSecsSinceEpoch(t, QTimeZone::utc()).addSecs(14 * 3600);
        expected << (local.time() == QTime(0, 0)
                         ? local.toString(QStringLiteral("yyyyMMdd'.jpg'"))
                         : local.toString(QStringLiteral("yyyyMMdd HHmmss'.jpg'")));
    }
    EXPECT_TRUE(expected.contains(Snapshots()[0]))
        << Snapshots()[0].toStdString() << " is not one of " << expected.join(", ").toStdString();
}

// Catches Connect or Disconnect changing the Preview check box: it stays as the user left it.
TEST_F(FormTest, ConnectAndDisconnectLeavePreviewAsItWas) {
    UseSyntheticCamera();
    for (const bool checked : {true, false}) {
        SCOPED_TRACE(checked ? "checked" : "unchecked");
        Form->cbPreview->setChecked(checked);
        Form->btnConnect->click();
        ASSERT_EQ(FCameraLog.opened - FCameraLog.destroyed, 1); // really connected
        EXPECT_EQ(Form->cbPreview->isChecked(), checked);
        Form->btnDisconnect->click();
        EXPECT_EQ(Form->cbPreview->isChecked(), checked);
    }
}

// What a window manager sends when the user closes window (its close button, Alt+F4): a
// WM_PROTOCOLS client message naming WM_DELETE_WINDOW, through the X server.
void SendCloseRequest(QWidget& window) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    ASSERT_NE(x11, nullptr);
    xcb_connection_t* connection = x11->connection();
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = static_cast<xcb_window_t>(window.winId());
    event.type = testing_support::InternAtom(connection, "WM_PROTOCOLS");
    event.data.data32[0] = testing_support::InternAtom(connection, "WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(connection, 0, event.window, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&event));
    xcb_flush(connection);
}

// Catches the window manager's close request dropped while the format dialog is open (the
// program stayed), and a dialog that applies a choice when the window is closed under it.
TEST_F(FormTest, CloseRequestWhileTheFormatDialogIsOpenClosesTheWindow) {
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X server: ctest runs it as test_ui_x11 under Xvfb";
    UseSyntheticCamera();
    Form->btnConnect->click();
    ASSERT_EQ(FCameraLog.opened - FCameraLog.destroyed, 1);
    bool shown = false, stillOpen = false;
    capture::ScopedFormatDialogHook hook([&](capture::FormatDialog& dialog) {
        shown = true;
        SendCloseRequest(*Form);
        // Without the close reaching it, the dialog would run on: end it, and say so.
        QTimer::singleShot(5000, &dialog, [&] {
            stillOpen = true;
            dialog.accept();
        });
    });
    Form->btnConfiguration->click();
    EXPECT_TRUE(shown);
    EXPECT_FALSE(stillOpen) << "the close request did not end the dialog";
    const QDeadlineTimer deadline(5000);
    while (Form->isVisible() && !deadline.hasExpired())
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_FALSE(Form->isVisible());
    EXPECT_TRUE(FCameraLog.formatsSet.empty()); // ended as Cancel: nothing applied
    EXPECT_TRUE(Errors.empty());
}

// What the X server shows of widget, read back from the screen (the root window), as RGB32.
QImage ScreenPixels(const QWidget& widget) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11->connection();
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const QWidget* top = widget.window();
    const qreal ratio = widget.devicePixelRatioF();
    const auto origin = xcb_translate_coordinates_reply(
        connection,
        xcb_translate_coordinates(connection, static_cast<xcb_window_t>(top->winId()), screen->root,
                                  0, 0),
        nullptr);
    if (!origin)
        return {};
    const QPoint at = widget.mapTo(top, QPoint(0, 0)) * ratio;
    const QSize size = (QSizeF(widget.size()) * ratio).toSize();
    xcb_get_image_reply_t* reply =
        xcb_get_image_reply(connection,
                            xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root,
                                          static_cast<int16_t>(origin->dst_x + at.x()),
                                          static_cast<int16_t>(origin->dst_y + at.y()),
                                          static_cast<uint16_t>(size.width()),
                                          static_cast<uint16_t>(size.height()), ~0u),
                            nullptr);
    std::free(origin);
    if (!reply)
        return {};
    QImage pixels;
    if (reply->depth == 24 &&
        xcb_get_image_data_length(reply) == size.width() * size.height() * 4) {
        pixels =
            QImage(xcb_get_image_data(reply), size.width(), size.height(), QImage::Format_RGB32)
                .copy();
    } else if (reply->depth == 16 &&
               xcb_get_image_data_length(reply) >= size.width() * size.height() * 2) {
        pixels = QImage(xcb_get_image_data(reply), size.width(), size.height(), size.width() * 2,
                        QImage::Format_RGB16)
                     .convertToFormat(QImage::Format_RGB32);
    }
    std::free(reply);
    return pixels;
}

// Within what YUYV's limited range and a 16-bit screen make of a colour.
bool Near(QRgb a, QRgb b) {
    return std::abs(qRed(a) - qRed(b)) <= 8 && std::abs(qGreen(a) - qGreen(b)) <= 8 &&
           std::abs(qBlue(a) - qBlue(b)) <= 8;
}

// Waits until the screen shows what widget paints (its own rendering, in the screen's colours).
bool ScreenShowsWidget(QWidget& widget, QImage* screen = nullptr) {
    QImage expected = widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
    expected.setDevicePixelRatio(1.0);
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    const xcb_screen_t* root = xcb_setup_roots_iterator(xcb_get_setup(x11->connection())).data;
    if (root->root_depth == 16) // what a 16-bit screen makes of it
        expected =
            expected.convertToFormat(QImage::Format_RGB16).convertToFormat(QImage::Format_RGB32);
    const QDeadlineTimer deadline(5000);
    QImage shown;
    do {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        shown = ScreenPixels(widget);
        if (shown == expected)
            return true;
    } while (!deadline.hasExpired());
    if (screen)
        *screen = shown;
    return false;
}

// Catches a preview whose pictures do not reach the screen, or not the newest of them (an
// image written while the X server still read it, the wrong one of the two put), garbage after
// another window covered the picture and went, and a stale picture once the toolkit's
// painting takes over again at Preview off. On a 24-bit screen the pictures go from shared
// memory; a 16-bit one (test_ui_x11_depth16) shows them through the toolkit, the same way.
TEST_F(FormTest, PreviewPicturesReachTheScreen) {
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X server: ctest runs it as test_ui_x11 under Xvfb";
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11->connection();
    const xcb_screen_t* root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const bool direct = root->root_depth == 24;
    UseSyntheticCamera();
    Form->btnConnect->click();
    ASSERT_EQ(FCameraLog.opened - FCameraLog.destroyed, 1);
    auto* window = Form->findChild<capture::CaptureWindow*>();
    ASSERT_NE(window, nullptr);
    driver().scalesToFit = true; // YUYV, scaled to the window by the frame path
    // Left half one colour, right half another: a picture put off its place shows.
    const auto halves = [](QColor left, QColor right) {
        QImage frame(640, 480, QImage::Format_RGB888);
        frame.fill(right);
        QPainter(&frame).fillRect(0, 0, 320, 480, left);
        return frame;
    };
    const auto waitForFrame = [&](const QImage& frame) { return PreviewFrame(*window, frame); };
    QImage screen;
    // A grabbed frame first, painted by the toolkit: what its backing store holds from now on.
    driver().push(halves(Qt::yellow, Qt::cyan));
    Form->btnGrabFrame->click();
    ASSERT_TRUE(ScreenShowsWidget(*window, &screen)) << "a grabbed frame";

    Form->cbPreview->click();
    ASSERT_TRUE(driver().isStreaming());
    const std::vector<QImage> frames = {halves(Qt::red, Qt::blue), halves(Qt::green, Qt::magenta),
                                        halves(Qt::white, Qt::black)};
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(waitForFrame(frames[i]));
        EXPECT_EQ(window->presentsDirectly(), direct);
        EXPECT_TRUE(ScreenShowsWidget(*window, &screen));
        // The picture itself, not only the same as the widget's rendering.
        const QSize size = screen.isNull() ? window->size() : screen.size();
        const QImage now = ScreenPixels(*window);
        ASSERT_FALSE(now.isNull());
        EXPECT_TRUE(Near(now.pixel(size.width() / 4, size.height() / 2), frames[i].pixel(160, 240)))
            << std::hex << now.pixel(size.width() / 4, size.height() / 2);
    }
    if (direct) {
        ASSERT_NE(window->presenter(), nullptr);
        EXPECT_GE(window->presenter()->picturesPut(), frames.size());
    }

    // Another window over the picture, then gone: the server asks for the contents again.
    const xcb_window_t cover = xcb_generate_id(connection);
    const std::uint32_t values[] = {root->black_pixel, 1};
    const QPoint at = window->mapToGlobal(QPoint(0, 0)) * window->devicePixelRatioF();
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, cover, root->root,
                      static_cast<int16_t>(at.x()), static_cast<int16_t>(at.y()), 200, 200, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(connection, cover);
    xcb_flush(connection);
    const QDeadlineTimer covered(5000);
    while (ScreenPixels(*window).pixel(100, 100) != qRgb(0, 0, 0) && !covered.hasExpired())
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    xcb_destroy_window(connection, cover);
    xcb_flush(connection);
    EXPECT_TRUE(ScreenShowsWidget(*window, &screen)) << "after another window went";

    // Preview off: the toolkit paints again, the newest picture, not the grabbed one.
    Form->cbPreview->click();
    EXPECT_FALSE(window->presentsDirectly());
    EXPECT_TRUE(ScreenShowsWidget(*window, &screen)) << "after Preview off";
    const QImage off = ScreenPixels(*window);
    ASSERT_FALSE(off.isNull());
    EXPECT_TRUE(Near(off.pixel(off.width() / 4, off.height() / 2), qRgb(255, 255, 255)))
        << std::hex << off.pixel(off.width() / 4, off.height() / 2);
}

// Catches a preview that waits for a stalled X server (the window stops answering, as the
// toolkit's own paint does), writes an image the server has not read yet, or never shows a
// picture again once the server goes on: with the server stopped, frames still come and are
// skipped; once it runs again the newest picture reaches the screen.
TEST_F(FormTest, PreviewGoesOnWhileTheXServerStalls) {
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X server: ctest runs it as test_ui_x11 under Xvfb";
    const pid_t server = testing_support::XServerPid();
    if (server <= 0)
        GTEST_SKIP() << "the X server's process is not known";
    UseSyntheticCamera();
    Form->btnConnect->click();
    ASSERT_EQ(FCameraLog.opened - FCameraLog.destroyed, 1);
    auto* window = Form->findChild<capture::CaptureWindow*>();
    ASSERT_NE(window, nullptr);
    driver().scalesToFit = true;
    Form->cbPreview->click();
    const auto waitForFrame = [&](QColor colour) {
        QImage frame(640, 480, QImage::Format_RGB888);
        frame.fill(colour);
        return PreviewFrame(*window, frame);
    };
    ASSERT_TRUE(waitForFrame(Qt::red));
    ASSERT_TRUE(ScreenShowsWidget(*window));
    if (!window->presentsDirectly())
        GTEST_SKIP() << "the pictures go through the toolkit on this screen";
    const std::uint64_t skippedBefore = window->presenter()->picturesSkipped();

    ASSERT_TRUE(testing_support::HandleEventsSentSoFar(static_cast<xcb_window_t>(Form->winId())));
    testing_support::StoppedXServer stopped(server);
    ASSERT_TRUE(stopped.stopped());
    int shownWhileStopped = 0;
    for (const QColor colour : {Qt::green, Qt::blue, Qt::yellow, Qt::cyan, Qt::magenta})
        shownWhileStopped += waitForFrame(colour) ? 1 : 0;
    const std::uint64_t skipped = window->presenter()->picturesSkipped() - skippedBefore;
    stopped.resume();
    EXPECT_EQ(shownWhileStopped, 5) << "the preview waited for the stopped server";
    EXPECT_GE(skipped, 3u) << "an image the server had not read was written";

    ASSERT_TRUE(waitForFrame(Qt::white));
    EXPECT_TRUE(ScreenShowsWidget(*window)) << "the server runs again";
    const QImage now = ScreenPixels(*window);
    ASSERT_FALSE(now.isNull());
    EXPECT_TRUE(Near(now.pixel(now.width() / 2, now.height() / 2), qRgb(255, 255, 255)));
}

// Catches a Preview box left ticked over a camera that refused to stream (and an error box for
// it), and one that does not tick once the camera streams.
TEST_F(FormTest, PreviewBoxShowsWhetherThePreviewRuns) {
    UseSyntheticCamera();
    Form->btnConnect->click();
    ASSERT_EQ(FCameraLog.opened - FCameraLog.destroyed, 1);
    driver().startError = -EBUSY;
    Form->cbPreview->click();
    EXPECT_FALSE(Form->cbPreview->isChecked());
    EXPECT_FALSE(driver().isStreaming());
    EXPECT_TRUE(Errors.empty());
    driver().startError = 0;
    Form->cbPreview->click();
    EXPECT_TRUE(Form->cbPreview->isChecked());
    EXPECT_TRUE(driver().isStreaming());
}

// Catches a capture window that hides the panel's caption while it has no picture (an
// opaque background), and a Disconnect that leaves the last picture up: the preview area must
// then look exactly like the bare panel, caption and all.
TEST_F(FormTest, PanelCaptionShowsThroughWithoutAPicture) {
    UseSyntheticCamera();
    const qreal scale = Form->devicePixelRatioF();
    QImage panelAlone(Form->pnlWebcam->size() * scale, QImage::Format_RGB32);
    panelAlone.setDevicePixelRatio(scale);
    Form->pnlWebcam->render(&panelAlone, QPoint(), QRegion(), QWidget::DrawWindowBackground);
    const QRgb panelColour = panelAlone.pixel(0, 0);
    ASSERT_GT(std::count_if(reinterpret_cast<const QRgb*>(panelAlone.constBits()),
                            reinterpret_cast<const QRgb*>(panelAlone.constBits()) +
                                panelAlone.width() * panelAlone.height(),
                            [&](QRgb c) { return c != panelColour; }),
              20)
        << "the caption drew nothing";
    const auto previewArea = [&] {
        return Form->grab(QRect(0, 0, 352, 288)).toImage().convertToFormat(QImage::Format_RGB32);
    };
    EXPECT_EQ(previewArea(), panelAlone) << "nothing connected";

    Form->btnConnect->click();
    QImage red(352, 288, QImage::Format_RGB888);
    red.fill(Qt::red);
    driver().push(red);
    Form->btnGrabFrame->click();
    EXPECT_EQ(previewArea().pixelColor(QPoint(176, 144) * scale), QColor(Qt::red));
    Form->btnDisconnect->click();
    EXPECT_EQ(previewArea(), panelAlone) << "after Disconnect";
}

// Catches a handler that sends to a capture window that was never made, or a Connect that
// starts the timer only when it reached a window: with the creation refused nothing is sent,
// nothing is reported, and Connect still starts the watch.
TEST_F(FormTest, WithoutACaptureWindowButtonsSendNothing) {
    Form.reset();
    {
        capture::ScopedWindowCreationFailure refused;
        Form = std::make_unique<TFrmWebcam>();
    }
    Form->show();
    EXPECT_TRUE(Form->pnlWebcam->findChildren<QWidget*>(Qt::FindDirectChildrenOnly).isEmpty());
    Messages.clear();
    for (QAbstractButton* button : std::initializer_list<QAbstractButton*>{
             Form->btnDisconnect, Form->btnGrabFrame, Form->btnConfiguration, Form->btnSave,
             Form->cbPreview, Form->cbPreview, Form->btnConnect})
        button->click();
    EXPECT_TRUE(Messages.empty());
    EXPECT_TRUE(Errors.empty());
    EXPECT_TRUE(Form->Timer1->isActive());
}

// The window over a camera that goes and comes back (a backend of test code behind Connect).
class FormReturnTest : public FormTest {
protected:
    capture::CaptureWindow* window() const {
        return Form->pnlWebcam->findChild<capture::CaptureWindow*>();
    }
    // A frame of colour previewed: whether the window showed it within 5 s.
    bool Show(QColor colour) {
        QImage frame(352, 288, QImage::Format_RGB888);
        frame.fill(colour);
        const std::uint64_t before = window()->framesShown();
        cameras.driver->push(frame);
        const QDeadlineTimer deadline(5000);
        while (window()->framesShown() == before && !deadline.hasExpired())
            QApplication::processEvents(QEventLoop::AllEvents, 10);
        return window()->framesShown() > before;
    }
    static bool WaitFor(const std::function<bool()>& done) {
        const QDeadlineTimer deadline(5000);
        while (!done() && !deadline.hasExpired())
            QApplication::processEvents(QEventLoop::AllEvents, 10);
        return done();
    }

    testing_support::ScopedConfigHome FConfig;
    capture::testing::ReturningCameras cameras;
    capture::ScopedDriverFactory FDefaultFactory{{}};
    capture::ScopedBackendSource FBackends{cameras.source()};
};

// Catches a Preview box unticked by the loss or by a click while the camera is away, a camera
// that needs a Connect to come back, a click after the return that does the opposite of what
// the box shows, and a watch that writes no snapshot of the pictures after the return.
TEST_F(FormReturnTest, CameraBackResumesThePreviewAndTheWatch) {
    cameras.present = {capture::testing::ReturningCameras::Camera("cam", "/dev/video0")};
    Form->btnConnect->click();
    Form->cbPreview->click();
    ASSERT_TRUE(window()->isPreviewing());
    ASSERT_TRUE(Show(QColor(0x20, 0x40, 0x80))); // every channel moves by 16 or more
    Form->btnCopy->click();

    cameras.present.clear();
    cameras.driver->fail(-ENODEV);
    ASSERT_TRUE(WaitFor([&] { return !window()->isConnected(); }));
    EXPECT_TRUE(Form->cbPreview->isChecked());
    EXPECT_EQ(Form->pnlWebcam->text(), QStringLiteral("Webcam not connected"));
    EXPECT_EQ(window()->accessibleDescription(), capture::CaptureWindow::kWaitingText);
    Form->cbPreview->click(); // off while away, and on again
    Form->cbPreview->click();
    EXPECT_TRUE(Form->cbPreview->isChecked()) << "a Preview while the camera is away was refused";

    cameras.present = {capture::testing::ReturningCameras::Camera("cam", "/dev/video1")};
    cameras.announce();
    ASSERT_TRUE(WaitFor([&] { return window()->isConnected() && window()->isPreviewing(); }));
    EXPECT_TRUE(Form->cbPreview->isChecked());
    ASSERT_TRUE(Show(QColor(0xC0, 0x80, 0x40)));
    const QStringList before = Snapshots();
    Form->btnCopy->click();
    const auto title = SplitTitle(Form->windowTitle());
    ASSERT_TRUE(title) << Form->windowTitle().toStdString();
    EXPECT_FALSE(before.contains(title->first));
    EXPECT_TRUE(Snapshots().contains(title->first)) << "no snapshot after the return";

    Form->cbPreview->click();
    EXPECT_FALSE(Form->cbPreview->isChecked());
    EXPECT_FALSE(window()->isPreviewing()) << "the click that unticked the box did not stop it";
    Form->cbPreview->click();
    EXPECT_TRUE(window()->isPreviewing());
    EXPECT_TRUE(Errors.empty());
}

// Catches a Connect that finds no camera and says nothing, and a notice that covers the
// panel's own caption.
TEST_F(FormReturnTest, ConnectWithoutACameraSaysSoUnderTheCaption) {
    Form->btnConnect->click();
    EXPECT_EQ(window()->notice(), capture::CaptureWindow::Notice::NoCamera);
    EXPECT_EQ(window()->accessibleDescription(), QStringLiteral("No camera found"));
    EXPECT_EQ(Form->pnlWebcam->text(), QStringLiteral("Webcam not connected"));
    EXPECT_EQ(Form->windowTitle(), QStringLiteral("Webcam Demo"));
    EXPECT_TRUE(Errors.empty());
    // The caption's own rows show as on the bare panel; the notice is lower down.
    const QImage shown = WindowPixels();
    QImage bare(Form->pnlWebcam->size(), QImage::Format_RGB32);
    Form->pnlWebcam->render(&bare, QPoint(), QRegion(), QWidget::DrawWindowBackground);
    for (int y = 120; y < 168; ++y)
        for (int x = 0; x < 352; ++x)
            ASSERT_EQ(shown.pixelColor(x, y), bare.pixelColor(x, y)) << x << "," << y;
    int text = 0;
    for (int y = 200; y < 232; ++y)
        for (int x = 0; x < 352; ++x)
            text += shown.pixelColor(x, y) != bare.pixelColor(x, y);
    EXPECT_GT(text, 30) << "no notice under the caption";

    cameras.present = {capture::testing::ReturningCameras::Camera("cam", "/dev/video0")};
    Form->btnConnect->click();
    EXPECT_EQ(window()->notice(), capture::CaptureWindow::Notice::None);
    EXPECT_TRUE(window()->accessibleDescription().isEmpty());
}

} // namespace
