// Tests of the ways to the screen: the one chosen on each kind of screen, and the X11 way
// handing pictures back to the widget's painting, read back from the X server's screen.
// SPDX-License-Identifier: MIT
#include "platform/capture/screen/Presenter.h"
#include "platform/capture/driver/CaptureDriver.h"
#include "platform/capture/screen/ScaledPicture.h"
#include "platform/capture/screen/X11Presenter.h"
#include "tests/common/QtWait.h"
#include "tests/common/XServer.h"

#include <QColor>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPalette>
#include <QWidget>
#include <QWindow>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <xcb/xcb.h>

namespace {

// Pure colours, which a 16-bit screen shows unchanged.
constexpr QRgb kPictureColour = 0xffff0000; // the picture presented
constexpr QRgb kWidgetColour = 0xff0000ff;  // what the widget paints itself
constexpr QRgb kLaterColour = 0xff00ffff;   // and later, while the picture covered it
constexpr QRgb kNewerColour = 0xffffff00;   // and with a picture that comes after that
constexpr QRgb kTopColour = 0xff00ff00;     // the top-level window around it

// Paints a colour of its own instead of the picture, so that the screen tells which way a
// picture took; counts its paints.
class OwnColourWidget final : public QWidget {
    Q_OBJECT

public:
    using QWidget::QWidget;
    int paints = 0;
    QRgb colour = kWidgetColour;

protected:
    void paintEvent(QPaintEvent*) override {
        ++paints;
        QPainter(this).fillRect(rect(), QColor(colour));
    }
};

QImage Picture(QRgb colour = kPictureColour) {
    QImage picture(160, 120, capture::kPictureFormat);
    picture.fill(colour);
    return picture;
}

bool OnX11() {
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

// Where a point of top (in top's own coordinates) is on the X server's screen, in its pixels;
// nothing when the server does not answer.
std::optional<QPoint> OnScreen(const QWidget& top, QPoint at) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* c = x11->connection();
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const qreal ratio = top.devicePixelRatioF();
    const std::unique_ptr<xcb_translate_coordinates_reply_t, decltype(&std::free)> origin(
        xcb_translate_coordinates_reply(
            c,
            xcb_translate_coordinates(c, static_cast<xcb_window_t>(top.winId()), screen->root,
                                      static_cast<std::int16_t>(qRound(at.x() * ratio)),
                                      static_cast<std::int16_t>(qRound(at.y() * ratio))),
            nullptr),
        &std::free);
    if (!origin)
        return std::nullopt;
    return QPoint(origin->dst_x, origin->dst_y);
}

// The colour the X server's screen shows at a point of top (in top's own coordinates), read
// from the root window; nothing when it cannot be read.
std::optional<QRgb> ScreenColour(const QWidget& top, QPoint at) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* c = x11->connection();
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const std::optional<QPoint> origin = OnScreen(top, at);
    if (!origin)
        return std::nullopt;
    const std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> image(
        xcb_get_image_reply(c,
                            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root,
                                          static_cast<std::int16_t>(origin->x()),
                                          static_cast<std::int16_t>(origin->y()), 1, 1, ~0u),
                            nullptr),
        &std::free);
    if (!image)
        return std::nullopt;
    const int length = xcb_get_image_data_length(image.get());
    const std::uint8_t* data = xcb_get_image_data(image.get());
    if (image->depth == 24 && length >= 4) {
        std::uint32_t pixel = 0;
        std::memcpy(&pixel, data, 4);
        return 0xff000000 | pixel;
    }
    if (image->depth == 16 && length >= 2) {
        std::uint16_t pixel = 0;
        std::memcpy(&pixel, data, 2);
        return QImage(reinterpret_cast<const uchar*>(&pixel), 1, 1, 2, QImage::Format_RGB16)
            .pixel(0, 0);
    }
    return std::nullopt;
}

// Runs the event loop for a while: paints the toolkit owes are done, and none is pending.
void Settle() {
    waitFor([] { return false; }, 100);
}

