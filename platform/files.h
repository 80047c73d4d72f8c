// Files and directories: attribute queries, directory trees, renames, and a
// file held under an exclusive lock while it is written.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

namespace platform {

// Whether `path` names an existing regular file, links followed. Every error
// while reading the attributes (missing, no access, malformed or empty path)
// counts as absent.
bool is_found(const std::filesystem::path& path) noexcept;

// Creates `path` and every missing parent; an existing directory is no error.
// The error is the system's text.
std::expected<void, std::string> create_directories(const std::filesystem::path& path);

// The size of the file at `path` as the file system reports it.
std::expected<std::uint64_t, std::string> file_size(const std::filesystem::path& path);

// Renames `from` to `to`, replacing a file of that name.
std::expected<void, std::string> rename_over(const std::filesystem::path& from, const std::filesystem::path& to);

// Deletes the file at `path`, failing with the system's text.
std::expected<void, std::string> delete_file(const std::filesystem::path& path);

// Deletes the file at `path`; whether that worked is not reported.
void remove_file(const std::filesystem::path& path) noexcept;

// The path as text for display: UTF-8, with whatever is not valid Unicode in
// the system's encoding replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// A path from UTF-8 text.
std::filesystem::path path_from_text(std::string_view text);

// An open file on which the holder has an exclusive lock, between threads and
// processes alike. The lock belongs to the file now at the path: when the
// holder before us deleted or renamed it, the wait starts again on whatever
// file takes its place. The lock is released when the object goes.
class LockedFile {
public:
    // Opens `path` for reading and writing, creating it when missing, and waits until the
    // lock is ours: nothing when another holder still has it at `give_up`, or
    // once `stop` is requested. Nothing in the file changes. Only a regular
    // file of the folder's own is opened: a link, or a file that has other
    // names, is removed (the link, not its target) and a new file made.
    static std::expected<std::optional<LockedFile>, std::string> open(const std::filesystem::path& path,
                                                                      std::chrono::steady_clock::time_point give_up,
                                                                      std::stop_token stop = {});

    LockedFile(LockedFile&& other) noexcept;
    LockedFile& operator=(LockedFile&& other) noexcept;
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;
    ~LockedFile();

    // Whether this `open` created the file.
    bool created() const { return created_; }

    // Fills the start of `buffer` with the next bytes of the file and says
    // how many; 0 at its end. Writing goes on from where reading stopped.
    std::expected<std::size_t, std::string> read(std::span<char> buffer);
    // Empties the file and writes from its start again.
    std::expected<void, std::string> truncate();
    // Writes all of `bytes`, retrying writes interrupted by a signal. What
    // was written goes on to the device in the background as it piles up.
    std::expected<void, std::string> write(std::span<const char> bytes);
    // Waits until everything written is on the storage device.
    std::expected<void, std::string> sync();

private:
    LockedFile(std::intptr_t handle, bool created) : handle_(handle), created_(created) {}
    std::intptr_t handle_ = -1;  // a file descriptor here, a HANDLE on Windows
    bool created_ = false;
    std::uint64_t written_ = 0;  // where the next write goes, from the start of the file
    std::uint64_t handed_to_device_ = 0;
};

}  // namespace platform
