// Notices the window manager's close request for a window while a modal dialog runs over it.
// SPDX-License-Identifier: MIT
#pragma once

#include <QAbstractNativeEventFilter>
#include <QPointer>
#include <cstdint>

class QDialog;
class QWidget;

namespace capture {

// While a modal dialog runs, Qt drops the window manager's close request for the window under
// it (its close button, Alt+F4), so the program would stay. This watch sees that request on
// X11 (WM_PROTOCOLS / WM_DELETE_WINDOW for that window), ends the dialog as Cancel does and
// remembers it, so the window can be closed once the dialog is gone. On any other platform it
// watches nothing.
class X11CloseWatch final : public QAbstractNativeEventFilter {
public:
    X11CloseWatch(QDialog& dialog, QWidget* window);
    ~X11CloseWatch() override;
    X11CloseWatch(const X11CloseWatch&) = delete;
    X11CloseWatch& operator=(const X11CloseWatch&) = delete;

    // Whether the window's close request came while this watch lived.
    bool requested() const { return requested_; }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;

private:
    QPointer<QDialog> dialog_;
    QPointer<QWidget> window_;
    bool requested_ = false;
    // X atoms and the window's id (xcb_atom_t, xcb_window_t); 0 is XCB_ATOM_NONE.
    std::uint32_t protocols_ = 0;
    std::uint32_t deleteWindow_ = 0;
    std::uint32_t windowId_ = 0;
};

} // namespace capture