// A top-level window of its own colour with a widget in it, on the screen, and the way to the
// screen chosen for the widget as the capture window chooses it.
class PresenterTest : public testing::Test {
public:
    void SetUp() override {
        top.setAutoFillBackground(true);
        QPalette palette = top.palette();
        palette.setColor(QPalette::Window, QColor(kTopColour));
        top.setPalette(palette);
        top.setGeometry(0, 0, 240, 180);
        widget = new OwnColourWidget(&top);
        widget->setGeometry(40, 30, 160, 120);
        top.show();
        ASSERT_TRUE(waitFor([&] { return top.windowHandle()->isExposed(); }));
        if (OnX11()) {
            ASSERT_TRUE(shows(top, centre(), kWidgetColour));
        }
        Settle();
        presenter = capture::ChoosePresenter(*widget, painting);
        ASSERT_NE(presenter, nullptr);
    }

    // The widget's centre in its top-level window's coordinates.
    QPoint centre() const { return widget->mapTo(widget->window(), widget->rect().center()); }

    // Whether the screen comes to show colour at a point of window within 5 s.
    static bool shows(const QWidget& window, QPoint at, QRgb colour) {
        std::optional<QRgb> shown;
        const bool came = waitFor(
            [&] {
                shown = ScreenColour(window, at);
                return shown == colour;
            },
            5000);
        if (!came)
            ADD_FAILURE() << std::hex << "the screen shows " << (shown ? *shown : 0u) << " where "
                          << colour << " was due";
        return came;
    }

    capture::X11Presenter* x11() const {
        return dynamic_cast<capture::X11Presenter*>(presenter.get());
    }

    QWidget top;
    OwnColourWidget* widget = nullptr; // owned by top
    capture::ScaledPicture painting;
    std::unique_ptr<capture::Presenter> presenter; // before the widget goes
};

// Catches a way chosen where it cannot run (pictures put from memory the X server cannot
// attach, or into a 16-bit screen's window: nothing would show) and the toolkit's way taken
// where the X server could take them straight: each ctest run names the way its screen offers
// (offscreen; Xvfb at 24 bits, scaled by 2, without MIT-SHM, at 16 bits, in another IPC
// namespace). A preview's picture then reaches the screen that way.
TEST_F(PresenterTest, ChoosesTheWayTheScreenOffers) {
    const std::string expected = qEnvironmentVariable("WEBCAM_TEST_PRESENTER").toStdString();
    ASSERT_FALSE(expected.empty()) << "ctest names the way this screen offers";
    EXPECT_EQ(x11() ? "x11" : "widget", expected);
    presenter->start();
    const int paints = widget->paints;
    presenter->present(Picture());
    if (x11()) {
        EXPECT_TRUE(x11()->isShown());
        EXPECT_TRUE(shows(top, centre(), kPictureColour)) << "put from shared memory";
        EXPECT_EQ(x11()->picturesPut(), 1u);
    } else {
        EXPECT_TRUE(waitFor([&] { return widget->paints > paints; })) << "the widget repainted";
        if (OnX11()) {
            EXPECT_TRUE(shows(top, centre(), kWidgetColour));
        }
    }
}

// Catches the last picture of a stall lost: pictures that come while the X server has not
// read the last two are skipped, and when no newer one follows once it reads again (a still
// camera, a slow one, the last frame before Preview off) the screen would keep an older one.
TEST_F(PresenterTest, TheNewestPictureSkippedInAStallReachesTheScreenAfterIt) {
    if (!x11())
        GTEST_SKIP() << "the X11 way does not run here: ctest runs this under Xvfb";
    const pid_t server = testing_support::XServerPid();
    if (server <= 0)
        GTEST_SKIP() << "the X server's process is not known";
    presenter->start();
    presenter->present(Picture());
    ASSERT_TRUE(shows(top, centre(), kPictureColour));

    std::uint64_t skipped = 0;
    ASSERT_TRUE(testing_support::HandleEventsSentSoFar(static_cast<xcb_window_t>(top.winId())));
    {
        testing_support::StoppedXServer stopped(server);
        ASSERT_TRUE(stopped.stopped());
        presenter->present(Picture(kLaterColour));
        for (int i = 0; i < 3; ++i)
            presenter->present(Picture(kNewerColour));
        skipped = x11()->picturesSkipped();
        Settle();
    }

    EXPECT_GE(skipped, 1u) << "the server was stopped with two pictures unread";
    EXPECT_TRUE(shows(top, centre(), kNewerColour)) << "the newest picture, after the stall";
}

