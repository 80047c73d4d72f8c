#include <gdk/gdkx.h>

#include <utility>

#include "window_focus.h"

namespace shell::gtk {

WindowFocus::WindowFocus() { gdk_event_handler_set(&WindowFocus::on_gdk_event, this, nullptr); }

WindowFocus::~WindowFocus() {
    gdk_event_handler_set([](GdkEvent* event, gpointer) { gtk_main_do_event(event); }, nullptr, nullptr);
    if (held_focus_out_) gdk_event_free(held_focus_out_);
}

// GTK itself uses the display's user time where no time is given, and
// _NET_WM_USER_TIME tells the window manager that the user acted.
void WindowFocus::note_user_time(std::uint32_t time) {
    if (time != 0 && (user_time_ == 0 || later_time(time, user_time_))) user_time_ = time;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next) {
        GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(item->data));
        if (window && GDK_IS_X11_WINDOW(window) && gdk_window_get_window_type(window) == GDK_WINDOW_TOPLEVEL)
            gdk_x11_window_set_user_time(window, time);
    }
    g_list_free(windows);
}

std::uint32_t WindowFocus::focus_time(GtkWidget* window) const {
    std::uint32_t time = user_time_;
    GdkDisplay* display = gtk_widget_get_display(window);
    if (GDK_IS_X11_DISPLAY(display)) {
        // Input to the shell's own windows counts too, when it is the latest.
        const std::uint32_t own = gdk_x11_display_get_user_time(display);
        if (own != 0 && (time == 0 || later_time(own, time))) time = own;
        GdkWindow* gdk_window = gtk_widget_get_window(window);
        if (time == 0 && gdk_window) time = gdk_x11_get_server_time(gdk_window);
    }
    return time;
}

// Pressing a grabbed combination grabs the keyboard until the release, and
// the X server tells the focused window that it lost the focus to the grab.
// For the shell's own grab that is true in no sense a user would recognise,
// and the page would see a blur and a focus on every press while in front.
// So the toolkit's focus-out caused by our grab is held back: when the focus
// is still ours at the release it is dropped with the focus-in that follows,
// and when the focus went elsewhere meanwhile it is delivered then.
void WindowFocus::on_gdk_event(GdkEvent* event, gpointer self) {
    static_cast<WindowFocus*>(self)->on_toolkit_event(event);
}

void WindowFocus::on_toolkit_event(GdkEvent* event) {
    if (event->type == GDK_FOCUS_CHANGE) {
        if (!event->focus_change.in && hold_focus_out_) {
            if (held_focus_out_) gdk_event_free(held_focus_out_);
            held_focus_out_ = gdk_event_copy(event);
            return;
        }
        if (event->focus_change.in && held_focus_out_ &&
            held_focus_out_->focus_change.window == event->focus_change.window) {
            gdk_event_free(std::exchange(held_focus_out_, nullptr));
            return;
        }
    }
    gtk_main_do_event(event);
}

void WindowFocus::grab_released() {
    if (!held_focus_out_ || focus_is_ours()) return;
    GdkEvent* held = std::exchange(held_focus_out_, nullptr);
    gtk_main_do_event(held);
    gdk_event_free(held);
}

// Whether the X focus is in one of the shell's windows.
bool WindowFocus::focus_is_ours() const {
    GdkDisplay* gdk_display = gdk_window_get_display(held_focus_out_->focus_change.window);
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display);
    ::Window focus = None;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    // GDK knows its toplevels, and may give the focus to a window inside one.
    for (int depth = 0; depth < 8 && focus != None && focus != PointerRoot; ++depth) {
        if (gdk_x11_window_lookup_for_display(gdk_display, focus)) return true;
        ::Window root = None, parent = None, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display, focus, &root, &parent, &children, &count)) return false;
        if (children) XFree(children);
        if (parent == root) return false;
        focus = parent;
    }
    return false;
}

}  // namespace shell::gtk
