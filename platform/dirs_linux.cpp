/*
 * Finds the folders from environment variables first, then from the password database, fixed
 * defaults or /proc. Data and home folders accept only absolute paths, and user_data_dir builds on
 * home_dir, so it fails only when that does.
 */
#include "platform/dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "platform/error.h"
#include "platform/expected.h"

namespace platform {

namespace {

// An environment value that is set, non-empty and absolute; XDG says relative
// values are to be ignored.
std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value || value[0] != '/') return std::nullopt;
    return std::filesystem::path(value);
}

}  // namespace

std::expected<std::filesystem::path, std::string> home_dir() {
    // HOME wins over the password database, so a user can redirect it; an empty or relative value
    // falls through.
    if (auto home = absolute_env("HOME")) return *home;
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir && entry->pw_dir[0] == '/')
        return std::filesystem::path(entry->pw_dir);
    return fail("unknown path");
}

std::expected<std::filesystem::path, std::string> user_data_dir() {
    if (auto data = absolute_env("XDG_DATA_HOME")) return *data;
    return TRY(home_dir()) / ".local" / "share";
}

std::filesystem::path temp_dir() {
    // Unlike the folders above, a relative TMPDIR is accepted as it stands.
    if (const char* value = std::getenv("TMPDIR"); value && *value) return value;
    return "/tmp";
}

std::expected<std::filesystem::path, std::string> executable_path() {
    std::error_code error;
    // The error_code overload reports an unreadable link through error instead of throwing.
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return fail(os_error_text(error));
    return path;
}

}  // namespace platform