// What ends the X11 way's pictures for a while or for good, as a capture window does it, and
// whether the widget is still at its first place afterwards.
struct Interruption {
    const char* name;
    void (*interrupt)(PresenterTest&);
    void (*resume)(PresenterTest&);
    bool resumes;
    bool widgetStays;
};

class X11PresenterHandsBack : public PresenterTest,
                              public testing::WithParamInterface<Interruption> {};

// Catches the X11 way's window left over the widget once its pictures end: at Preview off
// (the widget not painted again first, so its stale painting shows), a grabbed frame put over
// the widget although no preview runs (it would stay there over the toolkit's painting) or not
// painted at all, a picture put over a hidden widget, and a window that can no longer follow
// the widget (its top-level window made again) left where the widget was. Preview on and a
// shown widget bring the X11 way back; a window that could not follow does not come back.
TEST_P(X11PresenterHandsBack, ToTheWidgetsPainting) {
    if (!x11())
        GTEST_SKIP() << "the X11 way does not run here: ctest runs this under Xvfb";
    presenter->start();
    presenter->present(Picture());
    ASSERT_TRUE(shows(top, centre(), kPictureColour));
    const QPoint firstPlace = centre();
    // What the widget paints moves on unseen, as a capture window's picture does.
    widget->colour = kLaterColour;

    GetParam().interrupt(*this);
    Settle();
    EXPECT_FALSE(x11()->isShown());
    EXPECT_TRUE(shows(top, firstPlace, GetParam().widgetStays ? widget->colour : kTopColour));
    if (widget->isVisible()) {
        EXPECT_TRUE(shows(*widget->window(), centre(), widget->colour));
    }

    GetParam().resume(*this);
    Settle();
    presenter->present(Picture());
    EXPECT_EQ(x11()->isShown(), GetParam().resumes);
    EXPECT_TRUE(
        shows(*widget->window(), centre(), GetParam().resumes ? kPictureColour : widget->colour));
}

// A picture that comes after the interruption, the widget's painting moved on with it.
void PresentNewer(PresenterTest& t) {
    t.widget->colour = kNewerColour;
    t.presenter->present(Picture());
}

const Interruption kInterruptions[] = {
    {"PreviewStops", [](PresenterTest& t) { t.presenter->stop(); },
     [](PresenterTest& t) { t.presenter->start(); }, true, true},
    {"FrameGrabbed",
     [](PresenterTest& t) {
         t.presenter->stop();
         Settle();
         PresentNewer(t);
     },
     [](PresenterTest& t) { t.presenter->start(); }, true, true},
    {"WidgetHidden",
     [](PresenterTest& t) {
         t.widget->hide();
         t.presenter->hide();
         t.presenter->present(Picture());
     },
     [](PresenterTest& t) { t.widget->show(); }, true, false},
    {"TopLevelWindowChanged",
     [](PresenterTest& t) {
         auto* other = new QWidget(&t.top, Qt::Window); // goes with top
         other->setGeometry(300, 0, 240, 180);
         t.widget->setParent(other);
         t.widget->move(40, 30);
         t.widget->show();
         other->show();
         waitFor([&] { return other->windowHandle()->isExposed(); });
         Settle();
         PresentNewer(t);
     },
     [](PresenterTest& t) { t.presenter->start(); }, false, false},
};

INSTANTIATE_TEST_SUITE_P(Interruptions, X11PresenterHandsBack, testing::ValuesIn(kInterruptions),
                         [](const testing::TestParamInfo<Interruption>& info) {
                             return std::string(info.param.name);
                         });

