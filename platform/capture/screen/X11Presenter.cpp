// Shows a capture window's pictures on an X server straight from shared memory.
// SPDX-License-Identifier: MIT
#include "platform/capture/screen/X11Presenter.h"

#include "platform/capture/driver/CaptureDriver.h"
#include "platform/capture/driver/Logging.h"
#include "platform/capture/screen/ScaledPicture.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QWidget>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>

#if QT_CONFIG(xcb)
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h> // xcb_poll_for_reply
#endif

namespace capture {

#if QT_CONFIG(xcb)

namespace {

// A skipped picture is tried again after this, doubling up to the last, while the server
// does not read: soon enough to look immediate, rare enough to cost nothing while it is stopped.
constexpr int kFirstRetryMs = 10;
constexpr int kLastRetryMs = 320;

template <typename T> using Reply = std::unique_ptr<T, decltype(&std::free)>;
template <typename T> Reply<T> own(T* reply) {
    return Reply<T>(reply, &std::free);
}

// The visual of the parent window, when its pixels are what a picture's are: 32 bits a pixel,
// least significant byte first, 0x00RRGGBB.
bool pixelsAreXrgb(xcb_connection_t* c, xcb_window_t parent, std::uint8_t& depth,
                   xcb_visualid_t& visual) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST)
        return false;
    const auto attributes =
        own(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, parent), nullptr));
    const auto geometry = own(xcb_get_geometry_reply(c, xcb_get_geometry(c, parent), nullptr));
    if (!attributes || !geometry)
        return false;
    depth = geometry->depth;
    visual = attributes->visual;
    bool formatFits = false;
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
        if (f.data->depth == depth)
            formatFits = f.data->bits_per_pixel == 32;
    if (!formatFits)
        return false;
    for (auto s = xcb_setup_roots_iterator(setup); s.rem; xcb_screen_next(&s))
        for (auto d = xcb_screen_allowed_depths_iterator(s.data); d.rem; xcb_depth_next(&d))
            for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
                if (v.data->visual_id == visual)
                    return v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR &&
                           v.data->red_mask == 0xff0000 && v.data->green_mask == 0xff00 &&
                           v.data->blue_mask == 0xff;
    return false;
}

} // namespace

struct X11Presenter::Connection {
    xcb_connection_t* c = nullptr;
    xcb_window_t parent = 0;
    xcb_window_t window = 0;
    xcb_gcontext_t gc = 0;
    std::uint8_t depth = 0;

    ~Connection() {
        if (gc)
            xcb_free_gc(c, gc);
        if (window)
            xcb_destroy_window(c, window);
        xcb_flush(c);
    }
};

// One picture's worth of shared memory, attached to the server.
struct X11Presenter::Image {
    xcb_connection_t* c = nullptr;
    void* memory = nullptr;
    xcb_shm_seg_t segment = 0;
    QImage picture;              // over memory
    bool put = false;            // put at least once: the server may still read it
    unsigned int putRequest = 0; // the put's request number

    ~Image() {
        if (segment)
            xcb_shm_detach(c, segment);
        if (memory)
            ::shmdt(memory);
    }
};

// Puts the last picture again when the server says the window's contents were lost (another
// window was over it): a frozen or slow stream would otherwise leave garbage there.
class X11Presenter::ExposeFilter final : public QAbstractNativeEventFilter {
public:
    ExposeFilter(X11Presenter& presenter, xcb_window_t window)
        : presenter_(presenter), window_(window) {
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    ~ExposeFilter() override {
        if (QCoreApplication::instance())
            QCoreApplication::instance()->removeNativeEventFilter(this);
    }
    ExposeFilter(const ExposeFilter&) = delete;
    ExposeFilter& operator=(const ExposeFilter&) = delete;

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t")
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7F) != XCB_EXPOSE)
            return false;
        const auto* expose = reinterpret_cast<const xcb_expose_event_t*>(event);
        if (expose->window != window_)
            return false;
        if (expose->count == 0)
            presenter_.reputLast();
        return true; // the window is ours; the toolkit knows nothing of it
    }

