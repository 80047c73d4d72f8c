// The X server time of the latest user input that reached the shell outside
// its own windows (a global shortcut's key press). An X server ignores a focus
// request whose time is older than the last focus change, and a window manager
// refuses to raise a window for a request it cannot tie to the user, so a focus
// request caused by such input must carry its time.
#pragma once

#include <cstdint>

namespace shell::gtk {

namespace detail {
inline std::uint32_t latest_user_time = 0;  // the event loop's thread only
}

// X server time wraps after 49 days: compare by the signed difference.
inline bool later_time(std::uint32_t a, std::uint32_t b) { return std::int32_t(a - b) > 0; }

inline void note_user_time(std::uint32_t time) {
    if (time != 0 && (detail::latest_user_time == 0 || later_time(time, detail::latest_user_time)))
        detail::latest_user_time = time;
}

// 0 (CurrentTime) before any was noted.
inline std::uint32_t last_user_time() { return detail::latest_user_time; }

}  // namespace shell::gtk
