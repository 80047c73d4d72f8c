/*
 * Builds the closed world a window test runs in: a network of its own where the system permits, a
 * local page server, a virtual X display, and on request a window manager and a sound server, then
 * the application itself. Session::prepare brings these up in dependency order, and launch starts
 * the program afterwards, so a test can put pages on the server in between. Child starts and ends
 * the long-lived processes, while run_command handles short shell tools. Page scripts talk back
 * through GET /report, which server threads store under a mutex and tests await through a
 * condition variable. Readiness is polled with deadlines, and failures travel up as error strings.
 */
#include "harness.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace harness {

namespace fs = std::filesystem;

// Both roots come from macros that the build has to define; the other paths here derive from them.
fs::path build_dir() { return QUENWIX_BUILD_DIR; }
fs::path source_dir() { return QUENWIX_SOURCE_DIR; }
fs::path app_binary() { return build_dir() / "quenwix"; }
fs::path test_app_binary() { return build_dir() / "quenwix_test_app"; }
fs::path pages_dir() { return source_dir() / "tests" / "integration" / "pages"; }

// A file that cannot be opened gives an empty string and no error, which is why stderr_text() can
// be asked before the application has written anything. Binary mode keeps image and audio bytes
// unchanged.
std::string read_text_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// unshare moves the calling thread alone; threads and processes it creates later inherit the new
// namespace. So this has to run before the page server's thread and the children start, and on the
// thread that starts them. call_once keeps later sessions of the same process in the one
// namespace.
void isolate_network() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (unshare(CLONE_NEWNET) != 0) return;  // not permitted: share the machine's network
        int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (sock < 0) return;
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        if (ioctl(sock, SIOCGIFFLAGS, &request) == 0) {
            // The flags are read first and added to, so that those already set survive the write.
            request.ifr_flags |= IFF_UP | IFF_RUNNING;
            ioctl(sock, SIOCSIFFLAGS, &request);
        }
        close(sock);
    });
}

// mkdtemp overwrites the six X characters in place, hence a writable string that afterwards holds
// the real path.
TempDir::TempDir(const fs::path& parent) {
    std::string pattern = (parent / "quenwix-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp: " + std::string(strerror(errno)));
    path_ = pattern;
}

TempDir::~TempDir() {
    // The overload with an error code does not report failure by throwing, which in a destructor
    // would end the test program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

// --- Child ---------------------------------------------------------------

std::expected<Child, std::string> Child::spawn(const Options& options) {
    // The child carries out these actions in the order they are added: standard streams first,
    // then the passed descriptor moves to 3, then the rest are closed. Closing before the dup2
    // would lose the descriptor that is to be passed.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    auto output = [](const fs::path& p) { return p.empty() ? std::string("/dev/null") : p.string(); };
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output(options.stdout_path).c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, output(options.stderr_path).c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The number is fixed at 3 so that a command line can name it, as Xvfb's "-displayfd 3" does.
    // The original may be close-on-exec, as XServer's pipe is; the copy is not, so it survives the
    // exec.
    if (options.pass_fd >= 0) posix_spawn_file_actions_adddup2(&actions, options.pass_fd, 3);
    // Nothing else of ours: an inherited listening socket would keep the page
    // server's port taken for as long as a straggling WebKit process lives.
    posix_spawn_file_actions_addclosefrom_np(&actions, options.pass_fd >= 0 ? 4 : 3);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own group, and default signal handling whatever the test runner blocks.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // Group 0 means a new group whose id equals the child's pid. stop() depends on this when it
    // signals -pid_.
    posix_spawnattr_setpgroup(&attributes, 0);
    // An attribute set above takes effect only if its flag is named here.
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // The pointers lead into the strings of `options`, which outlive the call. Both arrays must
    // end in a null pointer.
    std::vector<char*> argv;
    for (auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // The child sees nothing but options.env; this process's own environment is not added. Callers
    // therefore put in path_variable() themselves.
    for (auto& e : options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    // The error comes back as the return value and not through errno. The program is looked up
    // along this process's PATH, not the one in envp.
    int error = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) return std::unexpected("cannot start " + options.argv[0] + ": " + strerror(error));

    Child child;
    child.pid_ = pid;
    return child;
}

// Clearing the source's pid leaves one owner, so the moved-from object's destructor signals
// nothing.
Child::Child(Child&& other) noexcept : pid_(other.pid_), status_(other.status_) { other.pid_ = -1; }

// The process held so far is stopped before the new one is taken over. Without the self-check, a
// move onto itself would kill the process it should keep.
Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        stop();
        pid_ = other.pid_;
        status_ = other.status_;
        other.pid_ = -1;
    }
    return *this;
}

