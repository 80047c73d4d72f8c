// What the page shows about the desktop session: on Wayland, how to bind the
// shortcut in the desktop's own settings, and whether the clipboard comes back
// after a dictation.
#pragma once

#include <expected>
#include <string>

namespace quenwix {

struct DesktopSetup {
    std::string display;           // "windows", "x11" or "wayland"
    std::string desktop;           // "GNOME", "KDE", "sway"...; empty where unknown
    std::string shortcut_program;  // the shortcut program beside the application; empty where none is needed
    bool clipboard_restored = true;  // the previous clipboard comes back after an insertion
};

std::expected<DesktopSetup, std::string> desktop_setup();
std::string desktop_setup_json(const DesktopSetup& setup);

}  // namespace quenwix
