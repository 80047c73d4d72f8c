#include "platform/files.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <stop_token>
#include <thread>
#include <utility>

#include "platform/error.h"
#include "platform/expected.h"
#include "platform/wide_win32.h"

namespace platform {

namespace {

// A path the system would read only up to an embedded NUL names some other
// file; such a path names nothing here.
bool has_nul(const std::filesystem::path& path) { return path.native().find(L'\0') != std::wstring::npos; }

// Closes a handle on every way out.
struct Handle {
    HANDLE value = INVALID_HANDLE_VALUE;
    ~Handle() {
        if (value != INVALID_HANDLE_VALUE) CloseHandle(value);
    }
    explicit operator bool() const { return value != INVALID_HANDLE_VALUE; }
};

// Opens whatever is at `path` for attribute queries only, links followed.
HANDLE open_for_attributes(const std::filesystem::path& path) {
    return CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool is_directory_at(const std::filesystem::path& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return attributes & FILE_ATTRIBUTE_DIRECTORY;
    Handle target{open_for_attributes(path)};
    BY_HANDLE_FILE_INFORMATION info;
    return target && GetFileInformationByHandle(target.value, &info) &&
           (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::expected<void, std::string> create_one_by_one(const std::filesystem::path& path) {
    if (CreateDirectoryW(path.c_str(), nullptr)) return {};
    DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS && is_directory_at(path)) return {};
    if (error == ERROR_PATH_NOT_FOUND && path.has_parent_path() && path.parent_path() != path) {
        TRY(create_one_by_one(path.parent_path()));
        if (CreateDirectoryW(path.c_str(), nullptr)) return {};
        error = GetLastError();
        // Another thread or process may have made it meanwhile.
        if (error == ERROR_ALREADY_EXISTS && is_directory_at(path)) return {};
    }
    return fail(os_error_text(static_cast<int>(error)));
}

// How long an open waits for a file that its last holder has deleted but not
// yet closed: the name is taken ("access denied") until the handle goes.
constexpr auto delete_pending_patience = std::chrono::seconds(5);

}  // namespace

bool is_found(const std::filesystem::path& path) noexcept {
    if (path.empty() || has_nul(path)) return false;
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return !(attributes & FILE_ATTRIBUTE_DIRECTORY);
    // A link: what counts is its target.
    Handle target{open_for_attributes(path)};
    BY_HANDLE_FILE_INFORMATION info;
    return target && GetFileInformationByHandle(target.value, &info) &&
           !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::expected<void, std::string> create_directories(const std::filesystem::path& path) {
    if (path.empty() || has_nul(path)) return fail(os_error_text(ERROR_INVALID_NAME));
    if (is_directory_at(path)) return {};
    return create_one_by_one(path);
}

std::expected<std::uint64_t, std::string> file_size(const std::filesystem::path& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return fail(last_os_error_text());
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::expected<void, std::string> rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return fail(last_os_error_text());
    return {};
}

std::expected<void, std::string> delete_file(const std::filesystem::path& path) {
    if (!DeleteFileW(path.c_str())) return fail(last_os_error_text());
    return {};
}

void remove_file(const std::filesystem::path& path) noexcept {
    // A file that others still hold open would keep its name until the last
    // of them closes it, and a waiter for its lock would take it for the file
    // at the path. Renamed first, it frees the name at once and goes when the
    // last handle does.
    thread_local std::uint64_t counter = 0;
    std::wstring doomed = path.native() + L".deleted-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                          std::to_wstring(GetCurrentThreadId()) + L"-" + std::to_wstring(++counter);
    if (MoveFileExW(path.c_str(), doomed.c_str(), 0)) {
        if (!DeleteFileW(doomed.c_str())) MoveFileExW(doomed.c_str(), path.c_str(), 0);
        return;
    }
    DeleteFileW(path.c_str());
}

std::string path_text(const std::filesystem::path& path) { return win32::from_wide(path.native()); }

std::filesystem::path path_from_text(std::string_view text) { return std::filesystem::path(win32::to_wide(text)); }

namespace {

// Whether the open file `handle` is still the one at `path`; a link there,
// even to it, is not.
bool still_at(HANDLE handle, const std::filesystem::path& path) {
    Handle named{CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
    BY_HANDLE_FILE_INFORMATION held, now;
    if (!named || !GetFileInformationByHandle(handle, &held) || !GetFileInformationByHandle(named.value, &now))
        return false;
    return held.dwVolumeSerialNumber == now.dwVolumeSerialNumber && held.nFileIndexHigh == now.nFileIndexHigh &&
           held.nFileIndexLow == now.nFileIndexLow;
}

HANDLE open_for_writing(const std::filesystem::path& path, DWORD disposition) {
    // Sharing delete lets the holder rename the file over the finished one,
    // and lets it go while others still wait on it. A reparse point (a link
    // or a junction) is opened itself, never what it leads to.
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// A file of the folder's own: a plain file, no reparse point, with no other
// name that a hard link elsewhere shares.
bool is_own_regular_file(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info;
    return GetFileInformationByHandle(handle, &info) &&
           !(info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) &&
           info.nNumberOfLinks == 1;
}

// Removes whatever stands at `path` in place of a file of our own: the name
// goes (a link to a directory is removed as a directory), never what it
// leads to.
std::expected<void, std::string> remove_stranger(const std::filesystem::path& path) {
    if (DeleteFileW(path.c_str())) return {};
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return {};
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) && RemoveDirectoryW(path.c_str()))
        return {};
    return fail(os_error_text(static_cast<int>(error)));
}

// How long an open waits before it tries again when the name changed hands
// between two of its steps.
constexpr auto race_retry_interval = std::chrono::milliseconds(10);

// How often a waiter tries the lock again. A holder keeps the lock for a
// whole transfer, so noticing its release a little late costs nothing.
constexpr auto lock_retry_interval = std::chrono::milliseconds(50);

// Takes the lock on the whole file: true once it is ours, false when
// `give_up` passed or `stop` came first.
std::expected<bool, std::string> lock_until(HANDLE handle, std::chrono::steady_clock::time_point give_up,
                                            const std::stop_token& stop) {
    for (;;) {
        OVERLAPPED whole_file = {};
        if (LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                       &whole_file))
            return true;
        if (GetLastError() != ERROR_LOCK_VIOLATION) return fail(last_os_error_text());
        if (stop.stop_requested()) return false;
        auto now = std::chrono::steady_clock::now();
        if (now >= give_up) return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(lock_retry_interval, give_up - now));
    }
}

}  // namespace

std::expected<std::optional<LockedFile>, std::string> LockedFile::open(const std::filesystem::path& path,
                                                                       std::chrono::steady_clock::time_point give_up,
                                                                       std::stop_token stop) {
    if (path.empty() || has_nul(path)) return fail(os_error_text(ERROR_INVALID_NAME));
    auto patience_ends = std::chrono::steady_clock::now() + delete_pending_patience;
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
        HANDLE handle = open_for_writing(path, CREATE_NEW);
        if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) {
            created = false;
            handle = open_for_writing(path, OPEN_EXISTING);
            if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND) continue;
        }
        if (handle == INVALID_HANDLE_VALUE) {
            DWORD error = GetLastError();
            // A file deleted by a holder that has not closed it yet.
            if (error == ERROR_ACCESS_DENIED && std::chrono::steady_clock::now() < patience_ends) continue;
            return fail(os_error_text(static_cast<int>(error)));
        }
        if (!created && !is_own_regular_file(handle)) {
            CloseHandle(handle);
            TRY(remove_stranger(path));
            continue;
        }
        auto locked = lock_until(handle, give_up, stop);
        if (!locked || !*locked) CloseHandle(handle);
        if (!locked) return fail(locked.error());
        if (!*locked) return std::nullopt;
        // The holder we waited for may have deleted or renamed the file: then
        // our lock guards nothing and the wait starts over.
        if (still_at(handle, path)) return LockedFile(reinterpret_cast<std::intptr_t>(handle), created);
        CloseHandle(handle);
        patience_ends = std::chrono::steady_clock::now() + delete_pending_patience;
    }
}

