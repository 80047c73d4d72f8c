#include "app/src/paste_keys.h"

#include <gtest/gtest.h>

namespace {

using quenwix::PasteKeys;

TEST(PasteKeys, terminals_by_either_part_of_their_class_paste_with_shift_insert) {
    struct Case {
        const char* instance;
        const char* name;
        PasteKeys keys;
    };
    const Case cases[] = {
        {"xterm", "XTerm", PasteKeys::shift_insert},
        {"urxvt", "URxvt", PasteKeys::shift_insert},
        {"gnome-terminal-server", "Gnome-terminal", PasteKeys::shift_insert},
        {"konsole", "konsole", PasteKeys::shift_insert},
        {"kitty", "kitty", PasteKeys::shift_insert},
        {"Alacritty", "Alacritty", PasteKeys::shift_insert},
        {"org.wezfurlong.wezterm", "org.wezfurlong.wezterm", PasteKeys::shift_insert},
        {"terminator", "Terminator", PasteKeys::shift_insert},
        {"tilix", "Tilix", PasteKeys::shift_insert},
        {"xfce4-terminal", "Xfce4-terminal", PasteKeys::shift_insert},
        {"st-256color", "st-256color", PasteKeys::shift_insert},
        {"foot", "foot", PasteKeys::shift_insert},
        {"mlterm", "mlterm", PasteKeys::shift_insert},
        {"mintty", "mintty", PasteKeys::shift_insert},  // a Windows class
        // Everything else, and a name that only contains a terminal's.
        {"mousepad", "Mousepad", PasteKeys::control_v},
        {"Navigator", "firefox-esr", PasteKeys::control_v},
        {"Edit", "Edit", PasteKeys::control_v},
        {"xterminal", "Xterminal", PasteKeys::control_v},
        {"", "", PasteKeys::control_v},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.instance) + ", " + c.name);
        EXPECT_EQ(quenwix::paste_keys_for(c.instance, c.name), c.keys);
    }
}

}  // namespace
