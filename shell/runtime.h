// The task runtime: worker threads for asynchronous command tasks, and blocking
// jobs that each have a thread of their own for their whole run and hand their
// outcome on from there.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace shell {

class TaskRuntime {
public:
    explicit TaskRuntime(std::size_t workers = 0);  // 0: one per core, at least 2
    ~TaskRuntime();
    TaskRuntime(const TaskRuntime&) = delete;
    TaskRuntime& operator=(const TaskRuntime&) = delete;

    // Runs `task` on a worker thread. A task that throws is ended there; the
    // runtime stays up.
    void spawn(std::function<void()> task);

    // Runs `job` on a thread of its own, then hands its outcome to `then` on
    // that same thread: a reply never waits for a worker. A job that throws, or
    // that cannot be given a thread, ends with the runtime's description of
    // that abnormal end (then `then` runs on the caller's thread). `then` runs
    // exactly once; one that throws is ended there.
    template <class T>
    void spawn_blocking(std::string name,
                        std::function<std::expected<T, std::string>()> job,
                        std::function<void(std::expected<T, std::string>)> then);

    // "task transcribe_audio panicked with message \"...\""
    static std::string panic_description(std::string_view task, std::string_view message);

private:
    struct Queue {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> tasks;
        bool stopping = false;
        void push(std::function<void()> task);
    };

    static void start_blocking(std::function<void()> body, std::function<void(std::string)> on_spawn_failure);
    static void worker_loop(Queue& queue);
    // A detached thread has nobody to catch for it: what escapes would end the
    // process.
    template <class Step>
    static void contained(Step&& step) noexcept;

    Queue queue_;
    std::vector<std::thread> workers_;
};

template <class Step>
void TaskRuntime::contained(Step&& step) noexcept {
    try {
        step();
    } catch (...) {
    }
}

template <class T>
void TaskRuntime::spawn_blocking(std::string name,
                                 std::function<std::expected<T, std::string>()> job,
                                 std::function<void(std::expected<T, std::string>)> then) {
    start_blocking(
        [name, job = std::move(job), then]() mutable {
            std::expected<T, std::string> outcome = std::unexpected(std::string());
            try {
                outcome = job();
            } catch (const std::exception& e) {
                outcome = std::unexpected(panic_description(name, e.what()));
            } catch (...) {
                outcome = std::unexpected(panic_description(name, {}));
            }
            contained([&] { then(std::move(outcome)); });
        },
        [name, then](std::string message) {
            contained([&] { then(std::unexpected(panic_description(name, message))); });
        });
}

}  // namespace shell
