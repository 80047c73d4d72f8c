// Which display server this process's windows, clipboard and simulated keys
// go through: one answer for the toolkit and the services alike.
#pragma once

#include <cstdlib>
#include <string_view>

#include "platform/desktop.h"

namespace platform {

// Wayland where the session names a Wayland display, unless GDK_BACKEND puts
// X11 first (the escape hatch to XWayland); X11 otherwise.
inline DisplayKind display_server() {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (!wayland || !*wayland) return DisplayKind::x11;
    const char* backend = std::getenv("GDK_BACKEND");
    if (!backend || !*backend) return DisplayKind::wayland;
    // A list such as "x11,wayland": the first entry is GTK's first try.
    const std::string_view first = std::string_view(backend).substr(0, std::string_view(backend).find(','));
    return first == "wayland" || first == "*" ? DisplayKind::wayland : DisplayKind::x11;
}

}  // namespace platform
