#include "platform/focus.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/display_linux.h"

namespace platform {

namespace {

// A connection of its own, through XCB: a window that closes while we look at
// it comes back as an error in the reply rather than through Xlib's
// process-wide error handler, which would end the process.
struct Disconnect {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

template <class Reply>
using Owned = std::unique_ptr<Reply, decltype(&std::free)>;

template <class Reply>
Owned<Reply> own(Reply* reply) {
    return Owned<Reply>(reply, &std::free);
}

// Deeper than any window's parents reach before the root.
constexpr int max_climb = 32;

xcb_window_t root_of(xcb_connection_t* connection, int screen_number) {
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; screens.rem && i < screen_number; ++i) xcb_screen_next(&screens);
    return screens.rem ? screens.data->root : XCB_NONE;
}

// The window the window manager calls active; else the one with the input
// focus, where no window manager says.
xcb_window_t focused_window(xcb_connection_t* connection, xcb_window_t root) {
    constexpr std::string_view active_name = "_NET_ACTIVE_WINDOW";
    auto atom = own(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 1, active_name.size(), active_name.data()), nullptr));
    if (atom && atom->atom != XCB_NONE) {
        auto active = own(xcb_get_property_reply(
            connection, xcb_get_property(connection, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr));
        if (active && active->format == 32 && xcb_get_property_value_length(active.get()) == 4) {
            xcb_window_t window = 0;
            std::memcpy(&window, xcb_get_property_value(active.get()), sizeof window);
            if (window != XCB_NONE) return window;
        }
    }
    auto focus = own(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    if (!focus || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT) return XCB_NONE;
    return focus->focus;
}

}  // namespace

std::optional<WindowClass> focused_window_class() {
    // Wayland tells no client which window has the focus; XWayland knows
    // only its own windows, and would name one the user has left.
    if (display_server() == DisplayKind::wayland) return std::nullopt;
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return std::nullopt;
    int screen_number = 0;
    Connection connection(xcb_connect(display, &screen_number));
    if (!connection || xcb_connection_has_error(connection.get())) return std::nullopt;
    const xcb_window_t root = root_of(connection.get(), screen_number);
    if (root == XCB_NONE) return std::nullopt;

    // The focus may rest on a window inside the application's own; its class
    // is on the top-level window it belongs to.
    xcb_window_t window = focused_window(connection.get(), root);
    for (int depth = 0; window != XCB_NONE && window != root && depth < max_climb; ++depth) {
        auto hint = own(xcb_get_property_reply(
            connection.get(),
            xcb_get_property(connection.get(), 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr));
        if (hint && hint->format == 8) {
            const int length = xcb_get_property_value_length(hint.get());
            if (length > 0) {
                // "instance\0class\0"
                const std::string_view both(static_cast<const char*>(xcb_get_property_value(hint.get())),
                                            static_cast<std::size_t>(length));
                const std::size_t end = both.find('\0');
                const std::string_view instance = both.substr(0, end);
                std::string_view name = end == std::string_view::npos ? std::string_view{} : both.substr(end + 1);
                name = name.substr(0, name.find('\0'));
                return WindowClass{std::string(instance), std::string(name)};
            }
        }
        auto tree = own(xcb_query_tree_reply(connection.get(), xcb_query_tree(connection.get(), window), nullptr));
        if (!tree) break;
        window = tree->parent;
    }
    return std::nullopt;
}

}  // namespace platform
