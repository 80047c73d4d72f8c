// The shell's event loop on Windows: the thread's message queue, pumped by
// run(), with a message-only window through which work posted from any thread
// reaches the loop's thread. Work keeps running while a modal loop (a window
// being dragged, a message box) pumps messages instead of run().
#pragma once

#include <windows.h>

#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

#include "shell/app.h"

namespace shell::win32 {

class MessageLoop final : public EventLoop {
public:
    // Makes the loop of the calling thread: the thread that must call run().
    static std::expected<std::unique_ptr<MessageLoop>, std::string> create();
    // On the loop's thread. Work still queued is dropped.
    ~MessageLoop() override;
    MessageLoop(const MessageLoop&) = delete;
    MessageLoop& operator=(const MessageLoop&) = delete;

    // From any thread; the work runs on the loop's thread in the order posted.
    // Work that throws is reported on standard error and the loop goes on.
    void post(std::function<void()> work) override;
    bool on_loop_thread() const override { return GetCurrentThreadId() == thread_; }

    // Pumps the thread's messages until quit(); gives the code passed to it.
    // `filter` sees each message first and may take it (dialog navigation,
    // accelerators) by returning true.
    int run(std::function<bool(MSG&)> filter = {});
    // Ends run() once the work in hand is done; from any thread.
    void quit(int code = 0);

    // The loop's message-only window, for services that want their messages
    // on the loop's thread without a window of their own.
    HWND window() const { return window_; }

private:
    MessageLoop() = default;
    static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    void drain();

    DWORD thread_ = 0;
    HWND window_ = nullptr;
    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    bool wake_pending_ = false;  // a wake-up message is on its way to window_
};

// A MessageLoop running on a thread of its own, for programs and tests whose
// first thread is busy with something else. Ends the loop and joins the thread
// when destroyed.
class LoopThread {
public:
    LoopThread();
    ~LoopThread();
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    // Nothing when the loop could not be made; error() says why.
    MessageLoop* loop() { return loop_; }
    const std::string& error() const { return error_; }

    // Runs `work` on the loop's thread and waits for its result.
    template <class F>
    std::invoke_result_t<F&> call(F work) {
        using T = std::invoke_result_t<F&>;
        if (loop_->on_loop_thread()) return work();
        auto task = std::make_shared<std::packaged_task<T()>>(std::move(work));
        auto result = task->get_future();
        loop_->post([task] { (*task)(); });
        return result.get();
    }

private:
    std::thread thread_;
    std::mutex mutex_;
    MessageLoop* loop_ = nullptr;  // while the loop runs
    std::string error_;
};

}  // namespace shell::win32