Child::~Child() { stop(); }

bool Child::running() { return pid_ > 0 && !wait(0ms); }

// Gives the exit status, -1 if waitpid fails, or nothing on timeout or without a process. The
// kernel hands out a status once, so it is cached in status_ and stays available after stop() has
// cleared the pid.
std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    auto reaped = [&] {
        int raw = 0;
        pid_t r = waitpid(pid_, &raw, WNOHANG);
        if (r == pid_) {
            // An exit code of 3 stays 3; death by SIGKILL, signal 9, becomes 128 + 9 = 137, as a
            // shell reports it.
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return true;
        }
        // A failed waitpid would fail again on each poll, so -1 is recorded to end the wait. A
        // result of 0 means the child still runs.
        if (r < 0) {
            status_ = -1;
            return true;
        }
        return false;
    };
    wait_until(reaped, timeout, 10ms);
    return status_;
}

void Child::stop() {
    if (pid_ <= 0) return;
    // The whole group: WebKit's helper processes go with the application.
    if (!status_) {
        // A negative pid addresses the process group set up in spawn(). The group has three
        // seconds to end in order before SIGKILL, which cannot be caught.
        kill(-pid_, SIGTERM);
        if (!wait(3s)) {
            kill(-pid_, SIGKILL);
            wait(5s);
        }
    }
    // Makes a second call do nothing, so an explicit stop followed by the destructor is fine.
    pid_ = -1;
}

std::string path_variable() {
    const char* path = getenv("PATH");
    return std::string("PATH=") + (path ? path : "/usr/local/bin:/usr/bin:/bin");
}

// --- commands ------------------------------------------------------------

CommandResult run_command(const std::string& display, const std::string& command) {
    // export makes the display reach all commands of a pipeline, and the braces put the whole
    // line's error output into the result. Callers therefore have to expect error text in `output`
    // and check the status or look for a known pattern.
    std::string line = "export DISPLAY='" + display + "'; { " + command + "; } 2>&1";
    CommandResult result;
    FILE* pipe = popen(line.c_str(), "r");
    if (!pipe) return result;
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), n);
    int raw = pclose(pipe);
    // This is the shell's exit status; for a pipeline, that of its last command. -1 stands for a
    // shell ended by a signal.
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return result;
}

// --- X server and window manager ------------------------------------------

