// Known folders: where the system keeps per-user data, temporary files, and
// where the running executable lives.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace platform {

// The user's data folder: $XDG_DATA_HOME, else ~/.local/share (Linux); the
// roaming application-data folder (Windows). "unknown path" when it cannot be had.
std::expected<std::filesystem::path, std::string> user_data_dir();

// The user's home folder, "unknown path" when it cannot be had.
std::expected<std::filesystem::path, std::string> home_dir();

// The system's temporary folder for the current user.
std::filesystem::path temp_dir();

// The running executable's full path.
std::expected<std::filesystem::path, std::string> executable_path();

}  // namespace platform
