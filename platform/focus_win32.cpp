/*
 * Takes the foreground window's class name, converts it to a narrow string and returns it as both
 * halves of the result.
 */
#include "platform/focus.h"

#include <windows.h>

#include "platform/wide_win32.h"

namespace platform {

std::optional<WindowClass> focused_window_class() {
    HWND window = GetForegroundWindow();
    if (!window) return std::nullopt;
    // Class names are at most 256 characters.
    wchar_t name[257];
    // The returned length leaves out the terminator; 0 means failure, as when the window has just
    // closed.
    const int length = GetClassNameW(window, name, static_cast<int>(std::size(name)));
    if (length <= 0) return std::nullopt;
    std::string narrow = win32::from_wide(std::wstring_view(name, static_cast<std::size_t>(length)));
    return WindowClass{narrow, narrow};
}

}  // namespace platform
