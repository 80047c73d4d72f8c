// How input that reaches the shell outside its windows bears on their focus.
// A global shortcut's key press arrives through a grab on the root window, so
// the toolkit never sees it as the user's: its time has to be handed on for a
// focus request to count, and the grab it starts would read as a focus change.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace shell::gtk {

// X server time wraps after 49 days: compare by the signed difference.
inline bool later_time(std::uint32_t a, std::uint32_t b) { return std::int32_t(a - b) > 0; }

// One for the application's windows, on the event loop's thread only.
class WindowFocus {
public:
    // Takes over the toolkit's event dispatch, to hold a focus-out back.
    WindowFocus();
    ~WindowFocus();
    WindowFocus(const WindowFocus&) = delete;
    WindowFocus& operator=(const WindowFocus&) = delete;

    // User input at X server time `time` reached the shell outside its
    // windows. An X server ignores a focus request whose time is older than
    // the last focus change, and a window manager refuses to raise a window
    // for a request it cannot tie to the user, so a focus request caused by
    // such input must carry its time.
    void note_user_time(std::uint32_t time);

    // The time a request to focus `window` carries: the latest user input,
    // whether it reached the shell's windows or came from outside them.
    std::uint32_t focus_time(GtkWidget* window) const;

    // Whether the X event being read is the focus-out to a keyboard grab of
    // the shell's own (a global shortcut's press), whose toolkit focus-out is
    // then held back. Told for every X event: the mark is for that one only.
    void set_grab_focus_out(bool ours) { hold_focus_out_ = ours; }

    // The press of that grab was released: the focus-out held back stands when
    // the focus went elsewhere meanwhile, and is dropped when it is still ours.
    void grab_released();

    // Wayland: the activation token that lets the next focus request bring a
    // window forward, handed over with the user's action (the desktop's
    // shortcut, a launcher). A compositor honours a token once; the last one
    // handed over is the one used.
    void note_activation_token(std::string token) { activation_token_ = std::move(token); }
    std::optional<std::string> take_activation_token() { return std::exchange(activation_token_, std::nullopt); }

private:
    static void on_gdk_event(GdkEvent* event, gpointer self);
    void on_toolkit_event(GdkEvent* event);
    bool focus_is_ours() const;

    std::uint32_t user_time_ = 0;         // 0 (CurrentTime) before any was noted
    bool hold_focus_out_ = false;         // the X event in hand is a focus-out to our grab
    GdkEvent* held_focus_out_ = nullptr;  // the toolkit's focus-out to it, not yet delivered
    std::optional<std::string> activation_token_;
};

}  // namespace shell::gtk
