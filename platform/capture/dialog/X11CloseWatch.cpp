// Notices the window manager's close request for a window while a modal dialog runs over it.
// SPDX-License-Identifier: MIT
#include "platform/capture/dialog/X11CloseWatch.h"

#include "platform/capture/driver/Logging.h"

#include <QDialog>
#include <QGuiApplication>
#include <QWidget>
#include <cstdlib>
#include <cstring>
#include <memory>

#if QT_CONFIG(xcb)
#include <xcb/xcb.h>
#endif

namespace capture {

namespace {

#if QT_CONFIG(xcb)
xcb_atom_t internAtom(xcb_connection_t* connection, const char* name) {
    const xcb_intern_atom_cookie_t cookie =
        xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name);
    const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply{
        xcb_intern_atom_reply(connection, cookie, nullptr), &std::free};
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}
#endif

} // namespace

X11CloseWatch::X11CloseWatch(QDialog& dialog, QWidget* window) : dialog_(&dialog), window_(window) {
#if QT_CONFIG(xcb)
    // Only on X11 itself: another platform plugin may still answer for the interface, with no
    // connection.
    const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (QGuiApplication::platformName() == QLatin1String("xcb") && x11 && x11->connection() &&
        window_) {
        protocols_ = internAtom(x11->connection(), "WM_PROTOCOLS");
        deleteWindow_ = internAtom(x11->connection(), "WM_DELETE_WINDOW");
        windowId_ = static_cast<xcb_window_t>(window_->winId());
        qApp->installNativeEventFilter(this);
    }
#endif
}

X11CloseWatch::~X11CloseWatch() {
    qApp->removeNativeEventFilter(this);
}

bool X11CloseWatch::nativeEventFilter(const QByteArray& type, void* message, qintptr*) {
#if QT_CONFIG(xcb)
    if (type != "xcb_generic_event_t" || requested_)
        return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7F) != XCB_CLIENT_MESSAGE)
        return false;
    const auto* client = reinterpret_cast<const xcb_client_message_event_t*>(event);
    if (client->format != 32 || client->window != windowId_ || client->type != protocols_ ||
        client->data.data32[0] != deleteWindow_ || protocols_ == XCB_ATOM_NONE)
        return false;
    requested_ = true;
    qCInfo(lcWindow, "the window was closed while the format dialog was open: cancelling it");
    // Not from inside the platform's event handling: the dialog ends from the loop.
    QMetaObject::invokeMethod(
        dialog_,
        [dialog = dialog_] {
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

} // namespace capture
