// What the window manager does to a window for the user, done by hand.
#pragma once

#include <X11/Xlib.h>

#include <string>

// Asks a window to close, as its close button does.
inline void close_window(const std::string& display, const std::string& window_id) {
    Display* connection = XOpenDisplay(display.c_str());
    if (!connection) return;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = std::stoul(window_id, nullptr, 0);
    event.xclient.message_type = XInternAtom(connection, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(connection, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(connection, event.xclient.window, False, NoEventMask, &event);
    XCloseDisplay(connection);
}
