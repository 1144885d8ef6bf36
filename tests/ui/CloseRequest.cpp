// Test helper: asks the window manager to close a window, as a taskbar or a pager does
// (_NET_CLOSE_WINDOW to the root window). The manager then sends the window's client its close
// request (WM_DELETE_WINDOW), as it does for its title bar's close button and its close key,
// but with no key press on the way, whose passive grab by the manager can lose the race with a
// loaded machine (the key then reaches the window as a plain key).
// Usage: x11_close_request WINDOW (decimal, or hex with 0x). Exit 1 when it cannot be sent.
// SPDX-License-Identifier: MIT
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s WINDOW\n", argv[0]);
        return 2;
    }
    char* end = nullptr;
    const unsigned long window = std::strtoul(argv[1], &end, 0);
    if (end == argv[1] || *end != '\0' || window == 0) {
        std::fprintf(stderr, "%s: not a window: %s\n", argv[0], argv[1]);
        return 2;
    }
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "%s: cannot open the display\n", argv[0]);
        xcb_disconnect(c);
        return 1;
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    constexpr char kName[] = "_NET_CLOSE_WINDOW";
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof kName - 1, kName), nullptr);
    if (!atom) {
        std::fprintf(stderr, "%s: the X server did not answer\n", argv[0]);
        xcb_disconnect(c);
        return 1;
    }
    // The event is 32 bytes on the wire, whatever the struct's own size.
    char wire[32] = {};
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = static_cast<xcb_window_t>(window);
    message.type = atom->atom;
    message.data.data32[0] = XCB_CURRENT_TIME;
    message.data.data32[1] = 2; // from a pager or taskbar: the user's own request
    std::free(atom);
    std::memcpy(wire, &message, sizeof message < sizeof wire ? sizeof message : sizeof wire);
    const xcb_void_cookie_t sent = xcb_send_event_checked(
        c, 0, screen->root,
        XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY, wire);
    xcb_generic_error_t* error = xcb_request_check(c, sent);
    const int status = error ? 1 : 0;
    if (error)
        std::fprintf(stderr, "%s: the X server refused the request (error %d)\n", argv[0],
                     error->error_code);
    std::free(error);
    xcb_disconnect(c);
    return status;
}
