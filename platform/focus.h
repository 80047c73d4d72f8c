// Which kind of window has the keyboard focus: the window simulated keys go to.
#pragma once

#include <optional>
#include <string>

namespace platform {

// A window's kind as the system names it. X11: the two parts of its WM_CLASS
// ("xterm", "XTerm"); Windows: its window class, in both.
struct WindowClass {
    std::string instance;
    std::string name;
};

// The focused window's kind; nothing when no window has the focus or it
// cannot be told. Quick enough to ask before every paste.
std::optional<WindowClass> focused_window_class();

}  // namespace platform
