#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <pthread.h>
#include <cerrno>
#include <thread>

#include "platform/error.h"
#include "platform/expected.h"

extern char** environ;

namespace platform {

namespace {

// Without a pidfd (kernels before 5.3, or a seccomp filter that refuses it) a
// bounded wait falls back to looking this often.
constexpr auto fallback_poll_step = std::chrono::milliseconds(5);

int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 128;  // neither can happen without WUNTRACED/WCONTINUED; never report success
}

// Owns the posix_spawn attribute objects for the length of one start.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    bool actions_ready = false;
    bool attributes_ready = false;
    ~SpawnSetup() {
        if (actions_ready) posix_spawn_file_actions_destroy(&actions);
        if (attributes_ready) posix_spawnattr_destroy(&attributes);
    }
};

// Prepares the child's descriptors and signals. The child gets default signal
// dispositions and an empty mask: a program that inherited our ignored SIGPIPE
// or a blocked signal would behave differently from one started by a shell.
int prepare(SpawnSetup& setup, const int* pipe_ends = nullptr) {
    if (int error = posix_spawn_file_actions_init(&setup.actions)) return error;
    setup.actions_ready = true;
    if (int error = posix_spawnattr_init(&setup.attributes)) return error;
    setup.attributes_ready = true;

    if (pipe_ends) {
        // The child's ends, given as its standard input and output.
        if (int error = posix_spawn_file_actions_adddup2(&setup.actions, pipe_ends[0], STDIN_FILENO)) return error;
        if (int error = posix_spawn_file_actions_adddup2(&setup.actions, pipe_ends[1], STDOUT_FILENO)) return error;
    }
    for (int target : {STDOUT_FILENO, STDERR_FILENO}) {
        if (pipe_ends && target == STDOUT_FILENO) continue;
        if (int error = posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", O_WRONLY, 0))
            return error;
    }
    // Other threads open descriptors without O_CLOEXEC now and then (libraries
    // do); none of them may leak into the engine.
    if (int error = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1)) return error;

    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    if (int error = posix_spawnattr_setsigmask(&setup.attributes, &none)) return error;
    if (int error = posix_spawnattr_setsigdefault(&setup.attributes, &all)) return error;
    // The child leads a process group of its own, so that ending it also ends
    // whatever it started: an engine behind a launcher script would otherwise
    // outlive its time limit and its work directory.
    if (int error = posix_spawnattr_setpgroup(&setup.attributes, 0)) return error;
    return posix_spawnattr_setflags(&setup.attributes,
                                    POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    // The descriptor is close-on-exec by the kernel's own rule.
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// A descriptor closed with its owner.
struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    explicit Descriptor(int owned) : fd(owned) {}
    Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    ~Descriptor() { reset(); }
    void reset() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
};

int milliseconds_until(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1'000'000));
}

// Waits until `fd` is ready for `events`; false once the deadline has passed.
std::expected<bool, std::string> wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    pollfd watched{fd, events, 0};
    for (;;) {
        int ready = poll(&watched, 1, milliseconds_until(deadline));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return fail(last_os_error_text());
    }
}

// A write to a pipe whose reader has gone raises SIGPIPE, which would end this
// whole process. Blocked in this thread for the write, it stays pending and is
// taken back here, so the write just fails with EPIPE.
class SigpipeHold {
public:
    SigpipeHold() {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        sigpending(&pending_before_);
        pthread_sigmask(SIG_BLOCK, &pipe_only, &saved_);
    }
    ~SigpipeHold() {
        sigset_t pending;
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) && !sigismember(&pending_before_, SIGPIPE)) {
            sigset_t pipe_only;
            sigemptyset(&pipe_only);
            sigaddset(&pipe_only, SIGPIPE);
            const timespec now{0, 0};
            while (sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    SigpipeHold(const SigpipeHold&) = delete;
    SigpipeHold& operator=(const SigpipeHold&) = delete;

private:
    sigset_t saved_{}, pending_before_{};
};

}  // namespace

