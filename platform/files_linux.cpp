#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstdio>
#include <stop_token>
#include <thread>
#include <utility>

#include "platform/error.h"
#include "platform/expected.h"
#include "platform/utf8.h"

namespace platform {

bool is_found(const std::filesystem::path& path) noexcept {
    struct stat info;
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::expected<void, std::string> create_directories(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error) return fail(os_error_text(error));
    return {};
}

std::expected<std::uint64_t, std::string> file_size(const std::filesystem::path& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return fail(last_os_error_text());
    return static_cast<std::uint64_t>(info.st_size);
}

std::expected<void, std::string> rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) return fail(last_os_error_text());
    return {};
}

std::expected<void, std::string> delete_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0) return fail(last_os_error_text());
    return {};
}

void remove_file(const std::filesystem::path& path) noexcept { ::unlink(path.c_str()); }

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::filesystem::path path_from_text(std::string_view text) { return std::filesystem::path(std::string(text)); }

namespace {

// Whether the open file `handle` is still the one at `path`; a link there,
// even to it, is not.
bool still_at(int handle, const std::filesystem::path& path) {
    struct stat held, named;
    if (::fstat(handle, &held) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// How much written data may pile up before its write-back is started.
constexpr std::uint64_t write_behind_step = 8 * 1024 * 1024;

// How often a waiter tries the lock again. flock cannot wait with a time
// limit; a holder keeps the lock for a whole transfer, so noticing its release
// a little late costs nothing.
constexpr auto lock_retry_interval = std::chrono::milliseconds(50);

// How long an open waits before it tries again when the name changed hands
// between two of its steps.
constexpr auto race_retry_interval = std::chrono::milliseconds(10);

// Takes the lock on `handle`: true once it is ours, false when `give_up`
// passed or `stop` came first.
std::expected<bool, std::string> lock_until(int handle, std::chrono::steady_clock::time_point give_up,
                                            const std::stop_token& stop) {
    for (;;) {
        if (::flock(handle, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return fail(last_os_error_text());
        if (stop.stop_requested()) return false;
        auto now = std::chrono::steady_clock::now();
        if (now >= give_up) return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(lock_retry_interval, give_up - now));
    }
}

// A file of the folder's own: a regular file with no other name, which no
// link elsewhere shares.
bool is_own_regular_file(int handle) {
    struct stat info;
    return ::fstat(handle, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1;
}

// Removes whatever stands at `path` in place of a file of our own: the name
// goes, never what it leads to.
std::expected<void, std::string> remove_stranger(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(last_os_error_text());
    return {};
}

}  // namespace

std::expected<std::optional<LockedFile>, std::string> LockedFile::open(const std::filesystem::path& path,
                                                                       std::chrono::steady_clock::time_point give_up,
                                                                       std::stop_token stop) {
    for (bool first_try = true;; first_try = false) {
        // Something else took the name between two steps: another go, but
        // never a busy loop, and never past the deadline or a stop.
        if (!first_try) {
            if (stop.stop_requested()) return std::nullopt;
            auto now = std::chrono::steady_clock::now();
            if (now >= give_up) return std::nullopt;
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(race_retry_interval, give_up - now));
        }
        bool created = true;
        // Links are never followed: the file written must be this folder's
        // own, not one a link leads to elsewhere.
        int handle = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (handle < 0 && errno == EEXIST) {
            created = false;
            // Non-blocking so that a pipe put there cannot hold the open up.
            handle = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (handle < 0 && errno == ENOENT) continue;  // deleted between the two opens
            if (handle < 0 && errno == ELOOP) {
                TRY(remove_stranger(path));
                continue;
            }
        }
        if (handle < 0) return fail(last_os_error_text());
        if (!created && !is_own_regular_file(handle)) {
            ::close(handle);
            TRY(remove_stranger(path));
            continue;
        }
        auto locked = lock_until(handle, give_up, stop);
        if (!locked || !*locked) ::close(handle);
        if (!locked) return fail(locked.error());
        if (!*locked) return std::nullopt;
        // The holder we waited for may have deleted or renamed the file: then
        // our lock guards nothing and the wait starts over.
        if (still_at(handle, path)) {
            ::fcntl(handle, F_SETFL, 0);
            return LockedFile(handle, created);
        }
        ::close(handle);
    }
}

LockedFile::LockedFile(LockedFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)),
      created_(other.created_),
      written_(other.written_),
      handed_to_device_(other.handed_to_device_) {}

LockedFile& LockedFile::operator=(LockedFile&& other) noexcept {
    if (this != &other) {
        if (handle_ >= 0) ::close(static_cast<int>(handle_));
        handle_ = std::exchange(other.handle_, -1);
        created_ = other.created_;
        written_ = other.written_;
        handed_to_device_ = other.handed_to_device_;
    }
    return *this;
}

LockedFile::~LockedFile() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::expected<std::size_t, std::string> LockedFile::read(std::span<char> buffer) {
    for (;;) {
        ssize_t got = ::read(static_cast<int>(handle_), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(last_os_error_text());
        // What was read is on its way to the device already, or there.
        written_ += static_cast<std::uint64_t>(got);
        handed_to_device_ = written_;
        return static_cast<std::size_t>(got);
    }
}

std::expected<void, std::string> LockedFile::truncate() {
    int handle = static_cast<int>(handle_);
    if (::ftruncate(handle, 0) != 0 || ::lseek(handle, 0, SEEK_SET) < 0)
        return fail(last_os_error_text());
    written_ = handed_to_device_ = 0;
    return {};
}

std::expected<void, std::string> LockedFile::write(std::span<const char> bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error_text());
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
        written_ += static_cast<std::uint64_t>(written);
    }
    // Starting the write-back early spreads the device's work over the
    // transfer instead of leaving it all to sync(). Only a hint: errors show
    // at sync().
    if (written_ - handed_to_device_ >= write_behind_step) {
        ::sync_file_range(static_cast<int>(handle_), static_cast<off_t>(handed_to_device_),
                          static_cast<off_t>(written_ - handed_to_device_), SYNC_FILE_RANGE_WRITE);
        handed_to_device_ = written_;
    }
    return {};
}

std::expected<void, std::string> LockedFile::sync() {
    if (::fsync(static_cast<int>(handle_)) != 0) return fail(last_os_error_text());
    return {};
}

}  // namespace platform