private:
    X11Presenter& presenter_;
    xcb_window_t window_;
};

std::unique_ptr<X11Presenter> X11Presenter::create(QWidget& widget, ScaledPicture& painting) {
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return nullptr;
    const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    QWidget* top = widget.window();
    if (!x11 || !x11->connection() || !top || !top->internalWinId())
        return nullptr;
    xcb_connection_t* c = x11->connection();
    const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c, &xcb_shm_id);
    if (!shm || !shm->present) {
        qCInfo(lcWindow, "the X server has no MIT-SHM: pictures are drawn through the toolkit");
        return nullptr;
    }
    auto x = std::make_unique<Connection>();
    x->c = c;
    x->parent = static_cast<xcb_window_t>(top->internalWinId());
    xcb_visualid_t visual = 0;
    if (!pixelsAreXrgb(c, x->parent, x->depth, visual)) {
        qCInfo(lcWindow, "the screen's pixels are not 32-bit xRGB: pictures are drawn through "
                         "the toolkit");
        return nullptr;
    }
    // Not cleared on map or expose (the next put covers it); exposures reported, for reputLast.
    x->window = xcb_generate_id(c);
    const std::uint32_t windowValues[] = {XCB_BACK_PIXMAP_NONE, XCB_EVENT_MASK_EXPOSURE};
    xcb_create_window(c, x->depth, x->window, x->parent, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, visual, XCB_CW_BACK_PIXMAP | XCB_CW_EVENT_MASK,
                      windowValues);
    x->gc = xcb_generate_id(c);
    const std::uint32_t gcValues[] = {0};
    xcb_create_gc(c, x->gc, x->window, XCB_GC_GRAPHICS_EXPOSURES, gcValues);
    auto presenter =
        std::unique_ptr<X11Presenter>(new X11Presenter(widget, painting, std::move(x)));
    // At least a pixel, to learn whether the server can attach them: a widget not laid out
    // yet gets its images at its size with the first picture.
    const QSize pixels = (QSizeF(widget.size()) * widget.devicePixelRatioF()).toSize();
    if (!presenter->makeImages(pixels.expandedTo(QSize(1, 1))))
        return nullptr;
    qCInfo(lcWindow, "pictures are put on the X server from shared memory");
    return presenter;
}

X11Presenter::X11Presenter(QWidget& widget, ScaledPicture& painting,
                           std::unique_ptr<Connection> connection)
    : widget_(widget), painting_(painting), x_(std::move(connection)),
      exposeFilter_(std::make_unique<ExposeFilter>(*this, x_->window)) {
    retry_.setSingleShot(true);
    QObject::connect(&retry_, &QTimer::timeout, &retry_, [this] { putSkipped(); });
}

X11Presenter::~X11Presenter() {
    release();
}

// Lets go of everything on the server; the window's destruction unmaps it.
void X11Presenter::release() {
    forgetSkipped();
    if (!x_)
        return;
    exposeFilter_.reset();
    for (const unsigned int request : asked_)
        xcb_discard_reply(x_->c, request);
    asked_.clear();
    for (auto& image : images_)
        image.reset();
    last_ = -1;
    x_.reset(); // the window last: it is what the images were put to
    shown_ = false;
}

void X11Presenter::start() {
    live_ = true;
}

// Only a preview's pictures come this way, over a widget on the screen; any other picture (a
// grabbed frame, none at all) is the widget's to paint, and so is every picture once the
// window could not follow the widget.
void X11Presenter::present(const QImage& picture) {
    if (live_ && x_ && !picture.isNull() && widget_.isVisible()) {
        if (put(picture))
            return;
        release(); // the reason was logged: the toolkit paints from now on
    }
    giveBack();
    widget_.update();
}

void X11Presenter::stop() {
    live_ = false;
    forgetSkipped();
    giveBack();
}

// Gives the rectangle back to the widget's painting, which already shows the current picture
// when the window goes.
void X11Presenter::giveBack() {
    if (!shown_)
        return;
    widget_.repaint();
    hide();
}