struct Process::State {
    pid_t pid = -1;
    int pidfd = -1;                 // -1 when the kernel offers none
    Descriptor input, output;       // our ends of a piped child's standard input and output
    std::optional<int> exit_code;  // set once the child has been reaped
    // Set when the system reaped the child before we could (SIGCHLD ignored):
    // its pid and its group's number may already be someone else's.
    bool reaped_by_system = false;

    ~State() {
        if (pidfd >= 0) close(pidfd);
    }

    // Whether the child is ours to wait for and to signal.
    bool settled() const { return exit_code || reaped_by_system; }

    std::unexpected<std::string> wait_failed(int error) {
        if (error == ECHILD) reaped_by_system = true;
        return fail(os_error_text(error));
    }

    // Reaps the child if it has ended. A child is reaped exactly once, so its
    // pid cannot be reused under us while we still hold it.
    std::expected<std::optional<int>, std::string> poll_exit() {
        if (exit_code) return exit_code;
        if (reaped_by_system) return wait_failed(ECHILD);
        int status = 0;
        pid_t reaped;
        do {
            reaped = waitpid(pid, &status, WNOHANG);
        } while (reaped < 0 && errno == EINTR);
        if (reaped < 0) return wait_failed(errno);
        if (reaped == 0) return std::nullopt;
        exit_code = exit_code_of(status);
        return exit_code;
    }

    std::expected<int, std::string> wait_exit() {
        if (exit_code) return *exit_code;
        if (reaped_by_system) return wait_failed(ECHILD);
        int status = 0;
        pid_t reaped;
        do {
            reaped = waitpid(pid, &status, 0);
        } while (reaped < 0 && errno == EINTR);
        if (reaped < 0) return wait_failed(errno);
        exit_code = exit_code_of(status);
        return *exit_code;
    }
};

namespace {

struct Spawned {
    pid_t pid = -1;
    int pidfd = -1;  // -1 when the kernel offers none
};

// Starts `program` with `arguments`; `pipe_ends`, when given, become its
// standard input and output.
std::expected<Spawned, std::string> spawn(const std::string& program, const std::vector<std::string>& arguments,
                                          const int* pipe_ends) {
    // The system would cut such a text short and run or pass something else.
    auto has_nul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
    if (has_nul(program) || std::any_of(arguments.begin(), arguments.end(), has_nul))
        return fail("program path or argument contains a NUL byte");

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    SpawnSetup setup;
    if (int error = prepare(setup, pipe_ends)) return fail(os_error_text(error));

    Spawned spawned;
    // glibc starts the child with a vfork-style clone (no fork of this
    // multi-threaded process) and reports a failed exec (a missing program, no
    // permission) as the error of posix_spawn itself.
    if (int error = posix_spawn(&spawned.pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(),
                                environ))
        return fail(os_error_text(error));
    spawned.pidfd = open_pidfd(spawned.pid);
    return spawned;
}

}  // namespace

std::expected<Process, std::string> Process::start(const std::string& program,
                                                   const std::vector<std::string>& arguments) {
    const Spawned spawned = TRY(spawn(program, arguments, nullptr));
    auto state = std::make_unique<State>();
    state->pid = spawned.pid;
    state->pidfd = spawned.pidfd;
    return Process(std::move(state));
}

