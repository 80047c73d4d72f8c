// Why the Wayland virtual keyboard cannot open: no display, no compositor, or
// a compositor without the protocol. Typing into a real compositor is tested
// on headless sway (tests/wayland).
#include <gtest/gtest.h>
#include <unistd.h>
#include <wayland-server.h>

#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/keyboard_linux.h"
#include "posix_env.h"

namespace {

namespace fs = std::filesystem;

// A compositor without the protocol, as GNOME and KDE are: it offers nothing.
class BareCompositor {
public:
    explicit BareCompositor(const std::string& name) : display_(wl_display_create()) {
        ok_ = display_ && wl_display_add_socket(display_, name.c_str()) == 0;
        if (ok_) thread_ = std::thread([this] { wl_display_run(display_); });
    }
    ~BareCompositor() {
        if (thread_.joinable()) {
            wl_display_terminate(display_);
            thread_.join();
        }
        if (display_) wl_display_destroy(display_);
    }
    BareCompositor(const BareCompositor&) = delete;
    BareCompositor& operator=(const BareCompositor&) = delete;
    bool ok() const { return ok_; }

private:
    wl_display* display_;
    bool ok_ = false;
    std::thread thread_;
};

TEST(VirtualKeyboardOpen, says_why_there_is_no_compositor_to_type_to) {
    const fs::path runtime = fs::temp_directory_path() / ("quenwix-bare-" + std::to_string(::getpid()));
    fs::create_directories(runtime);
    posix_env::ScopedEnv runtime_env;
    runtime_env.set("XDG_RUNTIME_DIR", runtime.string());
    BareCompositor bare("wayland-bare");
    ASSERT_TRUE(bare.ok());

    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "there is no Wayland display to send keys to (WAYLAND_DISPLAY is not set)"},
        {"/nonexistent/wayland-9", "cannot connect to the Wayland compositor at \"/nonexistent/wayland-9\""},
        {"wayland-bare", "this Wayland desktop offers no virtual keyboard"},
    };
    for (const auto& [display, message] : cases) {
        posix_env::ScopedEnv env;
        if (display.empty()) env.unset("WAYLAND_DISPLAY");
        else env.set("WAYLAND_DISPLAY", display);
        auto keyboard = platform::open_virtual_keyboard();
        ASSERT_FALSE(keyboard) << display;
        EXPECT_EQ(keyboard.error(), message);
    }
    std::error_code ignored;
    fs::remove_all(runtime, ignored);
}

}  // namespace
