// What the application of every back end holds and does the same way: the
// context, the plugins, the router (with the access control and the
// dispatcher), where the page comes from, the task runtime and the list of
// open windows. A back end adds its event loop and its windows (`WebWindowT`,
// which has `label()` and `web_view()`).
#pragma once

#include <algorithm>
#include <cstdio>
#include <exception>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/dirs.h"
#include "platform/expected.h"
#include "shell/acl.h"
#include "shell/app.h"
#include "shell/core_plugins.h"
#include "shell/router.h"

namespace shell {

// Runs one piece of the event loop's work. Work that throws must not take the
// loop, and the window, down with it, nor unwind through the system's frames.
inline void run_loop_work(const std::function<void()>& work) noexcept {
    try {
        work();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Work on the event loop failed: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "Work on the event loop failed\n");
    }
}

// The window requests every back end carries out the same way: at once on the
// event loop's thread, else posted there (and reported as done); a closed
// window refuses them, and a posted one is dropped when the window is gone.
// `Derived` supplies `closed()` and the `do_` actions, befriending this class.
template <class Derived>
class WindowCommon : public Window, public std::enable_shared_from_this<Derived> {
public:
    std::expected<void, std::string> unminimize() override { return request(&Derived::do_unminimize); }
    std::expected<void, std::string> show() override { return request(&Derived::do_show); }
    std::expected<void, std::string> hide() override { return request(&Derived::do_hide); }
    std::expected<void, std::string> set_focus() override { return request(&Derived::do_focus); }
    std::expected<void, std::string> toggle_maximize() override { return request(&Derived::do_toggle_maximize); }

    void eval_script(std::string script) override {
        on_loop([script = std::move(script)](Derived& self) mutable { self.do_eval_script(std::move(script)); });
    }
    void toggle_devtools() override {
        on_loop([](Derived& self) { self.do_toggle_devtools(); });
    }

protected:
    explicit WindowCommon(EventLoop& loop) : loop_(loop) {}

private:
    Derived& self() { return static_cast<Derived&>(*this); }

    std::expected<void, std::string> request(void (Derived::*action)()) {
        if (loop_.on_loop_thread()) {
            if (self().closed()) return fail("The window has been closed");
            (self().*action)();
            return {};
        }
        loop_.post([weak = this->weak_from_this(), action] {
            if (auto window = weak.lock(); window && !window->closed()) ((*window).*action)();
        });
        return {};
    }

    template <class Work>
    void on_loop(Work work) {
        if (loop_.on_loop_thread()) return work(self());
        loop_.post([weak = this->weak_from_this(), work = std::move(work)]() mutable {
            if (auto window = weak.lock()) work(*window);
        });
    }

    EventLoop& loop_;
};

template <class WebWindowT>
class AppCommon : public AppHandle {
public:
    AppCommon(Context context, std::vector<std::unique_ptr<Plugin>> plugins, Dispatcher dispatcher,
              KnownFolders folders, std::string (*base_url_of)(const Context&))
        : context_(std::move(context)),
          page_base_url_(base_url_of(context_)),
          router_(origin_of(page_base_url_), context_.config, plugins_, std::move(dispatcher)) {
        plugins_ = core_plugins(std::move(folders));
        for (auto& plugin : plugins) plugins_.push_back(std::move(plugin));
    }

    const Config& config() const override { return context_.config; }

    std::shared_ptr<Window> window(std::string_view label) override {
        std::lock_guard lock(windows_mutex_);
        for (auto& window : windows_)
            if (window->label() == label) return window;
        return nullptr;
    }

    TaskRuntime& runtime() override {
        std::call_once(runtime_once_, [this] { runtime_ = std::make_unique<TaskRuntime>(); });
        return *runtime_;
    }

    std::expected<std::filesystem::path, std::string> app_data_dir() const override {
        auto data = platform::user_data_dir();
        if (!data) return data;
        return *data / context_.config.identity.identifier;
    }

    std::expected<std::filesystem::path, std::string> resource_dir() const override {
        auto executable = platform::executable_path();
        if (!executable) return executable;
        return executable->parent_path();
    }

    std::expected<void, std::string> initialize_plugins() {
        for (auto& plugin : plugins_)
            if (auto ready = plugin->initialize(*this); !ready) return ready;
        return {};
    }

    // Carries one page call through the origin check, the access control and on.
    void route(std::string_view request_origin, Invocation call) {
        router_.route(*this, request_origin, std::move(call));
    }

    // The label of the window showing `view`; empty for a web view not ours.
    template <class View>
    std::string label_of(View* view) {
        std::lock_guard lock(windows_mutex_);
        for (auto& window : windows_)
            if (view && window->web_view() == view) return window->label();
        return {};
    }

    bool has_open_windows() {
        std::lock_guard lock(windows_mutex_);
        return !windows_.empty();
    }

    void set_exit_step(ExitStep step) { exit_step_ = std::move(step); }

    // After the last window has closed: runs the exit step on a thread of its
    // own, the loop serving on meanwhile, then `quit` on that thread (which
    // must hand the quitting to the loop); without a step, or without a
    // thread to run it on, calls `quit` at once.
    void end_after_exit_step(std::function<void()> quit) {
        if (!exit_step_) return quit();
        try {
            std::thread([step = std::move(exit_step_), quit] {
                step();
                quit();
            }).detach();
        } catch (const std::system_error&) {
            quit();
        }
    }

    const Context& context() const { return context_; }
    // Where the window's pages come from, and the origin its calls must carry.
    const std::string& page_base_url() const { return page_base_url_; }
    const std::string& app_origin() const { return router_.app_origin(); }

protected:
    std::vector<std::unique_ptr<Plugin>>& plugins() override { return plugins_; }

    // Whether the configuration gives a window to open and a page to show in it.
    std::expected<void, std::string> check_windows() const {
        if (context_.config.windows.empty())
            return fail("The configuration lists no window");
        if (app_origin().empty())
            return fail("The configuration's development address \"" + context_.config.dev_url +
                        "\" is not a URL with a host");
        return {};
    }

    void add_window(std::shared_ptr<WebWindowT> window) {
        std::lock_guard lock(windows_mutex_);
        windows_.push_back(std::move(window));
    }

    // Forgets a destroyed window; true when it was the last one.
    bool forget_window(const WebWindowT& closed) {
        std::shared_ptr<WebWindowT> keep;  // released after the lock
        std::lock_guard lock(windows_mutex_);
        auto found = std::ranges::find_if(windows_, [&](auto& w) { return w.get() == &closed; });
        if (found != windows_.end()) {
            keep = *found;
            windows_.erase(found);
        }
        return windows_.empty();
    }

    Context context_;
    std::vector<std::unique_ptr<Plugin>> plugins_;
    std::string page_base_url_;
    Router router_;  // after what it refers to

private:
    std::once_flag runtime_once_;
    std::unique_ptr<TaskRuntime> runtime_;
    std::mutex windows_mutex_;
    std::vector<std::shared_ptr<WebWindowT>> windows_;
    ExitStep exit_step_;
};

}  // namespace shell
