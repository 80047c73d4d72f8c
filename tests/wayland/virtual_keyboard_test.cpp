// The Wayland virtual keyboard against a real compositor: headless sway with a
// GTK window of the test user's to type into. The test talks to sway as root
// through the display's full path.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../integration/target.h"
#include "../system/posix_env.h"
#include "platform/keyboard_linux.h"
#include "sway_session.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Key;

class VirtualKeyboard : public testing::Test {
protected:
    // One sway for the suite, with a keyboard on its seat as a desktop has.
    static void SetUpTestSuite() {
        if (wayland::SwaySession::unavailable()) return;
        sway_ = new wayland::SwaySession;
        if (auto started = sway_->start({}); !started) start_error_ = started.error();
        if (fs::exists(harness::target_binary())) target_ = sway_->carry(harness::target_binary());
    }

    static void TearDownTestSuite() {
        delete sway_;
        sway_ = nullptr;
    }

    void SetUp() override {
        if (auto reason = wayland::SwaySession::unavailable()) GTEST_SKIP() << *reason;
        ASSERT_TRUE(start_error_.empty()) << start_error_;
        for (const char* name : {"WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"}) env_.set(name, sway_->variable(name));
    }

    // A new GTK window of the test user's, which sway gives the focus.
    fs::path open_target(const std::string& name) {
        const fs::path file = sway_->runtime_dir() / name;
        auto target = sway_->spawn_as_user({target_.string(), name, file.string()}, {}, {});
        EXPECT_TRUE(target) << target.error();
        if (target) targets_.push_back(std::move(*target));
        EXPECT_TRUE(harness::wait_until([&] { return harness::read_text_file(file.string() + ".focus") == "focused"; },
                                        20s))
            << name << " did not get the keyboard focus";
        return file;
    }

    static bool shows(const fs::path& file, const std::string& text) {
        return harness::wait_until([&] { return harness::read_text_file(file) == text; }, 5s);
    }

    static inline wayland::SwaySession* sway_ = nullptr;
    static inline std::string start_error_;
    static inline fs::path target_;  // the editor, where the test user may run it
    posix_env::ScopedEnv env_;
    std::vector<harness::Child> targets_;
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
        auto copier = harness::Child::spawn({.argv = {"wl-copy", "--foreground", "--", c.text},
                                             .env = {harness::path_variable(),
                                                     "WAYLAND_DISPLAY=" + sway_->variable("WAYLAND_DISPLAY"),
                                                     "XDG_RUNTIME_DIR=" + sway_->shared_dir().string()}});
        ASSERT_TRUE(copier) << copier.error();
        ASSERT_TRUE(harness::wait_until([&] { return sway_->run("wl-paste -n").output == c.text; }, 10s));

        auto keyboard = platform::open_virtual_keyboard();
        ASSERT_TRUE(keyboard) << keyboard.error();
        ASSERT_TRUE((*keyboard)->press(c.modifier));
        ASSERT_TRUE((*keyboard)->click(c.key));
        ASSERT_TRUE((*keyboard)->release(c.modifier));
        EXPECT_TRUE(shows(target, c.text)) << "the window shows \"" << harness::read_text_file(target) << "\"";
    }
}

TEST_F(VirtualKeyboard, types_each_character_with_the_modifiers_its_level_needs) {
    // The layout the keyboard uploads; the characters below are on it.
    for (const char* name : {"XKB_DEFAULT_RULES", "XKB_DEFAULT_MODEL", "XKB_DEFAULT_VARIANT", "XKB_DEFAULT_OPTIONS"})
        env_.unset(name);
    env_.set("XKB_DEFAULT_LAYOUT", "us");

    const fs::path target = open_target("typed");
    auto keyboard = platform::open_virtual_keyboard();
    ASSERT_TRUE(keyboard) << keyboard.error();
    // "€" is on the third level of the US layout: AltGr, found by what it does.
    const std::u32string text = U"Hello, World! (42) ~_|\"{}€";
    for (char32_t c : text) ASSERT_TRUE((*keyboard)->click(Key::typing(c))) << static_cast<unsigned>(c);
    EXPECT_TRUE(shows(target, "Hello, World! (42) ~_|\"{}€")) << harness::read_text_file(target);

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
    EXPECT_TRUE(shows(target, "Hello, World! (42) ~_|\"{}€.")) << harness::read_text_file(target);
}

}  // namespace
