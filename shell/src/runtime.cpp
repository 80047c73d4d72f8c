/*
 * Runs work off the caller's thread. Short tasks pass through one mutex-guarded queue to a fixed
 * set of workers, which sleep on its condition variable until a task or the stop flag appears.
 * Bodies that may block get a detached thread each, so they cannot hold up the queue.
 */
#include "shell/runtime.h"

#include <algorithm>
#include <system_error>

namespace shell {

TaskRuntime::TaskRuntime(std::size_t workers) {
    // hardware_concurrency() may return 0 when the count is unknown; the floor of two still gives
    // a working pool.
    if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
    workers_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { worker_loop(queue_); });
}

// Waits for tasks already running, but those still queued are dropped, since workers test the flag
// before taking one. Detached threads are not waited for.
TaskRuntime::~TaskRuntime() {
    {
        std::lock_guard lock(queue_.mutex);
        queue_.stopping = true;
    }
    queue_.wake.notify_all();
    for (auto& worker : workers_) worker.join();
}

void TaskRuntime::Queue::push(std::function<void()> task) {
    {
        std::lock_guard lock(mutex);
        if (stopping) return;
        tasks.push_back(std::move(task));
    }
    wake.notify_one();
}

void TaskRuntime::spawn(std::function<void()> task) { queue_.push(std::move(task)); }

void TaskRuntime::worker_loop(Queue& queue) {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(queue.mutex);
            queue.wake.wait(lock, [&] { return queue.stopping || !queue.tasks.empty(); });
            if (queue.stopping) return;
            task = std::move(queue.tasks.front());
            queue.tasks.pop_front();
        }
        // A task answers its own call; one that throws must not take the
        // worker, and with it every later call, down.
        try {
            task();
        } catch (...) {
        }
    }
}

void TaskRuntime::start_blocking(std::function<void()> body, std::function<void(std::string)> on_spawn_failure) {
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error&) {
        on_spawn_failure("failed to spawn thread");
    }
}

std::string TaskRuntime::panic_description(std::string_view task, std::string_view message) {
    std::string text = "task ";
    text += task;
    text += " panicked";
    if (!message.empty()) {
        text += " with message \"";
        text += message;
        text += '"';
    }
    return text;
}

}  // namespace shell