bool X11Presenter::makeImages(QSize pixels) {
    for (auto& image : images_)
        image.reset();
    last_ = -1;
    if (pixels.isEmpty())
        return false;
    const std::size_t bytes = static_cast<std::size_t>(pixels.width()) * pixels.height() * 4;
    for (auto& image : images_) {
        auto made = std::make_unique<Image>();
        made->c = x_->c;
        const int id = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (id < 0) {
            qCWarning(lcWindow, "shared memory for a picture: %s: drawn through the toolkit",
                      std::strerror(errno));
            return false;
        }
        void* memory = ::shmat(id, nullptr, 0);
        if (memory == reinterpret_cast<void*>(-1)) {
            qCWarning(lcWindow, "attaching shared memory: %s: drawn through the toolkit",
                      std::strerror(errno));
            ::shmctl(id, IPC_RMID, nullptr);
            return false;
        }
        made->memory = memory;
        made->segment = xcb_generate_id(x_->c);
        // Read-only for the server; checked once, here: a display on another machine cannot
        // attach this machine's memory.
        const auto error = own(
            xcb_request_check(x_->c, xcb_shm_attach_checked(x_->c, made->segment,
                                                            static_cast<std::uint32_t>(id), 1)));
        // Gone once both sides let go of it, whatever happens to this program.
        ::shmctl(id, IPC_RMID, nullptr);
        if (error) {
            made->segment = 0;
            qCInfo(lcWindow,
                   "the X server cannot attach shared memory (error %d): pictures are "
                   "drawn through the toolkit",
                   error->error_code);
            return false;
        }
        made->picture = QImage(static_cast<uchar*>(memory), pixels.width(), pixels.height(),
                               pixels.width() * 4, kPictureFormat);
        made->picture.fill(Qt::black);
        made->picture.setDevicePixelRatio(widget_.devicePixelRatioF());
        image = std::move(made);
    }
    return true;
}

// Keeps the window over the widget, in the top-level window's device pixels.
bool X11Presenter::place() {
    if (widget_.window()->internalWinId() != x_->parent)
        return false; // the top-level window was made again: this window went with the old one
    const qreal ratio = widget_.devicePixelRatioF();
    const QPoint at = widget_.mapTo(widget_.window(), QPoint(0, 0));
    const QRect wanted(QPoint(qRound(at.x() * ratio), qRound(at.y() * ratio)),
                       (QSizeF(widget_.size()) * ratio).toSize());
    if (wanted.isEmpty())
        return false;
    if (!images_[0] || images_[0]->picture.size() != wanted.size()) {
        if (!makeImages(wanted.size()))
            return false;
    }
    if (wanted != placed_) {
        const std::uint32_t values[] = {static_cast<std::uint32_t>(wanted.x()),
                                        static_cast<std::uint32_t>(wanted.y()),
                                        static_cast<std::uint32_t>(wanted.width()),
                                        static_cast<std::uint32_t>(wanted.height())};
        xcb_configure_window(x_->c, x_->window,
                             XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                                 XCB_CONFIG_WINDOW_HEIGHT,
                             values);
        placed_ = wanted;
    }
    return true;
}

// false when the picture cannot go this way any more: its images could not be made, or the
// widget's top-level window changed.
bool X11Presenter::put(const QImage& picture) {
    if (!place()) {
        qCWarning(lcWindow, "the picture's X window cannot follow the capture window: pictures "
                            "are drawn through the toolkit");
        hide();
        return false;
    }
    // The next image in turn, else the one put last, whichever the server is done with.
    collectAnswers();
    const int next = last_ < 0 ? 0 : 1 - last_;
    int chosen = -1;
    if (isFree(*images_[next]))
        chosen = next;
    else if (last_ >= 0 && isFree(*images_[last_]))
        chosen = last_;
    if (chosen < 0) {
        ++skipped_;
        keepSkipped(picture);
        // The put last made must be asked about, or no answer would ever free an image.
        if (asked_.empty() || static_cast<int>(asked_.back() - lastPut_) < 0) {
            ask();
            xcb_flush(x_->c);
        }
        qCDebug(lcWindow, "the X server has not read the last two pictures yet: one skipped");
        return true;
    }
    Image& image = *images_[chosen];
    painting_.paintInto(image.picture, picture);
    forgetSkipped();
    if (!shown_) {
        const std::uint32_t above[] = {XCB_STACK_MODE_ABOVE};
        xcb_configure_window(x_->c, x_->window, XCB_CONFIG_WINDOW_STACK_MODE, above);
        xcb_map_window(x_->c, x_->window);
        shown_ = true;
    }
    last_ = chosen;
    putImage(image);
    ++put_;
    return true;
}

