// The capture service: capture windows addressed by opaque handles and driven by messages.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <functional>

class QWidget;

using HWND = std::uintptr_t; // opaque window handle; 0 = no window
using UINT = std::uint32_t;
using DWORD = std::uint32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

inline constexpr LRESULT FALSE = 0;
inline constexpr LRESULT TRUE = 1;

inline constexpr DWORD WS_CHILD = 0x40000000;
inline constexpr DWORD WS_VISIBLE = 0x10000000;

inline constexpr UINT WM_USER = 1024;
inline constexpr UINT WM_CAP_DRIVER_CONNECT = WM_USER + 10; // wParam = driver index
inline constexpr UINT WM_CAP_DRIVER_DISCONNECT = WM_USER + 11;
inline constexpr UINT WM_CAP_FILE_SAVEDIB = WM_USER + 25; // lParam = const char* path
inline constexpr UINT WM_CAP_DLG_VIDEOFORMAT = WM_USER + 41;
inline constexpr UINT WM_CAP_SET_PREVIEW = WM_USER + 50;     // wParam = 1 on, 0 off
inline constexpr UINT WM_CAP_SET_PREVIEWRATE = WM_USER + 52; // wParam = milliseconds
inline constexpr UINT WM_CAP_GRAB_FRAME = WM_USER + 60;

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
