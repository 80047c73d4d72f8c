#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
int prepare(SpawnSetup& setup) {
    if (int error = posix_spawn_file_actions_init(&setup.actions)) return error;
    setup.actions_ready = true;
    if (int error = posix_spawnattr_init(&setup.attributes)) return error;
    setup.attributes_ready = true;

    for (int target : {STDOUT_FILENO, STDERR_FILENO})
        if (int error = posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", O_WRONLY, 0))
            return error;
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

}  // namespace

struct Process::State {
    pid_t pid = -1;
    int pidfd = -1;                 // -1 when the kernel offers none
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

std::expected<Process, std::string> Process::start(const std::string& program,
                                                   const std::vector<std::string>& arguments) {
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
    if (int error = prepare(setup)) return fail(os_error_text(error));

    auto state = std::make_unique<State>();
    // glibc starts the child with a vfork-style clone (no fork of this
    // multi-threaded process) and reports a failed exec (a missing program, no
    // permission) as the error of posix_spawn itself.
    if (int error = posix_spawn(&state->pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(),
                                environ))
        return fail(os_error_text(error));
    state->pidfd = open_pidfd(state->pid);
    return Process(std::move(state));
}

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