std::expected<Process, std::string> Process::start_piped(const std::string& program,
                                                         const std::vector<std::string>& arguments) {
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0) return fail(last_os_error_text());
    Descriptor child_in(to_child[0]), our_in(to_child[1]);
    if (pipe2(from_child, O_CLOEXEC) != 0) return fail(last_os_error_text());
    Descriptor our_out(from_child[0]), child_out(from_child[1]);
    // Our ends never block: every wait on them is a poll with a deadline.
    if (fcntl(our_in.fd, F_SETFL, O_NONBLOCK) != 0 || fcntl(our_out.fd, F_SETFL, O_NONBLOCK) != 0)
        return fail(last_os_error_text());

    const int child_ends[2] = {child_in.fd, child_out.fd};
    const Spawned spawned = TRY(spawn(program, arguments, child_ends));
    auto state = std::make_unique<State>();
    state->pid = spawned.pid;
    state->pidfd = spawned.pidfd;
    state->input = std::move(our_in);
    state->output = std::move(our_out);
    return Process(std::move(state));
}

std::expected<void, std::string> Process::write_input(std::string_view bytes,
                                                      std::chrono::steady_clock::time_point deadline) {
    if (state_->input.fd < 0) return fail(os_error_text(EBADF));
    SigpipeHold hold;
    while (!bytes.empty()) {
        ssize_t written = write(state_->input.fd, bytes.data(), bytes.size());
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && errno != EAGAIN) return fail(last_os_error_text());
        auto ready = wait_ready(state_->input.fd, POLLOUT, deadline);
        if (!ready) return fail(std::move(ready.error()));
        if (!*ready) return fail(std::string(pipe_timed_out));
    }
    return {};
}

std::expected<std::string, std::string> Process::read_output(std::chrono::steady_clock::time_point deadline) {
    if (state_->output.fd < 0) return std::string();
    char buffer[1 << 16];
    for (;;) {
        ssize_t got = read(state_->output.fd, buffer, sizeof buffer);
        if (got > 0) return std::string(buffer, static_cast<std::size_t>(got));
        if (got == 0) return std::string();
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return fail(last_os_error_text());
        auto ready = wait_ready(state_->output.fd, POLLIN, deadline);
        if (!ready) return fail(std::move(ready.error()));
        if (!*ready) return fail(std::string(pipe_timed_out));
    }
}

void Process::close_input() { state_->input.reset(); }

Process::Process(std::unique_ptr<State> state) : state_(std::move(state)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        Process discarded(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}

Process::~Process() {
    if (!state_ || state_->settled()) return;
    (void)terminate();
    (void)state_->wait_exit();
}

std::expected<std::optional<int>, std::string> Process::try_wait() { return state_->poll_exit(); }

std::expected<std::optional<int>, std::string> Process::wait_for(std::chrono::milliseconds bound) {
    auto ended = state_->poll_exit();
    if (!ended || *ended || bound <= std::chrono::milliseconds(0)) return ended;

    if (state_->pidfd >= 0) {
        // The pidfd becomes readable the moment the child ends, so a finished
        // child is noticed at once rather than at the next look.
        pollfd watched{state_->pidfd, POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() < 0) left = std::chrono::milliseconds(0);
            int ready = poll(&watched, 1, static_cast<int>(left.count()));
            if (ready >= 0) break;
            if (errno != EINTR) return fail(last_os_error_text());
        }
        return state_->poll_exit();
    }

    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(fallback_poll_step, deadline - now));
        ended = state_->poll_exit();
        if (!ended || *ended) return ended;
    }
    return state_->poll_exit();
}

std::expected<int, std::string> Process::wait() { return state_->wait_exit(); }

std::expected<void, std::string> Process::terminate() {
    // A reaped child's pid may already belong to someone else, and so may its
    // group's number once the group has emptied. Until it is reaped the child
    // holds both, so the group killed here is the one it leads. A child the
    // system reaped holds neither any more.
    if (state_->settled()) return {};
    if (kill(-state_->pid, SIGKILL) == 0) return {};
    // A child that moved to a group of its own (setsid) is still ended itself.
    if (errno == ESRCH && kill(state_->pid, SIGKILL) == 0) return {};
    return fail(last_os_error_text());
}

int Process::id() const { return state_->pid; }

void reset_child_signal() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(SIGCHLD, &action, nullptr);
}

}  // namespace platform
