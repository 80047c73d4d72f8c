// The Wayland virtual keyboard against a real compositor: headless sway, run
// as an unprivileged user by tests/wayland/run-sway, with a GTK window of that
// user's to type into. The test talks to sway as root through the display's
// full path.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-server.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../common/test_support.h"
#include "platform/keyboard_linux.h"
#include "posix_env.h"
#include "shell_command.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Key;
using shell_command::quoted;
using shell_command::wait_until;

const std::string run_sway = QUENWIX_SOURCE_DIR "/tests/wayland/run-sway";
const std::string target_window = QUENWIX_BUILD_DIR "/tests/target_window";

// A program in a process group of its own, ended with its group.
class Child {
public:
    explicit Child(std::vector<std::string> argv) {
        pid_ = ::fork();
        if (pid_ != 0) return;
        ::setpgid(0, 0);
        std::vector<char*> args;
        for (auto& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ~Child() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

private:
    pid_t pid_ = -1;
};

class VirtualKeyboard : public testing::Test {
protected:
    // One sway for the suite, with a keyboard on its seat as a desktop has.
    static void SetUpTestSuite() {
        dir_ = fs::temp_directory_path() / ("quenwix-sway-" + std::to_string(::getpid()));
        const auto started = shell_command::run(run_sway + " start " + quoted(dir_.string()) + " --keyboard");
        ASSERT_EQ(started.status, 0) << started.output;
        std::ifstream env(dir_ / "env");
        for (std::string line; std::getline(env, line);)
            if (auto equals = line.find('='); equals != std::string::npos)
                session_[line.substr(0, equals)] = line.substr(equals + 1);
    }

    static void TearDownTestSuite() { shell_command::run(run_sway + " stop " + quoted(dir_.string())); }

    void SetUp() override {
        ASSERT_FALSE(session_["WAYLAND_DISPLAY"].empty()) << "sway did not start";
        env_.set("WAYLAND_DISPLAY", session_["WAYLAND_DISPLAY"]);
        env_.set("XDG_RUNTIME_DIR", session_["XDG_RUNTIME_DIR"]);
        // The layout the keyboard uploads; the characters below are on it.
        env_.set("XKB_DEFAULT_LAYOUT", "us");
        for (const char* name :
             {"XKB_DEFAULT_RULES", "XKB_DEFAULT_MODEL", "XKB_DEFAULT_VARIANT", "XKB_DEFAULT_OPTIONS"})
            env_.unset(name);
    }

    // A new GTK window of the test user's, which sway gives the focus.
    fs::path open_target(const std::string& name) {
        const fs::path file = fs::path(session_["XDG_RUNTIME_DIR"]) / name;
        targets_.push_back(std::make_unique<Child>(
            std::vector<std::string>{run_sway, "as-user", dir_.string(), target_window, name, file.string()}));
        const bool focused =
            wait_until([&] { return test_support::read_all(file.string() + ".focus") == "focused"; }, 20s);
        EXPECT_TRUE(focused) << name << " did not get the keyboard focus";
        return file;
    }

    static bool shows(const fs::path& file, const std::string& text) {
        return wait_until([&] { return test_support::read_all(file) == text; }, 5s);
    }

    static inline fs::path dir_;
    static inline std::map<std::string, std::string> session_;
    posix_env::ScopedEnv env_;
    std::vector<std::unique_ptr<Child>> targets_;
};

TEST_F(VirtualKeyboard, pastes_the_clipboard_with_control_v_and_with_shift_insert) {
    struct Case {
        const char* name;
        Key modifier;
        Key key;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"control-v", Key::control(), Key::typing(U'v'), "Grüße aus Wayland"},
        {"shift-insert", Key::shift(), Key::insert(), "pasted with Shift+Insert"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = open_target(c.name);
        // The clipboard's owner has to stay until the paste has read it.
        Child copier({"wl-copy", "--foreground", "--", c.text});
        ASSERT_TRUE(wait_until([&] { return shell_command::run("wl-paste -n").output == c.text; }, 10s));

        auto keyboard = platform::open_virtual_keyboard();
        ASSERT_TRUE(keyboard) << keyboard.error();
        ASSERT_TRUE((*keyboard)->press(c.modifier));
        ASSERT_TRUE((*keyboard)->click(c.key));
        ASSERT_TRUE((*keyboard)->release(c.modifier));
        EXPECT_TRUE(shows(target, c.text)) << "the window shows \"" << test_support::read_all(target) << "\"";
    }
}

TEST_F(VirtualKeyboard, types_each_character_with_the_modifiers_its_level_needs) {
    const fs::path target = open_target("typed");
    auto keyboard = platform::open_virtual_keyboard();
    ASSERT_TRUE(keyboard) << keyboard.error();
    // "€" is on the third level of the US layout: AltGr, found by what it does.
    const std::u32string text = U"Hello, World! (42) ~_|\"{}€";
    for (char32_t c : text) ASSERT_TRUE((*keyboard)->click(Key::typing(c))) << static_cast<unsigned>(c);
    EXPECT_TRUE(shows(target, "Hello, World! (42) ~_|\"{}€")) << test_support::read_all(target);

    // A character the layout has no key for is refused; nothing is typed.
    const std::vector<std::pair<char32_t, std::string>> missing = {
        {U'語', "The keyboard layout in use has no key that types \"語\"."},
        {U'\a', "The keyboard layout in use has no key that types U+0007."},
    };
    for (const auto& [c, message] : missing) {
        auto clicked = (*keyboard)->click(Key::typing(c));
        ASSERT_FALSE(clicked) << message;
        EXPECT_EQ(clicked.error(), message);
    }
    ASSERT_TRUE((*keyboard)->click(Key::typing(U'.')));
    EXPECT_TRUE(shows(target, "Hello, World! (42) ~_|\"{}€.")) << test_support::read_all(target);
}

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