std::expected<void, std::string> XServer::start() {
    // Xvfb picks a free display number itself and reports it through this pipe, so sessions
    // running side by side need not agree on numbers.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + strerror(errno));
    Child::Options options;
    options.argv = {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"};
    options.env = {path_variable()};
    options.pass_fd = fds[1];
    auto child = Child::spawn(options);
    // While a write end stayed open here, the read below would never see end of file if Xvfb died
    // early. With it closed, the loop ends at once and the empty number becomes the error.
    close(fds[1]);
    if (!child) {
        close(fds[0]);
        return std::unexpected(child.error());
    }
    child_ = std::move(*child);

    // Xvfb writes its display number once it accepts clients.
    std::string number;
    const auto deadline = Clock::now() + default_timeout;
    while (Clock::now() < deadline) {
        // Waiting in slices of 100 ms brings the loop back to the deadline check even when Xvfb
        // stays silent.
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char c;
        ssize_t n = read(fds[0], &c, 1);
        // The number ends at the line break: '9', '9', '\n' gives "99" and the display ":99".
        if (n <= 0 || c == '\n') break;
        number += c;
    }
    close(fds[0]);
    if (number.empty()) return std::unexpected("Xvfb did not report a display");
    display_ = ":" + number;
    return {};
}

std::expected<void, std::string> WindowManager::start(const std::string& display) {
    Child::Options options;
    options.argv = {"openbox", "--sm-disable"};
    // A temporary home keeps openbox from picking up settings in the caller's home folder.
    options.env = {path_variable(), "DISPLAY=" + display, "HOME=" + home_.path().string()};
    auto child = Child::spawn(options);
    if (!child) return std::unexpected(child.error());
    child_ = std::move(*child);
    // A window mapped before the manager runs would stay unmanaged.
    bool managing = wait_until([&] {
        // A window manager that follows the EWMH convention sets this root property once it has
        // taken charge; xprop prints "window id" when it is there.
        return run_command(display, "xprop -root _NET_SUPPORTING_WM_CHECK").output.find("window id") !=
               std::string::npos;
    }, default_timeout, 50ms);
    if (!managing) return std::unexpected("openbox did not start managing windows");
    return {};
}

// pactl finds the server through the runtime folder, so these two variables must match those in
// start(), which has to have set home_ first.
CommandResult SoundServer::control(const std::string& arguments) const {
    return run_command("", "HOME='" + home_.string() + "' XDG_RUNTIME_DIR='" + (home_ / "runtime").string() +
                               "' pactl " + arguments);
}

// A source output is a stream reading from a source, listed one per line, so an empty list means
// nobody records. The status check matters because an error message from pactl would otherwise
// count as a recording.
bool SoundServer::recording() const {
    auto outputs = control("list short source-outputs");
    return outputs.status == 0 && !outputs.output.empty();
}

// `home` is meant to be the application's own, as Session::prepare passes it: App::start sets the
// same "runtime" folder as XDG_RUNTIME_DIR, and that is how the application reaches this server.
std::expected<void, std::string> SoundServer::start(const fs::path& home, const fs::path& pipe) {
    home_ = home;
    const fs::path runtime = home / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    const std::vector<std::string> env = {path_variable(), "HOME=" + home.string(),
                                          "XDG_RUNTIME_DIR=" + runtime.string()};
    Child::Options options;
    // -n skips the default configuration, so only the modules loaded here exist. Without
    // daemonizing, the process stays the child that Child can stop, and the idle time of -1 keeps
    // it alive with no client connected. The microphone is a 440 Hz tone, or raw 16-bit mono
    // samples at 16 kHz from the given pipe.
    options.argv = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                    pipe.empty() ? "--load=module-sine-source source_name=microphone frequency=440"
                                 : "--load=module-pipe-source source_name=microphone file=" + pipe.string() +
                                       " format=s16le rate=16000 channels=1",
                    // Speakers, as every desktop has: the page's audio graph
                    // does not start without somewhere to play.
                    "--load=module-null-sink sink_name=speakers",
                    "--load=module-native-protocol-unix auth-anonymous=1"};
    options.env = env;
    options.stderr_path = home / "pulseaudio.txt";
    auto child = Child::spawn(options);
    if (!child) return std::unexpected(child.error());
    child_ = std::move(*child);

    bool ready = wait_until([&] { return control("list short sources").output.find("microphone") != std::string::npos; },
                            default_timeout, 50ms);
    if (!ready) return std::unexpected("pulseaudio did not start: " + read_text_file(home / "pulseaudio.txt"));
    return {};
}

// --- page server ----------------------------------------------------------

namespace {

// The extension is matched exactly, so ".PNG" falls to the generic type. The type matters:
// browsers refuse a module script that is not served as JavaScript.
std::string mime_type_of(const std::string& path) {
    static const std::map<std::string, std::string> types = {
        {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},   {".json", "application/json"},
        {".gif", "image/gif"},                 {".png", "image/png"},
        {".wav", "audio/wav"},                 {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
    };
    auto it = types.find(fs::path(path).extension().string());
    return it == types.end() ? "application/octet-stream" : it->second;
}

// The smallest image a browser accepts, so that the report's onload fires.
constexpr unsigned char pixel_gif[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00,
                                       0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0x21, 0xf9, 0x04, 0x01, 0x00,
                                       0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00,
                                       0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};

}  // namespace

PageServer::PageServer() : server_(std::make_unique<httplib::Server>()) {
    // Registered before the catch-all below because httplib takes the first route that matches.
    // Repeated ids append rather than overwrite, which lets wait_reports() count occurrences.
    server_->Get("/report", [this](const httplib::Request& request, httplib::Response& response) {
        {
            std::lock_guard lock(mutex_);
            reports_[request.get_param_value("id")].push_back(request.get_param_value("value"));
        }
        // Notifying after the lock is released spares the woken thread from blocking on the mutex
        // straight away.
        reported_.notify_all();
        response.set_header("Cache-Control", "no-store");
        response.set_content(std::string(reinterpret_cast<const char*>(pixel_gif), sizeof pixel_gif), "image/gif");
    });
    server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
        response.set_header("Cache-Control", "no-store");
        std::string path = request.path;
        // Held while the response copies from content_, since put() may replace the entry from the
        // test's thread. It is released before the disk is read.
        std::unique_lock lock(mutex_);
        // Counts requests that end in 403 or 404 too. Reports never get here, so they are not in
        // the totals.
        ++requests_[path];
        if (auto it = content_.find(path); it != content_.end()) {
            response.set_content(it->second.body, it->second.mime_type);
            return;
        }
        lock.unlock();
        if (path.find("..") != std::string::npos) {
            response.status = 403;
            return;
        }
        // The leading slash has to go: joining an absolute path would replace pages_dir() instead
        // of extending it.
        fs::path file = pages_dir() / path.substr(1);
        std::error_code error;
        if (!fs::is_regular_file(file, error)) {
            response.status = 404;
            response.set_content("not found", "text/plain");
            return;
        }
        response.set_content(read_text_file(file), mime_type_of(path));
    });
}

