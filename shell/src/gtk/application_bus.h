// What the shortcut program and the running application say to each other on
// the session bus: the standard org.freedesktop.Application interface under
// the application's identifier, and its action "shortcut" with the parameter
// "pressed" or "released".
#pragma once

#include <string>
#include <string_view>

namespace shell::gtk::application_bus {

inline constexpr const char* interface_name = "org.freedesktop.Application";
inline constexpr std::string_view shortcut_action = "shortcut";
inline constexpr std::string_view pressed = "pressed";
inline constexpr std::string_view released = "released";
// Keys of the calls' platform data: the desktop's activation token, which
// lets the window come forward, under its Wayland name or its X11 one.
inline constexpr const char* activation_token_key = "activation-token";
inline constexpr const char* startup_id_key = "desktop-startup-id";

// The object path an application exports under its identifier, as GLib's
// applications derive it: "com.quenwix.desktop" gives "/com/quenwix/desktop".
inline std::string object_path(std::string_view identifier) {
    std::string path = "/";
    for (char c : identifier) path += c == '.' ? '/' : c == '-' ? '_' : c;
    return path;
}

}  // namespace shell::gtk::application_bus