// Every second put is followed by a request whose answer comes after the server is done with
// it and all before it. The image written next was put two pictures ago: either that put was
// asked about then, or the one after it was, a picture ago. Half the answers of asking after
// every put, and half the wake-ups of the toolkit's X thread that reads them.
void X11Presenter::putImage(Image& image, bool askNow) {
    const auto width = static_cast<std::uint16_t>(image.picture.width());
    const auto height = static_cast<std::uint16_t>(image.picture.height());
    image.putRequest =
        xcb_shm_put_image(x_->c, x_->window, x_->gc, width, height, 0, 0, width, height, 0, 0,
                          x_->depth, XCB_IMAGE_FORMAT_Z_PIXMAP, 0, image.segment, 0)
            .sequence;
    image.put = true;
    lastPut_ = image.putRequest;
    if (askNow || ++puts_ % 2 == 0)
        ask();
    xcb_flush(x_->c);
}

void X11Presenter::ask() {
    asked_.push_back(xcb_get_input_focus(x_->c).sequence);
}

// Takes in the answers that came, oldest first; never waits.
void X11Presenter::collectAnswers() {
    while (!asked_.empty()) {
        void* reply = nullptr;
        xcb_generic_error_t* error = nullptr;
        if (!xcb_poll_for_reply(x_->c, asked_.front(), &reply, &error))
            return;
        std::free(reply);
        std::free(error);
        answeredUpTo_ = asked_.front();
        anyAnswered_ = true;
        asked_.pop_front();
    }
}

// Request numbers wrap at 32 bits: compared by their difference.
bool X11Presenter::isFree(const Image& image) const {
    return !image.put || (anyAnswered_ && static_cast<int>(answeredUpTo_ - image.putRequest) >= 0);
}

void X11Presenter::reputLast() {
    if (shown_ && last_ >= 0)
        putImage(*images_[last_], true);
}

void X11Presenter::keepSkipped(const QImage& picture) {
    skippedPicture_ = picture; // shared, not copied: the window paints its next one elsewhere
    if (retry_.isActive())
        return;
    retryMs_ = retryMs_ == 0 ? kFirstRetryMs : std::min(retryMs_ * 2, kLastRetryMs);
    retry_.start(retryMs_);
}

void X11Presenter::putSkipped() {
    if (skippedPicture_.isNull())
        return;
    const QImage picture = skippedPicture_; // put() forgets it when it goes
    present(picture);
}

void X11Presenter::forgetSkipped() {
    skippedPicture_ = QImage();
    retry_.stop();
    retryMs_ = 0;
}

void X11Presenter::hide() {
    forgetSkipped();
    if (!shown_)
        return;
    xcb_unmap_window(x_->c, x_->window);
    xcb_flush(x_->c);
    shown_ = false;
}

#else // no X11 in this Qt

struct X11Presenter::Connection {};
struct X11Presenter::Image {};
class X11Presenter::ExposeFilter {};

std::unique_ptr<X11Presenter> X11Presenter::create(QWidget&, ScaledPicture&) {
    return nullptr;
}
X11Presenter::~X11Presenter() = default;
void X11Presenter::start() {}
void X11Presenter::present(const QImage&) {}
void X11Presenter::stop() {}
void X11Presenter::hide() {}

#endif

} // namespace capture
