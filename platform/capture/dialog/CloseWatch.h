// Notices the close request for a window while a modal dialog runs over it.
// SPDX-License-Identifier: MIT
#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QPointer>
#include <cstdint>

class QDialog;
class QEvent;
class QEventLoop;
class QWidget;

namespace capture {

// While a modal dialog runs, Qt drops a close request for the window under it that comes as a
// platform close event, so the program would stay: on X11 the window manager's (its close
// button, Alt+F4), on Wayland that of the title bar Qt draws itself where the compositor draws
// none (weston, GNOME). This watch takes that request, ends the dialog as Cancel does and
// remembers it, so the window can be closed once the dialog is gone.
//  - X11: it sees the request itself (WM_PROTOCOLS / WM_DELETE_WINDOW for that window).
//  - Wayland: exec() runs the dialog without Qt's modality, and this watch holds the window's
//    input back instead (pointer, keys, touch: what the modality held), so the close event
//    reaches the window, where the watch takes it. The compositor's own close request
//    (xdg_toplevel close) is taken the same way.
// On any other platform it watches nothing.
class CloseWatch final : public QObject, public QAbstractNativeEventFilter {
public:
    CloseWatch(QDialog& dialog, QWidget* window);
    ~CloseWatch() override;
    CloseWatch(const CloseWatch&) = delete;
    CloseWatch& operator=(const CloseWatch&) = delete;

    // Runs the dialog to its end as QDialog::exec() does, and returns its result.
    int exec();

    // Whether the window's close request came while this watch lived.
    bool requested() const { return requested_; }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void closeRequested();

    QPointer<QDialog> dialog_;
    QPointer<QWidget> window_;
    bool requested_ = false;
    bool wayland_ = false;
    QEventLoop* loop_ = nullptr; // exec()'s, while it runs
    // X atoms and the window's id (xcb_atom_t, xcb_window_t); 0 is XCB_ATOM_NONE.
    std::uint32_t protocols_ = 0;
    std::uint32_t deleteWindow_ = 0;
    std::uint32_t windowId_ = 0;
};

} // namespace capture
