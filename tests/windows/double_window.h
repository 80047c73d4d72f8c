// quenwix.exe on the WebView2 double (tests/windows/webview2_double), and the
// page's side of the channel: the web messages the bridge posts, one piece at a
// time, each after the answer to the one before. Shared by the Wine tests and
// the Wine benchmark.
#pragma once

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "windows_fixture.h"

namespace double_window {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using windows_fixture::TempTree;

constexpr std::size_t piece_size = 1 << 20;
inline const std::string app_page = "http://localhost:1420/";

inline std::string base64(std::string_view bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t at = 0; at < bytes.size(); at += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - at);
        std::uint32_t group = 0;
        for (std::size_t i = 0; i < 3; ++i)
            group = group << 8 | (i < n ? static_cast<unsigned char>(bytes[at + i]) : 0u);
        for (std::size_t i = 0; i < 4; ++i) out += i <= n ? alphabet[group >> (18 - 6 * i) & 63] : '=';
    }
    return out;
}

struct Frame {
    std::string kind;
    std::string body;
};

struct Pipe {
    HANDLE handle = INVALID_HANDLE_VALUE;
    ~Pipe() {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
};

// quenwix.exe with the double beside it, in a folder of its own, and the
// double's end of the control channel.
class DoubleRun {
public:
    // The build's quenwix.exe, or with `package`, the whole of an unpacked
    // package: its program and everything beside it, but the double in place
    // of the WebView2 loader. `runtime_version`: the WebView2 runtime the
    // double stands for.
    explicit DoubleRun(const TempTree& tree, const fs::path& package = {},
                       const std::wstring& runtime_version = L"120.0.2210.91") {
        const fs::path build = windows_fixture::program_dir().parent_path();
        const fs::path folder = tree.directory(L"app");
        if (package.empty()) fs::copy_file(build / L"quenwix.exe", folder / L"quenwix.exe");
        else
            // Entry by entry: this libstdc++ refuses to copy a folder into one that exists.
            for (const auto& entry : fs::directory_iterator(package))
                fs::copy(entry.path(), folder / entry.path().filename(), fs::copy_options::recursive);
        fs::copy_file(windows_fixture::program_dir() / L"windows" / L"webview2-double" / L"WebView2Loader.dll",
                      folder / L"WebView2Loader.dll", fs::copy_options::overwrite_existing);
        folder_ = folder;
        name_ = L"quenwix-double-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++runs_);
        const std::wstring base = L"\\\\.\\pipe\\" + name_;
        to_view_.handle = CreateNamedPipeW((base + L".to-view").c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT,
                                           1, 1 << 20, 1 << 20, 0, nullptr);
        from_view_.handle = CreateNamedPipeW((base + L".from-view").c_str(), PIPE_ACCESS_INBOUND,
                                             PIPE_TYPE_BYTE | PIPE_WAIT, 1, 1 << 20, 1 << 20, 0, nullptr);
        if (to_view_.handle == INVALID_HANDLE_VALUE || from_view_.handle == INVALID_HANDLE_VALUE) return;

        windows_fixture::ScopedEnv env;
        env.set(L"QUENWIX_WEBVIEW2_DOUBLE", name_);
        env.set(L"QUENWIX_WEBVIEW2_DOUBLE_VERSION", runtime_version);
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        stderr_path_ = tree / L"stderr.txt";
        HANDLE errors = CreateFileW(stderr_path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0,
                                    nullptr);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdError = errors;
        std::wstring line = L"\"" + (folder / L"quenwix.exe").native() + L"\"";
        PROCESS_INFORMATION started{};
        if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, folder.c_str(), &startup, &started)) {
            process_ = started.hProcess;
            CloseHandle(started.hThread);
        }
        CloseHandle(errors);
        reader_ = std::thread([this] { read_frames(); });
    }

    ~DoubleRun() {
        if (process_) {
            if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) TerminateProcess(process_, 1);
            WaitForSingleObject(process_, 10000);
            CloseHandle(process_);
        }
        unblock();
        if (reader_.joinable()) reader_.join();
    }

    bool started() const { return process_ != nullptr; }
    const fs::path& folder() const { return folder_; }

    void send(const std::string& kind, const std::string& body) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 30s, [this] { return connected_; });
        const std::string frame = kind + " " + std::to_string(body.size()) + "\n" + body;
        DWORD written = 0;
        for (std::size_t at = 0; at < frame.size(); at += written)
            if (!WriteFile(to_view_.handle, frame.data() + at, static_cast<DWORD>(frame.size() - at), &written, nullptr))
                return;
    }

    // Takes the first frame that `wanted` accepts, waiting up to `limit`.
    std::optional<Frame> take(const std::function<bool(const Frame&)>& wanted, std::chrono::milliseconds limit = 60s) {
        std::unique_lock lock(mutex_);
        std::optional<Frame> found;
        changed_.wait_for(lock, limit, [&] {
            for (auto it = frames_.begin(); it != frames_.end(); ++it) {
                if (!wanted(*it)) continue;
                found = std::move(*it);
                frames_.erase(it);
                return true;
            }
            return ended_;
        });
        return found;
    }
    std::optional<Frame> take(const std::string& kind, std::chrono::milliseconds limit = 60s) {
        return take([&](const Frame& frame) { return frame.kind == kind; }, limit);
    }

    // The frames of these kinds seen so far, in order, as "<kind> <body>".
    std::vector<std::string> sequence(const std::vector<std::string>& kinds) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> lines;
        for (const auto& frame : all_)
            if (std::find(kinds.begin(), kinds.end(), frame.kind) != kinds.end())
                lines.push_back(frame.body.empty() ? frame.kind : frame.kind + " " + frame.body);
        return lines;
    }

    // Every frame of `kind` seen so far (kept for the others).
    std::vector<std::string> seen(const std::string& kind) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> bodies;
        for (const auto& frame : all_)
            if (frame.kind == kind) bodies.push_back(frame.body);
        return bodies;
    }

    // Closes the window as the user would, and gives the process's exit code.
    std::optional<DWORD> close() {
        send("close", "");
        if (WaitForSingleObject(process_, 30000) != WAIT_OBJECT_0) return std::nullopt;
        DWORD code = 0;
        GetExitCodeProcess(process_, &code);
        return code;
    }

    // Ends quenwix.exe at once, as a crash or the task manager would.
    bool kill() {
        return TerminateProcess(process_, 1) && WaitForSingleObject(process_, 30000) == WAIT_OBJECT_0;
    }

    // The exit code of a program that ends by itself within `limit`.
    std::optional<DWORD> wait_for_exit(std::chrono::milliseconds limit) {
        if (WaitForSingleObject(process_, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) return std::nullopt;
        DWORD code = 0;
        GetExitCodeProcess(process_, &code);
        return code;
    }

    std::string errors() const { return windows_fixture::read_all(stderr_path_); }

private:
    void read_frames() {
        const bool in = ConnectNamedPipe(to_view_.handle, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
        const bool out = ConnectNamedPipe(from_view_.handle, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
        {
            std::lock_guard lock(mutex_);
            connected_ = in && out;
        }
        changed_.notify_all();
        while (connected_) {
            std::string head;
            char c;
            DWORD got = 0;
            while (ReadFile(from_view_.handle, &c, 1, &got, nullptr) && got == 1 && c != '\n') head += c;
            if (head.empty()) break;
            Frame frame;
            frame.kind = head.substr(0, head.find(' '));
            frame.body.resize(std::stoull(head.substr(head.find(' ') + 1)));
            for (std::size_t at = 0; at < frame.body.size(); at += got)
                if (!ReadFile(from_view_.handle, frame.body.data() + at, static_cast<DWORD>(frame.body.size() - at),
                              &got, nullptr) ||
                    got == 0)
                    break;
            std::lock_guard lock(mutex_);
            all_.push_back(frame);
            frames_.push_back(std::move(frame));
            changed_.notify_all();
        }
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    // A program that never reached the double leaves the reader waiting for
    // it: the test connects in its place.
    void unblock() {
        {
            std::lock_guard lock(mutex_);
            if (connected_ || ended_) return;
        }
        const std::wstring base = L"\\\\.\\pipe\\" + name_;
        HANDLE a = CreateFileW((base + L".to-view").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        HANDLE b = CreateFileW((base + L".from-view").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (a != INVALID_HANDLE_VALUE) CloseHandle(a);
        if (b != INVALID_HANDLE_VALUE) CloseHandle(b);
    }

    static inline int runs_ = 0;
    std::wstring name_;
    Pipe to_view_, from_view_;
    HANDLE process_ = nullptr;
    fs::path folder_;
    fs::path stderr_path_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Frame> frames_;
    std::vector<Frame> all_;
    bool connected_ = false;
    bool ended_ = false;
};

struct Answer {
    bool ok = false;
    json value;         // the reply's value, or the acknowledgement
    std::string error;  // the message of a failed call
    bool acknowledged = false;
};

// The page's side: the pieces the bootstrap posts, one at a time, each after
// the answer to the one before.
class Page {
public:
    // `origin`: the address of the page's documents, the development
    // server's unless the page is built into the program.
    explicit Page(DoubleRun& run, std::string origin = app_page) : run_(run), origin_(std::move(origin)) {}

    // Posts one message and waits for the back end's answer to its call, up
    // to `late` after the handlers returned (a command on a worker thread
    // answers later); nothing when no answer came.
    std::optional<Answer> post(const json& message, const std::string& source = {},
                               std::chrono::milliseconds late = 60s) {
        const std::string id = std::to_string(++messages_);
        const std::uint64_t call = message.value("call", std::uint64_t{0});
        // The data member written by hand: base64 needs no escaping, and the
        // page's own serialisation is not what is measured.
        json header = message;
        const std::string data = header.value("data", "");
        header.erase("data");
        std::string text = header.dump();
        text.pop_back();
        text += ",\"data\":\"" + data + "\"}";
        run_.send("message", id + "\n" + (source.empty() ? origin_ : source) + "\n" + text);
        std::optional<Frame> posted;
        auto handled = run_.take([&](const Frame& frame) {
            return frame.kind == "handled" && frame.body.starts_with(id + " ");
        });
        std::istringstream words(handled ? handled->body : std::string());
        std::string handled_id, read;
        long long micros = 0;
        words >> handled_id >> read >> micros;
        last_read_ = read == "read";
        handler_time_ += std::chrono::microseconds(micros);
        // Replies to calls that run on a worker thread may come later.
        posted = run_.take(
            [&](const Frame& frame) {
                if (frame.kind != "posted") return false;
                json answer = json::parse(frame.body, nullptr, false);
                return answer.is_object() && answer.value("call", std::uint64_t{0}) == call;
            },
            handled ? late : 0ms);
        if (!posted) return std::nullopt;
        return parse(json::parse(posted->body));
    }

    // A whole call, as invoke() sends it: JSON members, then members as bytes.
    Answer invoke(const std::string& command, const json& args,
                  const std::vector<std::pair<std::string, std::string>>& binary = {}) {
        const std::string text = args.dump();
        std::string body = text;
        json layout = json::array();
        for (const auto& [key, bytes] : binary) {
            body += bytes;
            layout.push_back({key, bytes.size()});
        }
        const std::uint64_t call = ++calls_;
        const std::size_t count = std::max<std::size_t>(1, (body.size() + piece_size - 1) / piece_size);
        for (std::size_t i = 0; i < count; ++i) {
            json message = piece(command, call, i, count, std::string_view(body).substr(i * piece_size, piece_size));
            if (i == 0) {
                message["size"] = body.size();
                message["kind"] = "json";
                message["json"] = text.size();
                message["bin"] = layout;
            }
            auto answer = post(message);
            if (!answer) return Answer{false, nullptr, "no answer to piece " + std::to_string(i)};
            if (i + 1 < count && answer->acknowledged) continue;
            return *answer;
        }
        return {};
    }

    json piece(const std::string& command, std::uint64_t call, std::size_t index, std::size_t count,
               std::string_view bytes) const {
        return {{"quenwix", 1}, {"type", "piece"}, {"command", command}, {"call", call},
                {"piece", index}, {"pieces", count}, {"data", base64(bytes)}};
    }

    std::uint64_t new_call() { return ++calls_; }
    // Time spent in the back end's message handlers since the last call of this.
    std::chrono::microseconds take_handler_time() { return std::exchange(handler_time_, {}); }
    bool last_read() const { return last_read_; }

private:
    static Answer parse(const json& message) {
        Answer answer;
        if (message.value("type", "") == "ack") {
            answer.ok = true;
            answer.acknowledged = true;
            answer.value = message;
            return answer;
        }
        answer.ok = message.value("ok", false);
        if (answer.ok) answer.value = message.value("value", json());
        else answer.error = message.value("error", "");
        return answer;
    }

    DoubleRun& run_;
    std::string origin_;
    // Above 2^31, where the double hands numbers on as 3000000001.0: every
    // call shows that the back end reads a number in whatever form it comes.
    std::uint64_t calls_ = 3'000'000'000;
    int messages_ = 0;
    bool last_read_ = false;
    std::chrono::microseconds handler_time_{0};
};

}  // namespace double_window
