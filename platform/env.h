// Environment variables, and how this system writes program search lists and
// executable names.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The two families of path conventions. Code that applies one of them takes it
// as a value, so both can be exercised on any system.
enum class PathConvention { posix, windows };

#ifdef _WIN32
inline constexpr PathConvention native_path_convention = PathConvention::windows;
#else
inline constexpr PathConvention native_path_convention = PathConvention::posix;
#endif

// The value of `name` as UTF-8 text; nothing when it is unset or is not valid
// Unicode in the system's encoding (UTF-8 here, UTF-16 on Windows).
std::optional<std::string> env_text(std::string_view name);

// The value of `name` exactly as the system holds it, for values that are
// paths or lists of paths; nothing when it is unset.
std::optional<std::filesystem::path::string_type> env_raw(std::string_view name);

}  // namespace platform