PageServer::~PageServer() { stop(); }

std::expected<void, std::string> PageServer::start(const std::string& host, int port,
                                                   std::chrono::milliseconds wait_for_port) {
    // Binding happens on the caller's thread, so a port still taken can be retried and then
    // returned as an error. Serving moves to a thread of its own afterwards.
    bool bound = wait_until([&] { return server_->bind_to_port(host.c_str(), port); }, wait_for_port, 250ms);
    if (!bound)
        return std::unexpected("port " + std::to_string(port) + " on " + host +
                               " stays taken (is a development server or another test run using it?)");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    wait_until([&] { return server_->is_running(); }, 5s, 5ms);
    return {};
}

void PageServer::stop() {
    // Lets stop() run more than once, or without a start: shut_down() calls it and the destructor
    // calls it again.
    if (!thread_.joinable()) return;
    server_->stop();
    thread_.join();
}

void PageServer::put(const std::string& path, std::string content, std::string mime_type) {
    // "/" has no extension to judge by, so it is typed as the index page it stands for.
    if (mime_type.empty()) mime_type = mime_type_of(path == "/" ? "/index.html" : path);
    std::lock_guard lock(mutex_);
    // A later put on the same path wins, and stored content comes before a file of that name in
    // the pages folder. serve_built_page() uses this to replace "/" after serving the directory.
    content_[path] = {std::move(content), std::move(mime_type)};
}

void PageServer::serve_index(const std::string& file) {
    put("/", read_text_file(pages_dir() / file), mime_type_of(file));
}

// Files are read into memory now, so later changes on disk are not served. With `dir` as root,
// assets/app.js becomes "/assets/app.js", and the top index.html becomes "/".
void PageServer::serve_directory(const fs::path& dir) {
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        const std::string path = "/" + fs::relative(entry.path(), dir).generic_string();
        put(path == "/index.html" ? "/" : path, read_text_file(entry.path()), mime_type_of(path));
    }
}

// Counts from the server's creation and consumes nothing: after one "Listening…" report, waiting
// for the next takes a count of 2. The condition is checked before any waiting, so a timeout of 0
// asks what has arrived already.
std::optional<std::vector<std::string>> PageServer::wait_reports(const std::string& id, size_t count,
                                                                 std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    bool arrived = reported_.wait_for(lock, timeout, [&] {
        auto it = reports_.find(id);
        return it != reports_.end() && it->second.size() >= count;
    });
    if (!arrived) return std::nullopt;
    auto& values = reports_[id];
    return std::vector<std::string>(values.begin(), values.begin() + count);
}

// Gives the first value ever reported under the id, not the latest.
std::optional<std::string> PageServer::wait_report(const std::string& id, std::chrono::milliseconds timeout) {
    auto values = wait_reports(id, 1, timeout);
    if (!values) return std::nullopt;
    return values->front();
}

int PageServer::requests(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = requests_.find(path);
    return it == requests_.end() ? 0 : it->second;
}

int PageServer::total_requests() const {
    std::lock_guard lock(mutex_);
    int total = 0;
    for (auto& [path, count] : requests_) total += count;
    return total;
}

// --- the application -------------------------------------------------------

