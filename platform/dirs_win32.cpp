#include "platform/dirs.h"

#include <windows.h>
#include <shlobj.h>

#include <string>

#include "platform/error.h"
#include "platform/expected.h"

namespace platform {

namespace {

std::expected<std::filesystem::path, std::string> known_folder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    HRESULT result = SHGetKnownFolderPath(id, 0, nullptr, &path);
    std::expected<std::filesystem::path, std::string> folder = fail("unknown path");
    if (SUCCEEDED(result) && path && *path) folder = std::filesystem::path(std::wstring(path));
    CoTaskMemFree(path);
    return folder;
}

using GetTempPath2WFunction = DWORD(WINAPI*)(DWORD, LPWSTR);

// GetTempPath2W gives processes running as SYSTEM a folder of their own; older
// systems (and Wine 8) lack it, so it is looked up rather than linked.
GetTempPath2WFunction get_temp_path2() {
    static const GetTempPath2WFunction function = [] {
        HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
        FARPROC found = kernel ? GetProcAddress(kernel, "GetTempPath2W") : nullptr;
        return reinterpret_cast<GetTempPath2WFunction>(reinterpret_cast<void*>(found));
    }();
    return function;
}

}  // namespace

std::expected<std::filesystem::path, std::string> user_data_dir() { return known_folder(FOLDERID_RoamingAppData); }

std::expected<std::filesystem::path, std::string> home_dir() { return known_folder(FOLDERID_Profile); }

std::filesystem::path temp_dir() {
    auto query = get_temp_path2();
    std::wstring buffer(MAX_PATH + 1, L'\0');
    DWORD length = query ? query(static_cast<DWORD>(buffer.size()), buffer.data())
                         : GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (length > buffer.size()) {
        buffer.resize(length);
        length = query ? query(static_cast<DWORD>(buffer.size()), buffer.data())
                       : GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
    }
    if (length == 0 || length > buffer.size()) return L"C:\\Windows\\Temp";
    buffer.resize(length);
    // The system ends the folder with a separator; paths made from it and
    // the messages that show it read better without, unless it is a root.
    while (buffer.size() > 3 && (buffer.back() == L'\\' || buffer.back() == L'/')) buffer.pop_back();
    return buffer;
}

std::expected<std::filesystem::path, std::string> executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return fail(last_os_error_text());
        // A result that fills the buffer may have been cut short.
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(buffer);
        }
        if (buffer.size() >= 32768) return fail(os_error_text(ERROR_INSUFFICIENT_BUFFER));
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace platform
