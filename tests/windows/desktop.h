// What the Windows desktop tests share: the tool programs beside the test
// executable, waiting for a condition, and Wine's own ways in.
#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace desktop {

inline std::filesystem::path tool_path(const wchar_t* name) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    return std::filesystem::path(self).parent_path() / L"windows" / L"tools" / name;
}

// Polls `done` until it holds or `limit` has passed; says whether it held.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Keys down (true) or up (false), in this order, as one piece of input.
inline void send_keys(std::initializer_list<std::pair<WORD, bool>> keys) {
    std::vector<INPUT> inputs;
    for (auto [key, down] : keys) {
        INPUT input{};
        input.type = INPUT_KEYBOARD;
        input.ki.wVk = key;
        input.ki.wScan = static_cast<WORD>(MapVirtualKeyW(key, MAPVK_VK_TO_VSC));
        input.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
        inputs.push_back(input);
    }
    SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

inline bool under_wine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// A program started with its standard output on a pipe; ended when dropped.
class Tool {
public:
    explicit Tool(const std::wstring& command_line) {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE write = nullptr;
        if (!CreatePipe(&output_, &write, &inherit, 0)) return;
        SetHandleInformation(output_, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = write;
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        std::wstring line = command_line;
        PROCESS_INFORMATION started{};
        // Never a console window of its own, also once a test has let go of
        // this process's console: one would come up over the tool's window and
        // take the foreground the tests give it.
        if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                           &started)) {
            process_ = started.hProcess;
            id_ = started.dwProcessId;
            CloseHandle(started.hThread);
        }
        CloseHandle(write);
    }
    ~Tool() {
        if (process_) {
            if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) TerminateProcess(process_, 1);
            WaitForSingleObject(process_, 10000);
            CloseHandle(process_);
        }
        if (output_) CloseHandle(output_);
    }
    Tool(const Tool&) = delete;
    Tool& operator=(const Tool&) = delete;

    bool started() const { return process_ != nullptr; }
    DWORD id() const { return id_; }

    // The next line of its output, without the line break; nothing at its end.
    std::optional<std::string> line() {
        std::string text;
        char c;
        DWORD got = 0;
        while (ReadFile(output_, &c, 1, &got, nullptr) && got == 1) {
            if (c == '\n') return text;
            if (c != '\r') text += c;
        }
        if (text.empty()) return std::nullopt;
        return text;
    }

    // The exit code once it has ended within `limit`.
    std::optional<DWORD> wait(DWORD limit_ms = 10000) {
        if (!process_ || WaitForSingleObject(process_, limit_ms) != WAIT_OBJECT_0) return std::nullopt;
        DWORD code = 0;
        GetExitCodeProcess(process_, &code);
        return code;
    }

private:
    HANDLE process_ = nullptr;
    HANDLE output_ = nullptr;
    DWORD id_ = 0;
};

// Under Wine a Windows program can start a Unix one, named by its path on
// drive Z:; gives its exit code.
inline std::optional<DWORD> run_unix(std::wstring program, const std::wstring& arguments) {
    for (auto& c : program)
        if (c == L'/') c = L'\\';
    Tool tool(L"Z:" + program + L" " + arguments);
    if (!tool.started()) return std::nullopt;
    while (tool.line()) {}
    return tool.wait(30000);
}

}  // namespace desktop
