// Why the Wayland virtual keyboard cannot open: no display, no compositor, or
// a compositor without the protocol; and what it hands a compositor that has
// it. Typing into a real compositor is tested on headless sway (tests/wayland).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <wayland-server.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/keyboard_linux.h"
#include "platform/virtual_keyboard_protocol.h"
#include "posix_env.h"

namespace {

namespace fs = std::filesystem;

// What a stand-in compositor offers: nothing, as GNOME and KDE offer no
// virtual keyboard, or a seat and the virtual keyboard, as wlroots does.
enum class Offer { nothing, virtual_keyboard };

// The requests of the virtual keyboard and its manager, in the order of the
// protocol (platform/virtual_keyboard_protocol.h).
struct ManagerRequests {
    void (*create_virtual_keyboard)(wl_client*, wl_resource*, wl_resource* seat, std::uint32_t id);
};
struct KeyboardRequests {
    void (*keymap)(wl_client*, wl_resource*, std::uint32_t format, std::int32_t fd, std::uint32_t size);
    void (*key)(wl_client*, wl_resource*, std::uint32_t, std::uint32_t, std::uint32_t);
    void (*modifiers)(wl_client*, wl_resource*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t);
    void (*destroy)(wl_client*, wl_resource*);
};

class StandInCompositor {
public:
    StandInCompositor(const std::string& name, Offer offer) : display_(wl_display_create()) {
        ok_ = display_ && wl_display_add_socket(display_, name.c_str()) == 0;
        if (ok_ && offer == Offer::virtual_keyboard) {
            ok_ = wl_global_create(display_, &wl_seat_interface, 1, this, bind_seat) &&
                  wl_global_create(display_, &virtual_keyboard_manager_interface, 1, this, bind_manager);
        }
        if (ok_) thread_ = std::thread([this] { wl_display_run(display_); });
    }
    ~StandInCompositor() {
        if (thread_.joinable()) {
            wl_display_terminate(display_);
            thread_.join();
        }
        if (display_) wl_display_destroy(display_);
    }
    StandInCompositor(const StandInCompositor&) = delete;
    StandInCompositor& operator=(const StandInCompositor&) = delete;
    bool ok() const { return ok_; }
    // The seals of the last keymap file a keyboard handed over; -1 before one came.
    int keymap_seals() const { return keymap_seals_; }

private:
    // The client asks nothing of the seat: it only names it.
    static void bind_seat(wl_client* client, void*, std::uint32_t version, std::uint32_t id) {
        wl_resource_create(client, &wl_seat_interface, static_cast<int>(version), id);
    }
    static void bind_manager(wl_client* client, void* self, std::uint32_t version, std::uint32_t id) {
        static const ManagerRequests requests = {create_keyboard};
        wl_resource* manager =
            wl_resource_create(client, &virtual_keyboard_manager_interface, static_cast<int>(version), id);
        wl_resource_set_implementation(manager, &requests, self, nullptr);
    }
    static void create_keyboard(wl_client* client, wl_resource* manager, wl_resource*, std::uint32_t id) {
        static const KeyboardRequests requests = {
            [](wl_client*, wl_resource* keyboard, std::uint32_t, std::int32_t fd, std::uint32_t) {
                static_cast<StandInCompositor*>(wl_resource_get_user_data(keyboard))->keymap_seals_ =
                    fcntl(fd, F_GET_SEALS);
                close(fd);
            },
            [](wl_client*, wl_resource*, std::uint32_t, std::uint32_t, std::uint32_t) {},
            [](wl_client*, wl_resource*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {},
            [](wl_client*, wl_resource* keyboard) { wl_resource_destroy(keyboard); },
        };
        wl_resource* keyboard = wl_resource_create(client, &virtual_keyboard_interface, 1, id);
        wl_resource_set_implementation(keyboard, &requests, wl_resource_get_user_data(manager), nullptr);
    }

    wl_display* display_;
    bool ok_ = false;
    std::atomic<int> keymap_seals_ = -1;
    std::thread thread_;
};

// A runtime folder of the test's own for the stand-in compositors' sockets.
class RuntimeDir {
public:
    RuntimeDir() : path_(fs::temp_directory_path() / ("quenwix-bare-" + std::to_string(::getpid()))) {
        fs::create_directories(path_);
        env_.set("XDG_RUNTIME_DIR", path_.string());
    }
    ~RuntimeDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }

private:
    fs::path path_;
    posix_env::ScopedEnv env_;
};

TEST(VirtualKeyboardOpen, says_why_there_is_no_compositor_to_type_to) {
    RuntimeDir runtime;
    StandInCompositor bare("wayland-bare", Offer::nothing);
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
}

// The compositor maps the layout and reads it when it likes: the file must
// not change or shrink under it.
TEST(VirtualKeyboardOpen, hands_the_compositor_a_sealed_layout) {
    RuntimeDir runtime;
    StandInCompositor compositor("wayland-keys", Offer::virtual_keyboard);
    ASSERT_TRUE(compositor.ok());
    posix_env::ScopedEnv env;
    env.set("WAYLAND_DISPLAY", "wayland-keys");
    auto keyboard = platform::open_virtual_keyboard();
    ASSERT_TRUE(keyboard) << keyboard.error();
    EXPECT_EQ(compositor.keymap_seals(), F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
}

}  // namespace
