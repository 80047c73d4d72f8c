// The desktop session the application runs in, where its integration (the
// shortcut, the paste, the clipboard) depends on it.
#pragma once

#include <string>

namespace platform {

enum class DisplayKind { windows, x11, wayland };

struct DesktopSession {
    DisplayKind display = DisplayKind::x11;
    // The desktop's own name as the session gives it ("GNOME", "KDE",
    // "sway", "Hyprland"); empty where it gives none.
    std::string desktop;
};

DesktopSession desktop_session();

}  // namespace platform