LockedFile::LockedFile(LockedFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)),
      created_(other.created_),
      written_(other.written_),
      handed_to_device_(other.handed_to_device_) {}

LockedFile& LockedFile::operator=(LockedFile&& other) noexcept {
    if (this != &other) {
        if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
        handle_ = std::exchange(other.handle_, -1);
        created_ = other.created_;
        written_ = other.written_;
        handed_to_device_ = other.handed_to_device_;
    }
    return *this;
}

// Closing the handle releases the lock with it.
LockedFile::~LockedFile() {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::expected<std::size_t, std::string> LockedFile::read(std::span<char> buffer) {
    DWORD piece = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
    DWORD got = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buffer.data(), piece, &got, nullptr))
        return fail(last_os_error_text());
    written_ += got;
    handed_to_device_ = written_;
    return got;
}

std::expected<void, std::string> LockedFile::truncate() {
    HANDLE handle = reinterpret_cast<HANDLE>(handle_);
    LARGE_INTEGER start = {};
    if (!SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) || !SetEndOfFile(handle))
        return fail(last_os_error_text());
    written_ = handed_to_device_ = 0;
    return {};
}

std::expected<void, std::string> LockedFile::write(std::span<const char> bytes) {
    HANDLE handle = reinterpret_cast<HANDLE>(handle_);
    while (!bytes.empty()) {
        DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(handle, bytes.data(), piece, &written, nullptr)) return fail(last_os_error_text());
        bytes = bytes.subspan(written);
        written_ += written;
    }
    // The system's lazy writer already sends written data on its way in the
    // background; there is no hint to give.
    handed_to_device_ = written_;
    return {};
}

std::expected<void, std::string> LockedFile::sync() {
    if (!FlushFileBuffers(reinterpret_cast<HANDLE>(handle_))) return fail(last_os_error_text());
    return {};
}

}  // namespace platform
