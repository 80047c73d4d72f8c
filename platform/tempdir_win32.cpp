/*
 * Creates private directories and writes and reads whole files with the Win32 API. Directory
 * creation first builds a security descriptor from the current user's SID and hands it to
 * CreateDirectoryW, so the access list is in place from the moment the directory exists. Handles
 * and the descriptor are released by destructors, which covers the early error returns.
 */
#include "platform/tempdir.h"

#include <windows.h>
#include <sddl.h>

#include <memory>

#include "platform/error.h"
#include "platform/expected.h"

namespace platform {

namespace {

struct Handle {
    HANDLE value = INVALID_HANDLE_VALUE;
    ~Handle() {
        // Both values mean no handle: CreateFileW reports failure with INVALID_HANDLE_VALUE, other
        // calls use null.
        if (value != INVALID_HANDLE_VALUE && value != nullptr) CloseHandle(value);
    }
    // CloseHandle can report a late write error.
    bool close() {
        BOOL closed = CloseHandle(value);
        // Reset whatever the outcome, so the destructor does not close the same handle again.
        value = INVALID_HANDLE_VALUE;
        return closed;
    }
};

// A protected access list that gives the current user full control and no one
// else anything; what is made inside the directory inherits it.
struct PrivateSecurity {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ~PrivateSecurity() {
        if (descriptor) LocalFree(descriptor);
    }

    bool build() {
        Handle token{};
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token.value)) return false;
        DWORD size = 0;
        // This call is expected to fail; it is made for the size it stores, since a SID varies in
        // length.
        GetTokenInformation(token.value, TokenUser, nullptr, 0, &size);
        if (size == 0) return false;
        auto buffer = std::make_unique<unsigned char[]>(size);
        if (!GetTokenInformation(token.value, TokenUser, buffer.get(), size, &size)) return false;
        LPWSTR sid = nullptr;
        // User.Sid points into the same buffer, which therefore has to live until the conversion
        // is done.
        if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &sid)) return false;
        // P keeps the parent's entries from being inherited, OICI passes this entry on to files
        // and subdirectories, and FA is full file access.
        std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")";
        LocalFree(sid);
        // The descriptor is allocated by the system and belongs to this object, whose destructor
        // frees it with LocalFree.
        return ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                                    nullptr);
    }
};

}  // namespace

std::expected<NewDirectory, std::string> create_private_directory(const std::filesystem::path& path) {
    PrivateSecurity security;
    if (!security.build()) return fail(last_os_error_text());
    SECURITY_ATTRIBUTES attributes{sizeof attributes, security.descriptor, FALSE};
    if (CreateDirectoryW(path.c_str(), &attributes)) return NewDirectory::created;
    // Read at once, before another call can overwrite the thread's last error.
    DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS) return NewDirectory::name_taken;
    return fail(os_error_text(static_cast<int>(error)));
}

std::expected<void, std::string> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    // Made inside a private directory, the file takes its access list.
    Handle file{CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (file.value == INVALID_HANDLE_VALUE) return fail(last_os_error_text());
    while (!bytes.empty()) {
        // WriteFile counts in a DWORD, so the size is capped before the cast: 5 GiB goes out in
        // pieces of at most 1 GiB instead of being cut to its low 32 bits.
        DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(file.value, bytes.data(), piece, &written, nullptr)) return fail(last_os_error_text());
        bytes = bytes.subspan(written);
    }
    if (!file.close()) return fail(last_os_error_text());
    return {};
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
    Handle file{CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (file.value == INVALID_HANDLE_VALUE) return fail(last_os_error_text());
    std::string content;
    LARGE_INTEGER size;
    if (GetFileSizeEx(file.value, &size) && size.QuadPart > 0) content.reserve(static_cast<std::size_t>(size.QuadPart));
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.value, buffer, sizeof buffer, &got, nullptr)) return fail(last_os_error_text());
        // At the end of a file ReadFile succeeds with zero bytes, which ends the loop.
        if (got == 0) return content;
        content.append(buffer, got);
    }
}

}  // namespace platform
