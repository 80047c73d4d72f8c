// Operating-system error texts in the one form the page sees:
// the system's message, " (os error ", the code, ")".
#pragma once

#include <string>
#include <system_error>

namespace platform {

// The system's message for `code` followed by " (os error <code>)".
std::string os_error_text(int code);

// The same for the calling thread's last error (errno, GetLastError()).
std::string last_os_error_text();

// For an error_code from std::filesystem or std::system_error.
std::string os_error_text(const std::error_code& error);

}  // namespace platform
