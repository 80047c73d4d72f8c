// A stand-in for whisper-cli.exe that does on demand what the real engine does
// only by accident: exit with a chosen code, run too long, write no transcript
// or a transcript of any bytes. It takes the real engine's command line; its
// "model" (the file after -m) holds its instructions, one a line, carried out
// in order:
//
//   record PATH        write what it was started with to PATH (below)
//   sleep MS           sleep MS milliseconds
//   transcript HEX     write these bytes to the -of path plus ".txt"
//   digest             write "<size> <FNV-1a 32 in hex>" of the recording (the
//                      -f file) as the transcript, to show it arrived intact
//   spawn PATH         start a copy of itself that sleeps a minute, and
//                      write that child's pid to PATH (a launcher's engine)
//   echo               copy standard input to standard output until the
//                      input ends (a child that serves over pipes)
//   exit N             exit with code N
//
// With no exit it exits 0. A record holds one line per fact, in UTF-8:
// "pid N", "program PATH" (its own path), "arg TEXT" for each argument after
// the program as the C runtime split the command line (a backslash, line feed
// or carriage return in it written as \\, \n, \r), "stdout KIND" and
// "stderr KIND" (char for a character device such as NUL, disk, pipe,
// unknown), "console-window none|shown" (whether it has a console window),
// "cwd PATH".
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring& text) {
    if (text.empty()) return {};
    int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                     nullptr);
    std::string out(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length, nullptr, nullptr);
    return out;
}

std::wstring argument_after(const std::vector<std::wstring>& args, const std::wstring& flag) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == flag) return args[i + 1];
    return {};
}

// One argument on one line of the record, whatever it holds.
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out;
}

const char* kind_of(DWORD which) {
    HANDLE handle = GetStdHandle(which);
    if (!handle || handle == INVALID_HANDLE_VALUE) return "none";
    switch (GetFileType(handle)) {
    case FILE_TYPE_CHAR: return "char";
    case FILE_TYPE_DISK: return "disk";
    case FILE_TYPE_PIPE: return "pipe";
    default: return "unknown";
    }
}

void record(const std::wstring& path, const std::vector<std::wstring>& args) {
    std::ofstream out(std::filesystem::path(path), std::ios::binary);
    out << "pid " << GetCurrentProcessId() << '\n';
    wchar_t own[MAX_PATH * 4];
    DWORD length = GetModuleFileNameW(nullptr, own, MAX_PATH * 4);
    out << "program " << utf8(std::wstring(own, length)) << '\n';
    for (const auto& arg : args) out << "arg " << escaped(utf8(arg)) << '\n';
    out << "stdout " << kind_of(STD_OUTPUT_HANDLE) << '\n';
    out << "stderr " << kind_of(STD_ERROR_HANDLE) << '\n';
    out << "console-window " << (GetConsoleWindow() ? "shown" : "none") << '\n';
    wchar_t cwd[MAX_PATH * 4];
    length = GetCurrentDirectoryW(MAX_PATH * 4, cwd);
    out << "cwd " << utf8(std::wstring(cwd, length)) << '\n';
}

std::string digest_of(const std::wstring& path) {
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    std::uint32_t hash = 0x811c9dc5;
    std::uint64_t size = 0;
    char buffer[1 << 16];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        for (std::streamsize i = 0; i < in.gcount(); ++i)
            hash = (hash ^ static_cast<unsigned char>(buffer[i])) * 0x01000193u;
        size += static_cast<std::uint64_t>(in.gcount());
    }
    char text[64];
    std::snprintf(text, sizeof text, "%llu %08x", static_cast<unsigned long long>(size), hash);
    return text;
}

std::wstring wide(const std::string& text) {
    int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length);
    return out;
}

// Starts this program again as a child that only sleeps; its pid, or 0.
DWORD spawn_sleeper() {
    wchar_t own[MAX_PATH * 4];
    DWORD length = GetModuleFileNameW(nullptr, own, MAX_PATH * 4);
    std::wstring line = L"\"" + std::wstring(own, length) + L"\" --sleeper";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    if (!CreateProcessW(own, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) return 0;
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return info.dwProcessId;
}

std::string from_hex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::vector<std::wstring> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == L"--sleeper") {
        Sleep(60000);
        return 0;
    }
    std::ifstream instructions(std::filesystem::path(argument_after(args, L"-m")));
    std::string line;
    while (std::getline(instructions, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream words(line);
        std::string verb, value;
        words >> verb;
        std::getline(words >> std::ws, value);
        if (verb == "record") {
            record(wide(value), args);
        } else if (verb == "spawn") {
            std::ofstream(std::filesystem::path(wide(value)), std::ios::binary) << spawn_sleeper() << '\n';
        } else if (verb == "sleep") {
            Sleep(static_cast<DWORD>(std::stoul(value)));
        } else if (verb == "transcript") {
            std::ofstream(std::filesystem::path(argument_after(args, L"-of") + L".txt"), std::ios::binary) << from_hex(value);
        } else if (verb == "digest") {
            std::ofstream(std::filesystem::path(argument_after(args, L"-of") + L".txt"), std::ios::binary)
                << digest_of(argument_after(args, L"-f"));
        } else if (verb == "echo") {
            char buffer[4096];
            DWORD got = 0, put = 0;
            while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0)
                if (!WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), buffer, got, &put, nullptr) || put != got) return 3;
        } else if (verb == "exit") {
            return static_cast<int>(std::stoll(value));
        } else if (!verb.empty()) {
            std::fprintf(stderr, "stand_in_engine: unknown instruction %s\n", verb.c_str());
            return 100;
        }
    }
    return 0;
}
