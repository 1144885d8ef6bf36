// Notices the close request for a window while a modal dialog runs over it.
// SPDX-License-Identifier: MIT
#include "platform/capture/dialog/CloseWatch.h"

#include "platform/capture/driver/Logging.h"

#include <QDialog>
#include <QEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QWidget>
#include <QWindow>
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

// What a modal dialog holds back from the window under it: the user's input.
bool IsInput(QEvent::Type type) {
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::InputMethod:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
    case QEvent::ContextMenu:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
    case QEvent::Enter:
        return true;
    default:
        return false;
    }
}

} // namespace

CloseWatch::CloseWatch(QDialog& dialog, QWidget* window) : dialog_(&dialog), window_(window) {
    if (!window_)
        return;
    if (QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) {
        if (QWindow* handle = window_->windowHandle()) {
            wayland_ = true;
            handle->installEventFilter(this);
        }
        return;
    }
#if QT_CONFIG(xcb)
    // Only on X11 itself: another platform plugin may still answer for the interface, with no
    // connection.
    const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (QGuiApplication::platformName() == QLatin1String("xcb") && x11 && x11->connection()) {
        protocols_ = internAtom(x11->connection(), "WM_PROTOCOLS");
        deleteWindow_ = internAtom(x11->connection(), "WM_DELETE_WINDOW");
        windowId_ = static_cast<xcb_window_t>(window_->winId());
        qApp->installNativeEventFilter(this);
    }
#endif
}

CloseWatch::~CloseWatch() {
    qApp->removeNativeEventFilter(this);
}

int CloseWatch::exec() {
    if (!wayland_)
        return dialog_->exec();
    // As QDialog::exec() runs it, less the modality: until the dialog is hidden (its end, or
    // its parent's).
    QDialog& dialog = *dialog_;
    const Qt::WindowModality modality = dialog.windowModality();
    dialog.setWindowModality(Qt::NonModal);
    dialog.setResult(QDialog::Rejected);
    QEventLoop loop;
    loop_ = &loop;
    dialog.installEventFilter(this);
    connect(&dialog, &QObject::destroyed, &loop, &QEventLoop::quit);
    dialog.show();
    if (dialog.isVisible())
        loop.exec(QEventLoop::DialogExec);
    loop_ = nullptr;
    if (!dialog_)
        return QDialog::Rejected;
    dialog.removeEventFilter(this);
    dialog.setWindowModality(modality);
    return dialog.result();
}

bool CloseWatch::eventFilter(QObject* watched, QEvent* event) {
    if (watched == dialog_) {
        // Hidden: its end (done() hides it before finished), or its parent's closing.
        if (event->type() == QEvent::Hide) {
            if (loop_)
                loop_->quit();
        }
        return false;
    }
    if (!window_ || watched != window_->windowHandle())
        return false;
    if (event->type() == QEvent::Close) {
        event->ignore();
        closeRequested();
        return true; // the window stays until the dialog is gone
    }
    if (event->type() == QEvent::WindowActivate && dialog_ && dialog_->isVisible()) {
        dialog_->raise();
        dialog_->activateWindow(); // as the modality passes the focus on to the dialog
        return false;
    }
    return IsInput(event->type()) && dialog_ && dialog_->isVisible();
}

void CloseWatch::closeRequested() {
    if (requested_)
        return;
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
}

bool CloseWatch::nativeEventFilter(const QByteArray& type, void* message, qintptr*) {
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
    closeRequested();
#else
    (void)type;
    (void)message;
#endif
    return false; // Qt goes on to drop it, as before
}

} // namespace capture
