#include "platform/error.h"

#include <windows.h>

#include "platform/wide_win32.h"

namespace platform {

std::string os_error_text(int code) {
    wchar_t* buffer = nullptr;
    DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0,
                                  nullptr);
    std::wstring message;
    if (length != 0 && buffer) message.assign(buffer, length);
    if (buffer) LocalFree(buffer);
    // The system ends its messages with a line break, which has no place in a
    // one-line report.
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r')) message.pop_back();
    std::string text = message.empty() ? "Unknown error" : win32::from_wide(message);
    return text + " (os error " + std::to_string(code) + ")";
}

std::string last_os_error_text() { return os_error_text(static_cast<int>(GetLastError())); }

std::string os_error_text(const std::error_code& error) {
    // The system category carries GetLastError() codes here; the generic one
    // carries C library errno values, which FormatMessageW knows nothing about.
    if (error.category() == std::system_category()) return os_error_text(error.value());
    return error.message();
}

}  // namespace platform
