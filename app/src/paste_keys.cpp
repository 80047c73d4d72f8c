/*
 * Picks the paste shortcut for a window by comparing both of its class strings with a fixed list
 * of terminal classes; a match in either one is enough for Shift+Insert.
 */
#include "paste_keys.h"

#include <algorithm>
#include <cctype>

namespace quenwix {

namespace {

// Terminal emulators by the class their windows carry.
constexpr std::string_view terminal_classes[] = {
    "xterm",          "uxterm",        "urxvt",   "rxvt",     "gnome-terminal-server", "konsole",
    "kitty",          "alacritty",     "org.wezfurlong.wezterm", "terminator", "tilix",  "xfce4-terminal",
    "st-256color",    "foot",          "mlterm",  "mintty",
};

bool same_ignoring_case(std::string_view a, std::string_view b) {
    // The lengths must agree too, so "xterm2" does not match "xterm". The unsigned char parameters
    // keep bytes above 0x7F in the range std::tolower accepts.
    return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

bool is_terminal(std::string_view name) {
    return !name.empty() &&
           std::ranges::any_of(terminal_classes, [&](std::string_view known) { return same_ignoring_case(name, known); });
}

}  // namespace

PasteKeys paste_keys_for(std::string_view instance, std::string_view name) {
    return is_terminal(instance) || is_terminal(name) ? PasteKeys::shift_insert : PasteKeys::control_v;
}

}  // namespace quenwix
