#include "platform/env.h"

#include <windows.h>

#include "platform/wide_win32.h"

namespace platform {

std::optional<std::string> env_text(std::string_view name) {
    auto value = env_raw(name);
    if (!value || !win32::is_valid_utf16(*value)) return std::nullopt;
    return win32::from_wide(*value);
}

std::optional<std::filesystem::path::string_type> env_raw(std::string_view name) {
    std::wstring wide_name = win32::to_wide(name);
    // The value can change between the size query and the read; ask again
    // until it fits.
    std::wstring value(256, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (length == 0) {
            // 0 is also the length of a value that is set but empty.
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::wstring();
        }
        if (length < value.size()) {
            value.resize(length);
            return value;
        }
        value.resize(length);
    }
}

}  // namespace platform