// Another program's window over a rectangle of top (in top's own coordinates), on a connection
// of its own, in a colour of its own; override-redirect, as a menu or a tooltip is, so that it
// is over top wherever a window manager would put it. Gone with the object, uncovering top.
class CoveringWindow {
public:
    CoveringWindow(const QWidget& top, QRect over, QRgb colour)
        : connection_(xcb_connect(nullptr, nullptr)) {
        const std::optional<QPoint> at = OnScreen(top, over.topLeft());
        if (xcb_connection_has_error(connection_) || !at)
            return;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        const qreal ratio = top.devicePixelRatioF();
        window_ = xcb_generate_id(connection_);
        const std::uint32_t values[] = {colour & 0xffffff, 1};
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root,
                          static_cast<std::int16_t>(at->x()), static_cast<std::int16_t>(at->y()),
                          static_cast<std::uint16_t>(qRound(over.width() * ratio)),
                          static_cast<std::uint16_t>(qRound(over.height() * ratio)), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(connection_, window_);
        xcb_flush(connection_);
    }
    ~CoveringWindow() {
        if (window_ != 0)
            xcb_destroy_window(connection_, window_);
        xcb_flush(connection_);
        xcb_disconnect(connection_);
    }
    CoveringWindow(const CoveringWindow&) = delete;
    CoveringWindow& operator=(const CoveringWindow&) = delete;

    bool made() const { return window_ != 0; }

private:
    xcb_connection_t* connection_;
    xcb_window_t window_ = 0;
};

constexpr QRgb kCoverColour = 0xffff00ff;

// What covers a part of the form while a preview's pictures are put, and where: another
// program's window, or a window of this program's own (the format dialog).
struct Covering {
    const char* name;
    QRect over;  // in the top-level window's coordinates (the widget is at 40, 30, 160 x 120)
    bool dialog; // a window of the toolkit's, which must get its own exposures
};

void PrintTo(const Covering& c, std::ostream* os) {
    *os << c.name;
}

class X11PresenterUncovered : public PresenterTest, public testing::WithParamInterface<Covering> {};

// Catches an exposure of another window taken as the X11 way's own: the form's exposed part
// (a window moved off its buttons) would never be painted again and a dialog over it never
// painted at all, since the toolkit would not hear of either. While pictures are put, each
// part of the form shows what it should once uncovered: the top-level window's colour around
// the widget, the picture over it, and a dialog its own painting while it is open.
TEST_P(X11PresenterUncovered, ShowsEveryPartOfTheFormAgain) {
    if (!x11())
        GTEST_SKIP() << "the X11 way does not run here: ctest runs this under Xvfb";
    const Covering& c = GetParam();
    presenter->start();
    presenter->present(Picture());
    ASSERT_TRUE(shows(top, centre(), kPictureColour));
    const QPoint inCover = c.over.center();
    const QPoint besideWidget(c.over.left() + 2, c.over.top() + 2); // outside the widget
    ASSERT_FALSE(widget->geometry().contains(besideWidget));
    {
        std::unique_ptr<CoveringWindow> other;
        std::unique_ptr<OwnColourWidget> dialog;
        if (c.dialog) {
            dialog = std::make_unique<OwnColourWidget>(&top, Qt::Dialog);
            dialog->colour = kCoverColour;
            dialog->setGeometry(QRect(top.mapToGlobal(c.over.topLeft()), c.over.size()));
            dialog->show();
            ASSERT_TRUE(waitFor([&] { return dialog->windowHandle()->isExposed(); }))
                << "the dialog's exposure reached the toolkit";
        } else {
            other = std::make_unique<CoveringWindow>(top, c.over, kCoverColour);
            ASSERT_TRUE(other->made());
        }
        ASSERT_TRUE(shows(top, inCover, kCoverColour)) << "covered";
        ASSERT_TRUE(shows(top, besideWidget, kCoverColour)) << "covered";
        presenter->present(Picture()); // pictures go on while it is there
    }
    Settle();
    EXPECT_TRUE(shows(top, besideWidget, kTopColour)) << "the form painted again";
    EXPECT_TRUE(shows(top, centre(), kPictureColour)) << "the picture over the widget";
    if (widget->geometry().contains(inCover)) {
        EXPECT_TRUE(shows(top, inCover, kPictureColour)) << "the picture where it was covered";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Coverings, X11PresenterUncovered,
    testing::Values(Covering{"AnotherWindowBesideTheWidget", QRect(0, 150, 240, 30), false},
                    Covering{"AnotherWindowOverFormAndWidget", QRect(10, 10, 100, 80), false},
                    Covering{"DialogOverFormAndWidget", QRect(20, 60, 200, 100), true}),
    [](const testing::TestParamInfo<Covering>& info) { return std::string(info.param.name); });

} // namespace

#include "PresenterTest.moc"