std::expected<void, std::string> App::start(const Options& options) {
    // Kept for wait_window(), which searches this display later.
    display_ = options.display;
    const fs::path home = home_.path();
    for (auto dir : {"data", "config", "cache", "runtime"}) fs::create_directories(home / dir);
    fs::permissions(home / "runtime", fs::perms::owner_all, fs::perm_options::replace);

    // A clean environment: nothing of the caller's desktop session leaks in.
    std::vector<std::string> env = {
        path_variable(),
        "HOME=" + home.string(),
        "XDG_DATA_HOME=" + (home / "data").string(),
        "XDG_CONFIG_HOME=" + (home / "config").string(),
        "XDG_CACHE_HOME=" + (home / "cache").string(),
        "XDG_RUNTIME_DIR=" + (home / "runtime").string(),
        "LANG=C.UTF-8",
        "GDK_BACKEND=x11",
        "NO_AT_BRIDGE=1",
    };
    if (!options.display.empty()) env.push_back("DISPLAY=" + options.display);
    // A variable the test gives replaces the one above of the same name.
    for (const auto& extra : options.extra_env) {
        // The '=' is part of the name, so "LANG=" does not also remove a "LANGUAGE=" entry. Each
        // extra must contain one: without it npos + 1 wraps to 0, and the empty name matches the
        // whole list.
        const std::string name = extra.substr(0, extra.find('=') + 1);
        std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(name); });
        env.push_back(extra);
    }

    Child::Options spawn_options;
    spawn_options.argv = {(options.binary.empty() ? app_binary() : options.binary).string()};
    spawn_options.argv.insert(spawn_options.argv.end(), options.args.begin(), options.args.end());
    spawn_options.env = env;
    spawn_options.stdout_path = home / "stdout.txt";
    spawn_options.stderr_path = home / "stderr.txt";
    auto child = Child::spawn(spawn_options);
    if (!child) return std::unexpected(child.error());
    // On a second start, the move assignment stops the earlier process; by then the new one is
    // already running.
    child_ = std::move(*child);
    return {};
}

std::string App::stderr_text() const { return read_text_file(home_.path() / "stderr.txt"); }

std::optional<std::string> App::wait_window(std::chrono::milliseconds timeout) {
    std::string found;
    wait_until([&] {
        // Searching by pid leaves out other programs' windows, such as a test's editor on the same
        // display.
        auto result = run_command(display_, "xdotool search --onlyvisible --pid " + std::to_string(child_.pid()));
        std::istringstream lines(result.output);
        std::string line;
        while (std::getline(lines, line))
            if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) {
                // Window ids are decimal, so a line that starts with a digit is one; error text
                // mixed into the output is passed over. The first id listed is taken.
                found = line;
                return true;
            }
        return false;
    }, timeout, 50ms);
    if (found.empty()) return std::nullopt;
    return found;
}

std::optional<WindowInfo> window_info(const std::string& display, const std::string& window) {
    auto result = run_command(display, "xwininfo -id " + window);
    if (result.status != 0) return std::nullopt;
    WindowInfo info;
    std::istringstream lines(result.output);
    std::string line;
    while (std::getline(lines, line)) {
        // The leading space in the format skips any indentation, so "  Width: 1280" yields 1280.
        if (sscanf(line.c_str(), " Width: %d", &info.width) == 1) continue;
        if (sscanf(line.c_str(), " Height: %d", &info.height) == 1) continue;
        if (line.find("Map State: IsViewable") != std::string::npos) info.viewable = true;
    }
    return info;
}

std::string window_name(const std::string& display, const std::string& window) {
    auto output = run_command(display, "xdotool getwindowname " + window).output;
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

// --- session ----------------------------------------------------------------

std::expected<void, std::string> Session::prepare(const Options& options) {
    // launch() reads the environment and binary from here, so prepare() has to come first.
    options_ = options;
    if (!fs::exists(app_binary())) return std::unexpected(app_binary().string() + " is not built");
    // Comes before anything that starts a thread or process, so that the server, the display and
    // the application share one namespace and reach each other over loopback.
    isolate_network();
    if (auto started = server_.start("127.0.0.1", dev_port); !started) return started;
    if (auto started = x_.start(); !started) return started;
    // The manager has to be there before the application maps its window, and it needs the display
    // started just above.
    if (options.window_manager)
        if (auto started = wm_.start(x_.display()); !started) return started;
    if (options.microphone)
        if (auto started = sound_.start(app_.home(), options.microphone_pipe); !started) return started;
    return {};
}

std::expected<void, std::string> Session::launch() {
    return app_.start({.display = x_.display(), .extra_env = options_.app_env, .binary = options_.app_binary});
}

void Session::shut_down() {
    // The application goes first, while its server still answers. The display, window manager and
    // sound server end later, when their Child members are destroyed.
    app_.stop();
    server_.stop();
}

std::string Session::diagnostics() const {
    std::string text = app_.stderr_text();
    return text.empty() ? "(the application wrote nothing to standard error)"
                        : "the application's standard error:\n" + text;
}

}  // namespace harness
