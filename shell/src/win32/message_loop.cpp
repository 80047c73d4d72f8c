#include "message_loop.h"

#include <cstdio>
#include <exception>
#include <utility>

#include "platform/error.h"
#include "platform/expected.h"
#include "shell/src/app_common.h"

namespace shell::win32 {

namespace {

constexpr const wchar_t* window_class = L"QuenwixMessageLoop";
// The one message the window receives from post(): "there is work queued".
constexpr UINT wake_message = WM_APP + 1;

std::expected<void, std::string> register_window_class() {
    static const std::expected<void, std::string> registered = []() -> std::expected<void, std::string> {
        WNDCLASSEXW type{};
        type.cbSize = sizeof type;
        type.lpfnWndProc = DefWindowProcW;  // each window sets its own procedure once made
        type.hInstance = GetModuleHandleW(nullptr);
        type.lpszClassName = window_class;
        if (!RegisterClassExW(&type) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
            return fail(platform::last_os_error_text());
        return {};
    }();
    return registered;
}

}  // namespace

std::expected<std::unique_ptr<MessageLoop>, std::string> MessageLoop::create() {
    if (auto registered = register_window_class(); !registered)
        return fail("Could not set up the event loop: " + registered.error());
    std::unique_ptr<MessageLoop> loop(new MessageLoop());
    loop->thread_ = GetCurrentThreadId();
    loop->window_ = CreateWindowExW(0, window_class, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    GetModuleHandleW(nullptr), nullptr);
    if (!loop->window_) return fail("Could not set up the event loop: " + platform::last_os_error_text());
    SetWindowLongPtrW(loop->window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(loop.get()));
    SetWindowLongPtrW(loop->window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&MessageLoop::window_procedure));
    return loop;
}

MessageLoop::~MessageLoop() {
    if (!window_) return;
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    if (on_loop_thread()) DestroyWindow(window_);
}

void MessageLoop::post(std::function<void()> work) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
        wake = !std::exchange(wake_pending_, true);
    }
    if (!wake) return;
    // Fails only when the thread's queue is full (10,000 messages), that is when
    // the loop has stopped; the next post tries again.
    if (!PostMessageW(window_, wake_message, 0, 0)) {
        std::lock_guard lock(mutex_);
        wake_pending_ = false;
    }
}

// One piece of work per wake-up message, and the next message posted before
// the piece runs: work that pumps messages itself (a modal loop) then runs the
// rest from inside, and the order stays as posted.
void MessageLoop::drain() {
    std::function<void()> work;
    bool more = false;
    {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) {
            wake_pending_ = false;
            return;
        }
        work = std::move(queue_.front());
        queue_.pop_front();
        more = !queue_.empty();
        if (!more) wake_pending_ = false;
    }
    if (more && !PostMessageW(window_, wake_message, 0, 0)) {
        std::lock_guard lock(mutex_);
        wake_pending_ = false;
    }
    run_loop_work(work);
}

LRESULT CALLBACK MessageLoop::window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* loop = reinterpret_cast<MessageLoop*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == wake_message && loop) {
        loop->drain();
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

int MessageLoop::run(std::function<bool(MSG&)> filter) {
    MSG message;
    while (true) {
        const BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got == 0) return static_cast<int>(message.wParam);
        // Only an invalid window handle or message pointer makes GetMessage
        // fail, and neither is passed.
        if (got == -1) return -1;
        if (filter && filter(message)) continue;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

void MessageLoop::quit(int code) {
    post([code] { PostQuitMessage(code); });
}

LoopThread::LoopThread() {
    std::promise<void> ready;
    auto made = ready.get_future();
    thread_ = std::thread([this, &ready] {
        auto loop = MessageLoop::create();
        if (!loop) {
            error_ = loop.error();
            ready.set_value();
            return;
        }
        loop_ = loop->get();
        ready.set_value();
        (*loop)->run();
        std::lock_guard lock(mutex_);
        loop_ = nullptr;
        loop->reset();
    });
    made.wait();
}

LoopThread::~LoopThread() {
    {
        // The loop may have been ended by its own work already.
        std::lock_guard lock(mutex_);
        if (loop_) loop_->quit();
    }
    thread_.join();
}

}  // namespace shell::win32
