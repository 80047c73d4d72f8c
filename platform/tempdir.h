// The pieces of a private work directory: a directory created only if its name
// is free, and whole files written into it and read back.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace platform {

enum class NewDirectory { created, name_taken };

// Creates `path` as a new directory that only the current user may enter.
// Anything already at `path` (a directory, a file, a link) gives `name_taken`
// and is left alone. The error is the system's text.
std::expected<NewDirectory, std::string> create_private_directory(const std::filesystem::path& path);

// Creates `path` (an existing file is emptied) readable by the current user
// only, writes all of `bytes` and closes it. The error is the system's text.
std::expected<void, std::string> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// The whole content of the file at `path`. The error is the system's text.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

}  // namespace platform
