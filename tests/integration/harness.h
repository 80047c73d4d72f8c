// What a test of the real window needs around the application: its own X
// server (and window manager), a page server on the development address, and
// the application itself, with its standard error kept for the test to read.
// Free of GoogleTest so that the benchmarks can drive the same set-up.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace harness {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Long enough for a cold WebKit start on a busy two-core machine.
constexpr auto default_timeout = std::chrono::seconds(30);

// The address the application's window loads its page from.
constexpr int dev_port = 1420;

std::filesystem::path build_dir();
std::filesystem::path source_dir();
std::filesystem::path app_binary();
// The application with the web view's fake microphone (tests/test_app).
std::filesystem::path test_app_binary();
std::filesystem::path pages_dir();

// Moves this process, and all it starts from now on, into a network of its own
// with only a loopback interface, when the system allows it (root). The port
// of the development address is then free even while a development server or
// another test run holds it outside, and nothing under test reaches further
// than 127.0.0.1. Call before starting any thread; later calls do nothing.
void isolate_network();

// Polls `condition` until it holds or `timeout` passes.
template <class F>
bool wait_until(F&& condition, std::chrono::milliseconds timeout = default_timeout,
                std::chrono::milliseconds interval = 20ms) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
        if (condition()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(interval);
    }
}

std::string read_text_file(const std::filesystem::path& path);
// "PATH=..." as the tests were given it.
std::string path_variable();

// A directory of its own in the temporary folder (or in `parent`), removed with
// everything in it.
class TempDir {
public:
    explicit TempDir(const std::filesystem::path& parent = std::filesystem::temp_directory_path());
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A child process leading its own process group, so that stopping it also
// stops whatever it started (WebKit's web and network processes).
class Child {
public:
    struct Options {
        std::vector<std::string> argv;              // argv[0] searched in PATH
        std::vector<std::string> env;               // "NAME=value"; the whole environment
        std::filesystem::path stdout_path;          // empty: /dev/null
        std::filesystem::path stderr_path;          // empty: /dev/null
        int pass_fd = -1;                           // handed to the child as fd 3
    };

    static std::expected<Child, std::string> spawn(const Options& options);

    Child() = default;
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    ~Child();

    pid_t pid() const { return pid_; }
    bool running();
    // The exit status, or 128 + the signal that ended it; nothing on time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    // SIGTERM to the group, then SIGKILL when it does not end in time.
    void stop();

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

struct CommandResult {
    int status = -1;
    std::string output;  // standard output and error together
};

// Runs a shell command line with DISPLAY set to `display`.
CommandResult run_command(const std::string& display, const std::string& command);

// Xvfb on the first free display number, which it picks itself.
class XServer {
public:
    std::expected<void, std::string> start();
    const std::string& display() const { return display_; }

private:
    Child child_;
    std::string display_;
};

// openbox: with no window manager the size hints are not enforced and focus
// goes nowhere when a window hides.
class WindowManager {
public:
    std::expected<void, std::string> start(const std::string& display);

private:
    TempDir home_;  // its configuration and session files
    Child child_;
};

// A PulseAudio server whose one source is a 440 Hz tone: a microphone for the
// application, without sound hardware. It lives in the application's own
// runtime directory, where the application looks for it. Given `pipe`, the
// source is that FIFO instead (made by the server: 16 kHz mono 16-bit), and the
// test writes the microphone's sound into it.
class SoundServer {
public:
    std::expected<void, std::string> start(const std::filesystem::path& home,
                                           const std::filesystem::path& pipe = {});
    // Whether a program records from the microphone now.
    bool recording() const;

private:
    // pactl with the server's address.
    CommandResult control(const std::string& arguments) const;

    Child child_;
    std::filesystem::path home_;
};

// The test page server: files from tests/integration/pages, content a test puts
// in, and /report, where pages deliver results by loading an image (the page's
// policy allows images from its own origin but no fetch to it).
class PageServer {
public:
    PageServer();
    ~PageServer();

    // Waits while another test run holds the port, up to `wait_for_port`.
    std::expected<void, std::string> start(const std::string& host, int port,
                                           std::chrono::milliseconds wait_for_port = 60s);
    void stop();

    // Serves `content` at `path` ("/" included) in place of any file.
    void put(const std::string& path, std::string content, std::string mime_type = "");
    // Serves the file `file` of the pages folder at "/".
    void serve_index(const std::string& file);
    // Serves every file under `dir` at its path there ("/" for index.html).
    void serve_directory(const std::filesystem::path& dir);

    // The first value reported under `id`, as the JSON text the page sent.
    std::optional<std::string> wait_report(const std::string& id,
                                           std::chrono::milliseconds timeout = default_timeout);
    // The first `count` values reported under `id`.
    std::optional<std::vector<std::string>> wait_reports(const std::string& id, size_t count,
                                                         std::chrono::milliseconds timeout);
    // How often a path other than /report was asked for.
    int requests(const std::string& path) const;
    int total_requests() const;

private:
    struct Content {
        std::string body;
        std::string mime_type;
    };
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable reported_;
    std::map<std::string, Content> content_;
    std::map<std::string, std::vector<std::string>> reports_;
    std::map<std::string, int> requests_;
};

// The application under test.
class App {
public:
    struct Options {
        std::string display;  // empty: no DISPLAY at all
        std::vector<std::string> extra_env;
        std::filesystem::path binary;  // empty: the application as built
        std::vector<std::string> args;

    };

    std::expected<void, std::string> start(const Options& options);
    void stop() { child_.stop(); }
    Child& process() { return child_; }
    std::string stderr_text() const;
    const std::filesystem::path& home() const { return home_.path(); }

    // The application's visible top-level window (by its _NET_WM_PID).
    std::optional<std::string> wait_window(std::chrono::milliseconds timeout = default_timeout);

private:
    TempDir home_;
    std::string display_;
    Child child_;
};

struct WindowInfo {
    int width = 0;
    int height = 0;
    bool viewable = false;
};
std::optional<WindowInfo> window_info(const std::string& display, const std::string& window);
std::string window_name(const std::string& display, const std::string& window);

// An X server, optionally openbox, the page server on the development address
// and the application: the whole set-up of one test.
class Session {
public:
    struct Options {
        bool window_manager = true;
        bool microphone = false;
        std::vector<std::string> app_env;
        std::filesystem::path app_binary;  // empty: the application as built
        // With `microphone`: the FIFO the test feeds it through (SoundServer).
        std::filesystem::path microphone_pipe;
    };

    // Everything but the application, so that the test can put its pages first.
    std::expected<void, std::string> prepare(const Options& options);
    std::expected<void, std::string> launch();
    void shut_down();

    PageServer& server() { return server_; }
    App& app() { return app_; }
    const SoundServer& sound() const { return sound_; }
    const std::string& display() const { return x_.display(); }

    // What a failing test should show: the application's standard error.
    std::string diagnostics() const;

private:
    Options options_;
    XServer x_;
    WindowManager wm_;
    PageServer server_;
    App app_;
    SoundServer sound_;  // lives in the application's folders, so it goes first
};

}  // namespace harness
