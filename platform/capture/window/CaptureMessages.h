// The capture service's vocabulary: window handles, message numbers, style bits, TRUE/FALSE.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

using HWND = std::uintptr_t; // opaque window handle; 0 = no window
using UINT = std::uint32_t;
using DWORD = std::uint32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

// Macros, as the Windows headers have them: libjpeg, X11 and GLib define the same two names as
// macros (each only when they are not defined yet, X11's Xregion.h always, with these exact
// values). A variable of that name would be rewritten by a macro included before it; guarded
// macros of the same spelling agree with every one of them in any include order.
#ifndef FALSE
#define FALSE 0
#endif
#ifndef TRUE
#define TRUE 1
#endif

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
