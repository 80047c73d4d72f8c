// The dictation shortcut on Windows' hot-key service, with the real event loop
// on a thread of its own: registration, a combination another program holds,
// and a press from the keyboard arriving as Pressed then Released.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../unit/fake_app.h"
#include "app/src/lib.h"
#include "desktop.h"
#include "shell/global_shortcut.h"
#include "shell/src/win32/message_loop.h"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view dictation = "CommandOrControl+Shift+Space";

// An application on a real Win32 event loop, with the shortcut plugin
// recording what reaches the handler, and on which thread.
class LoopApp : public test::FakeApp {
public:
    LoopApp() {
        plugin_list.push_back(shell::global_shortcut(
            [this](shell::AppHandle& app, const shell::Shortcut&, shell::ShortcutEvent event) {
                std::lock_guard lock(mutex_);
                states_.push_back(event.state);
                if (!app.loop().on_loop_thread()) off_loop_ = true;
            }));
        initialized_ = thread_.call([this] { return bool(plugin_list.back()->initialize(*this)); });
    }
    ~LoopApp() override {
        // The service's window belongs to the loop's thread and goes with it.
        thread_.call([this] { plugin_list.clear(); });
    }

    shell::EventLoop& loop() override { return *thread_.loop(); }
    bool initialized() const { return initialized_; }

    std::expected<void, std::string> register_shortcut(std::string_view text) {
        return thread_.call([&] { return plugin<shell::GlobalShortcut>()->register_shortcut(text); });
    }
    template <class F>
    auto on_loop(F work) {
        return thread_.call(std::move(work));
    }

    std::vector<shell::ShortcutState> states() {
        std::lock_guard lock(mutex_);
        return states_;
    }
    bool delivered_off_the_loop() {
        std::lock_guard lock(mutex_);
        return off_loop_;
    }

private:
    shell::win32::LoopThread thread_;
    bool initialized_ = false;
    std::mutex mutex_;
    std::vector<shell::ShortcutState> states_;
    bool off_loop_ = false;
};

// Registers Ctrl+Shift+Space in another process; gives its first line.
std::string holder_says(desktop::Tool& holder) { return holder.line().value_or("<nothing>"); }

std::wstring holder_command() { return L"\"" + desktop::tool_path(L"hotkey_holder.exe").wstring() + L"\""; }

TEST(DictationShortcut, holds_the_combination_system_wide_until_the_service_goes) {
    {
        LoopApp app;
        ASSERT_TRUE(app.initialized());
        ASSERT_TRUE(app.register_shortcut(dictation));
        desktop::Tool other(holder_command());
        EXPECT_EQ(holder_says(other), "refused 1409");
    }
    desktop::Tool other(holder_command());
    EXPECT_EQ(holder_says(other), "registered") << "the registration outlived the service";
}

TEST(DictationShortcut, a_combination_another_program_holds_is_reported_on_standard_error) {
    desktop::Tool other(holder_command());
    ASSERT_EQ(holder_says(other), "registered");

    LoopApp app;
    ASSERT_TRUE(app.initialized());
    testing::internal::CaptureStderr();
    const bool succeeded = app.on_loop([&] { return bool(quenwix::register_dictation_shortcut(app)); });
    const std::string written = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(succeeded) << "start-up goes on without the shortcut";
    EXPECT_TRUE(written.starts_with("Could not register global shortcut: ")) << written;
    EXPECT_TRUE(written.ends_with(" (os error 1409)\n")) << written;
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << written;
}

// Where a press comes from: synthetic input, or (under Wine) a key of the X
// server, which reaches Wine's hot keys only while a Wine window has the focus.
struct Keyboard {
    const char* name;
    bool (*available)();
    void (*hold)();
    void (*lift)();
};

constexpr const wchar_t* focus_window_title = L"Quenwix shortcut test";

bool xdotool(const std::wstring& arguments) { return desktop::run_unix(L"/usr/bin/xdotool", arguments) == 0u; }

const Keyboard keyboards[] = {
    {"SendInput", [] { return true; },
     [] {
         desktop::send_keys({{VK_CONTROL, true}, {VK_SHIFT, true}, {VK_SPACE, true}});
         // The keyboard repeats a held key.
         for (int i = 0; i < 5; ++i) desktop::send_keys({{VK_SPACE, true}});
     },
     [] { desktop::send_keys({{VK_SPACE, false}, {VK_SHIFT, false}, {VK_CONTROL, false}}); }},
    {"the X server", [] { return desktop::under_wine() && GetFileAttributesW(L"Z:\\usr\\bin\\xdotool") != INVALID_FILE_ATTRIBUTES; },
     [] {
         xdotool(L"search --sync --name \"^Quenwix shortcut test$\" windowfocus --sync");
         xdotool(L"keydown ctrl+shift+space");
     },
     [] { xdotool(L"keyup space shift ctrl"); }},
};

TEST(DictationShortcut, a_press_arrives_once_while_held_and_its_release_when_the_keys_are_lifted) {
    for (const Keyboard& keyboard : keyboards) {
        if (!keyboard.available()) {
            std::printf("(a press from %s needs Wine and xdotool; not tried)\n", keyboard.name);
            continue;
        }
        LoopApp app;
        ASSERT_TRUE(app.initialized());
        ASSERT_TRUE(app.register_shortcut(dictation));
        // A window of ours to hold the focus, as the program's own window does.
        HWND window = app.on_loop([] {
            HWND made = CreateWindowExW(0, L"STATIC", focus_window_title, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 50, 50,
                                        300, 200, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
            SetForegroundWindow(made);
            return made;
        });
        ASSERT_TRUE(window);

        keyboard.hold();
        EXPECT_TRUE(desktop::wait_until([&] { return !app.states().empty(); }, 5s)) << "no press from " << keyboard.name;
        // The keys are still down: one press so far, and no release.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(app.states(), std::vector{shell::ShortcutState::Pressed}) << "while held, from " << keyboard.name;

        keyboard.lift();
        EXPECT_TRUE(desktop::wait_until([&] { return app.states().size() >= 2; }, 5s));
        EXPECT_EQ(app.states(), (std::vector{shell::ShortcutState::Pressed, shell::ShortcutState::Released}))
            << "from " << keyboard.name;
        EXPECT_FALSE(app.delivered_off_the_loop());
        app.on_loop([window] { DestroyWindow(window); });
    }
}

}  // namespace
