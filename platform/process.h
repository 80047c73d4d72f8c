// Child processes: start a program with an argument vector, watch it, end it.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A started child process. Its standard output and error go to the null
// device; standard input, the environment and the current directory are the
// caller's. No shell is involved and none of the caller's other handles or
// descriptors reach the child. On Windows it gets no console window; on Linux
// it leads a process group of its own.
//
// A Process that is destroyed while its child still runs terminates the child
// and waits for it, so that no child outlives its owner unwatched and none is
// left unreaped. On Windows, what the child started and left running ends
// when the Process goes, or when this process ends in any way.
//
// One thread at a time may use the pipes (write_input, read_output,
// close_input) and one at a time may watch or end the child (try_wait,
// wait_for, wait, terminate); the two may be different threads at once, so
// that a child can be ended while another thread waits on its output.
class Process {
public:
    // Starts `program` (taken as it is, not searched for on PATH) with
    // `arguments`, which do not include the program itself. The error is the
    // system's text, e.g. "No such file or directory (os error 2)".
    static std::expected<Process, std::string> start(const std::string& program,
                                                     const std::vector<std::string>& arguments);

    // The same, but the child's standard input and output are pipes to this
    // process, for a child that serves requests for as long as it lives.
    // Standard error still goes to the null device.
    static std::expected<Process, std::string> start_piped(const std::string& program,
                                                           const std::vector<std::string>& arguments);

    // Writes all of `bytes` to a piped child's standard input. The error is the
    // system's text, or `pipe_timed_out` when `deadline` passed first (the
    // child stopped reading); a child that has closed its input gives the
    // system's "Broken pipe" text, never a signal.
    std::expected<void, std::string> write_input(std::string_view bytes,
                                                 std::chrono::steady_clock::time_point deadline);

    // What a piped child has written to its output since the last read,
    // waiting until something comes or `deadline` passes: the bytes; an empty
    // text once its output has closed; `pipe_timed_out` as the error when the
    // deadline passed first.
    std::expected<std::string, std::string> read_output(std::chrono::steady_clock::time_point deadline);

    // Closes a piped child's standard input: a child that serves until its
    // input ends then ends.
    void close_input();

    Process(Process&&) noexcept;
    Process& operator=(Process&&) noexcept;
    ~Process();

    // The exit code once the child has ended, without waiting; nothing while it
    // runs. A child ended by a signal has the code 128 + the signal's number,
    // never 0.
    std::expected<std::optional<int>, std::string> try_wait();

    // Like try_wait, but first waits up to `bound` for the child to end; it
    // returns as soon as the child ends.
    std::expected<std::optional<int>, std::string> wait_for(std::chrono::milliseconds bound);

    // Waits without limit for the child to end and gives its exit code.
    std::expected<int, std::string> wait();

    // Ends the child at once (on Windows with exit code 1), together with every
    // process it started that is still with it: on Linux its process group,
    // which the child leads; on Windows its job object. Does nothing to a child
    // that has already been waited for, nor on Linux to one that the system
    // reaped before it could be (its process id may be another's by then).
    std::expected<void, std::string> terminate();

    // The system's process id, for diagnostics and tests.
    int id() const;

private:
    struct State;
    explicit Process(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

constexpr std::string_view pipe_timed_out = "timed out";

// Gives this process the system's default handling of its children's ends.
// A program started with SIGCHLD ignored (by a parent's `trap "" CHLD`) has
// its children reaped by the system the moment they end, so it never learns
// how they ended. Called at start-up, before any thread or child starts; on
// Windows there is nothing to reset.
void reset_child_signal();

}  // namespace platform
