// The simulated keyboards a Linux session may offer; open_keyboard picks the
// one the session's display server takes keys from.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/keyboard.h"

namespace platform {

// X11: the X server's XTEST extension.
std::expected<std::unique_ptr<Keyboard>, std::string> open_xtest_keyboard();

// Said by open_virtual_keyboard where the compositor has no such protocol
// (GNOME, KDE): not a fault, the desktop portal is the way there.
inline constexpr std::string_view no_virtual_keyboard_message = "this Wayland desktop offers no virtual keyboard";

// Wayland compositors that offer the virtual-keyboard protocol (wlroots:
// sway, Hyprland), on a connection of the keyboard's own to WAYLAND_DISPLAY.
// The error says the compositor has no such protocol, or why it failed.
std::expected<std::unique_ptr<Keyboard>, std::string> open_virtual_keyboard();

// The desktop portal's remote desktop session (GNOME, KDE), approved by the
// user once; the approval is kept in `approval_file` for the next run where
// the portal can restore it. The error says the portal is missing, or that
// the user refused.
std::expected<std::unique_ptr<Keyboard>, std::string> open_portal_keyboard(const std::filesystem::path& approval_file);

}  // namespace platform
