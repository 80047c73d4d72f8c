// What the Windows tests share: environment variables set for one test, a
// private directory tree that goes with the test, and the helper programs;
// the helpers every system's tests use come from tests/common.
#pragma once

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "../common/test_support.h"

namespace windows_fixture {

namespace fs = std::filesystem;

// The process environment, for ScopedEnv.
struct Win32Env {
    using String = std::wstring;
    static std::optional<std::wstring> get(const std::wstring& name) {
        std::wstring value(32768, L'\0');
        SetLastError(ERROR_SUCCESS);
        DWORD length = GetEnvironmentVariableW(name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        value.resize(length);
        return value;
    }
    static void put(const std::wstring& name, const std::wstring* value) {
        SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
    }
};

using ScopedEnv = test_support::BasicScopedEnv<Win32Env>;
using test_support::body_byte;
using test_support::describe;
using test_support::hex;
using test_support::holds_body;
using test_support::read_all;
using test_support::recording;
using test_support::unescaped;

// The folder this test program lives in; the helper programs are built into
// "windows\tools" below it.
inline fs::path program_dir() {
    wchar_t path[4096];
    DWORD length = GetModuleFileNameW(nullptr, path, 4096);
    return fs::path(std::wstring(path, length)).parent_path();
}

inline fs::path tool(const std::wstring& name) { return program_dir() / L"windows" / L"tools" / name; }

// A fresh directory under the system's temporary folder, removed with all it
// holds when the test ends.
class TempTree {
public:
    TempTree() {
        wchar_t base[MAX_PATH + 1];
        GetTempPathW(MAX_PATH + 1, base);
        std::mt19937_64 random{std::random_device{}()};
        for (int attempt = 0; attempt < 100; ++attempt) {
            fs::path candidate = fs::path(base) / (L"quenwix-test-" + std::to_wstring(random() % 1000000000));
            if (CreateDirectoryW(candidate.c_str(), nullptr)) {
                root_ = candidate;
                return;
            }
        }
        throw std::runtime_error("no temporary directory for the test");
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;
    ~TempTree() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    const fs::path& root() const { return root_; }
    fs::path operator/(const fs::path& relative) const { return root_ / relative; }

    // Writes `content` at `relative`, making the folders on the way.
    fs::path file(const fs::path& relative, const std::string& content = "x") const {
        fs::path path = root_ / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    fs::path directory(const fs::path& relative) const {
        fs::path path = root_ / relative;
        fs::create_directories(path);
        return path;
    }

private:
    fs::path root_;
};

inline std::string utf8(const fs::path& path) {
    const std::wstring& text = path.native();
    if (text.empty()) return {};
    int length =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length, nullptr, nullptr);
    return out;
}

// GoogleTest's own matcher knows only a small regex dialect on Windows.
inline bool matches(const std::string& text, const std::string& pattern) {
    return std::regex_match(text, std::regex(pattern));
}

}  // namespace windows_fixture
