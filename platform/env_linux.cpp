/*
 * Reads the process environment through getenv, copying each value out; the text form adds a UTF-8
 * check.
 */
#include "platform/env.h"

#include <cstdlib>

#include "platform/utf8.h"

namespace platform {

std::optional<std::string> env_text(std::string_view name) {
    auto value = env_raw(name);
    if (!value || !is_valid_utf8(*value)) return std::nullopt;
    return value;
}

std::optional<std::filesystem::path::string_type> env_raw(std::string_view name) {
    // A string_view need not end in NUL, which getenv requires, hence the temporary string.
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

}  // namespace platform
