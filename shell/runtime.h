// The task runtime: worker threads for asynchronous command tasks and a pool
// for blocking work, where each job has a thread of its own for its whole run.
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

    // Runs `job` on a thread of the blocking pool, then hands its outcome to
    // `then` on a worker thread. A job that throws, or that cannot be given a
    // thread, ends with the runtime's description of that abnormal end.
    template <class T>
    void spawn_blocking(std::string name,
                        std::function<std::expected<T, std::string>()> job,
                        std::function<void(std::expected<T, std::string>)> then);

    // "task transcribe_audio panicked with message \"...\""
    static std::string panic_description(std::string_view task, std::string_view message);

private:
    // The task queue outlives the runtime: a detached blocking job may finish
    // after the runtime has gone (the process is ending) and must still find it.
    struct Queue {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> tasks;
        bool stopping = false;
        void push(std::function<void()> task);
    };

    static void start_blocking(std::function<void()> body, std::function<void(std::string)> on_spawn_failure);
    static void worker_loop(Queue& queue);

    std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
    std::vector<std::thread> workers_;
};

template <class T>
void TaskRuntime::spawn_blocking(std::string name,
                                 std::function<std::expected<T, std::string>()> job,
                                 std::function<void(std::expected<T, std::string>)> then) {
    auto finish = [queue = queue_, then](std::expected<T, std::string> outcome) {
        queue->push([then, outcome = std::move(outcome)]() mutable { then(std::move(outcome)); });
    };
    start_blocking(
        [name, job = std::move(job), finish]() mutable {
            std::expected<T, std::string> outcome = std::unexpected(std::string());
            try {
                outcome = job();
            } catch (const std::exception& e) {
                outcome = std::unexpected(panic_description(name, e.what()));
            } catch (...) {
                outcome = std::unexpected(panic_description(name, {}));
            }
            finish(std::move(outcome));
        },
        [name, finish](std::string message) { finish(std::unexpected(panic_description(name, message))); });
}

}  // namespace shell
