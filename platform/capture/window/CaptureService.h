// The capture service: capture windows addressed by opaque handles and driven by messages.
// SPDX-License-Identifier: MIT
#pragma once

#include "platform/capture/window/CaptureMessages.h"

#include <functional>

class QWidget;

// The handle of an existing widget, to pass as a capture window's parent. The same widget
// always gives the same handle; 0 for nullptr.
HWND WindowHandle(QWidget* widget);

// Creates a capture window as a child of parent at (x, y, width, height); shown when style
// has WS_VISIBLE. Returns its handle, or 0 when parent is not a live window.
HWND capCreateCaptureWindowA(const char* name, DWORD style, int x, int y, int width, int height,
                             HWND parent, int id);

// Delivers a message to a capture window and returns its result once handled. A message to 0
// or to a window that no longer exists does nothing and returns 0.
LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Test seam: when set, sees every SendMessage call (with its handle, even 0) before delivery.
// Pass an empty function to remove it.
using MessageObserver = std::function<void(HWND, UINT, WPARAM, LPARAM)>;
void SetMessageObserver(MessageObserver observer);

// Test seam: an observer in force while this object lives; the previous one comes back after.
class ScopedMessageObserver {
public:
    explicit ScopedMessageObserver(MessageObserver observer);
    ~ScopedMessageObserver();
    ScopedMessageObserver(const ScopedMessageObserver&) = delete;
    ScopedMessageObserver& operator=(const ScopedMessageObserver&) = delete;

private:
    MessageObserver previous_;
};

namespace capture {

// Test seam: while one lives, capCreateCaptureWindowA creates nothing and returns 0, as the
// service does when it cannot create a window. Going, it restores what was there before.
class ScopedWindowCreationFailure {
public:
    ScopedWindowCreationFailure();
    ScopedWindowCreationFailure(const ScopedWindowCreationFailure&) = delete;
    ScopedWindowCreationFailure& operator=(const ScopedWindowCreationFailure&) = delete;
    ~ScopedWindowCreationFailure();

private:
    bool FPrevious;
};

} // namespace capture
