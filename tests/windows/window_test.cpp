// The Win32 window of the shell, without its web view (Wine has no WebView2
// runtime): the configured size and minimum at the monitor's scale, and the
// window requests the dictation shortcut and the insertion make.
#include <gtest/gtest.h>

#include <windows.h>

#include <thread>

#include "app/src/context.h"
#include "shell/src/win32/webview_app.h"

namespace {

using shell::win32::App;
using shell::win32::MessageLoop;
using shell::win32::WebWindow;

// Runs what is waiting on this thread's queue, the loop's posted work included.
void pump() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        // PM_REMOVE has already taken the quit message off the queue, so skipping it lets the loop
        // drain whatever is still waiting behind it.
        if (message.message == WM_QUIT) continue;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

// Each test gets its own app and window, created on the test's thread, so posted work runs only
// when that thread pumps messages.
class ShellWindow : public testing::Test {
protected:
    void SetUp() override {
        auto loop = MessageLoop::create();
        // A fatal failure here skips the test body but not TearDown, which therefore has to cope
        // with a null window_.
        ASSERT_TRUE(loop) << loop.error();
        context_ = quenwix::generate_context();
        // front() below needs at least one configured window.
        ASSERT_FALSE(context_.config.windows.empty());
        app_ = std::make_unique<App>(context_, std::vector<std::unique_ptr<shell::Plugin>>{}, shell::Dispatcher{},
                                     false, std::move(*loop), shell::win32::WebView2Runtime{});
        auto window = WebWindow::create(*app_, context_.config.windows.front(), nullptr);
        ASSERT_TRUE(window) << window.error();
        window_ = std::move(*window);
        pump();
    }
    void TearDown() override {
        window_.reset();
        pump();
    }

    // Logical pixels at the window's scale.
    shell::Size scaled(int width, int height) const {
        const double scale = window_->state().scale_factor;
        // Adding a half before the cast rounds to the nearest pixel instead of cutting down: 860
        // at a scale of 1.25 gives 1075.5, cut to 1075.
        return {static_cast<int>(width * scale + 0.5), static_cast<int>(height * scale + 0.5)};
    }

    // Members are destroyed in reverse order, so the window goes before the app it was created
    // from.
    shell::Context context_;
    std::unique_ptr<App> app_;
    std::shared_ptr<WebWindow> window_;
};

TEST_F(ShellWindow, opens_titled_at_the_configured_size_and_cannot_be_made_smaller_than_the_minimum) {
    EXPECT_EQ(window_->state().title, "Quenwix");
    EXPECT_TRUE(window_->state().visible);
    const auto opened = window_->state().inner_size;
    EXPECT_EQ(opened.width, scaled(860, 640).width);
    EXPECT_EQ(opened.height, scaled(860, 640).height);

    // The call comes from the window's own thread, so its size messages are handled before it
    // returns and the state can be read without pumping.
    SetWindowPos(window_->hwnd(), nullptr, 0, 0, 100, 100, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    const auto shrunk = window_->state().inner_size;
    EXPECT_EQ(shrunk.width, scaled(520, 480).width);
    EXPECT_EQ(shrunk.height, scaled(520, 480).height);

    // Larger than the minimum is the user's to choose.
    const auto outer = window_->state().outer_size;
    // The frame keeps its thickness, so growing the outer size grows the inner size equally: at
    // scale 1, 520 by 480 becomes 620 by 530.
    SetWindowPos(window_->hwnd(), nullptr, 0, 0, outer.width + 100, outer.height + 50,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    EXPECT_EQ(window_->state().inner_size.width, shrunk.width + 100);
    EXPECT_EQ(window_->state().inner_size.height, shrunk.height + 50);
}

TEST_F(ShellWindow, focusing_neither_shows_nor_restores_and_the_shortcuts_order_brings_the_window_back) {
    ASSERT_TRUE(window_->hide());
    EXPECT_FALSE(window_->state().visible);
    ASSERT_TRUE(window_->set_focus());
    EXPECT_FALSE(window_->state().visible) << "a focus request showed a hidden window";

    // The window is hidden but not minimised here, so unminimize must also succeed when there is
    // nothing to restore.
    ASSERT_TRUE(window_->unminimize());
    ASSERT_TRUE(window_->show());
    ASSERT_TRUE(window_->set_focus());
    EXPECT_TRUE(window_->state().visible);
    EXPECT_FALSE(window_->state().minimized);

    ShowWindow(window_->hwnd(), SW_MINIMIZE);
    ASSERT_TRUE(window_->state().minimized);
    ASSERT_TRUE(window_->set_focus());
    EXPECT_TRUE(window_->state().minimized) << "a focus request restored a minimised window";

    ASSERT_TRUE(window_->unminimize());
    ASSERT_TRUE(window_->show());
    EXPECT_FALSE(window_->state().minimized);
    EXPECT_TRUE(window_->state().visible);
}

TEST_F(ShellWindow, requests_from_another_thread_are_carried_out_by_the_loop) {
    std::expected<void, std::string> answer;
    // This thread is blocked in join and pumps nothing, so hide() must return without waiting for
    // the loop; its success means the request was accepted, not yet carried out.
    std::thread([&] { answer = window_->hide(); }).join();
    EXPECT_TRUE(answer);
    EXPECT_TRUE(window_->state().visible) << "hidden before the loop ran";
    pump();
    EXPECT_FALSE(window_->state().visible);
}

TEST_F(ShellWindow, requests_to_a_closed_window_say_so) {
    // Only the native window goes; window_ still owns the object, so the calls below remain valid.
    DestroyWindow(window_->hwnd());
    pump();
    ASSERT_TRUE(window_->closed());
    for (auto request : {&shell::Window::unminimize, &shell::Window::show, &shell::Window::hide,
                         &shell::Window::set_focus, &shell::Window::toggle_maximize}) {
        auto answer = ((*window_).*request)();
        // Must be fatal, since error() may only be read when the answer holds one.
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), "The window has been closed");
    }
}

}  // namespace
