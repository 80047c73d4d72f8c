// How the window that has the focus pastes. Most applications paste the
// clipboard on Control+V; terminals give Control+V to the program they run
// (a shell takes it as "insert the next key literally") and paste on
// Shift+Insert, on X11 from the PRIMARY selection.
#pragma once

#include <string_view>

namespace quenwix {

enum class PasteKeys {
    control_v,
    shift_insert,  // with the text in PRIMARY as well, where there is one
};

// By the window's class (either part of an X11 WM_CLASS, or a Windows class
// name; case does not matter). An unknown window gets Control+V.
PasteKeys paste_keys_for(std::string_view instance, std::string_view name);

}  // namespace quenwix
