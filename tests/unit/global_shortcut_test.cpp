#include <gtest/gtest.h>

#include "fake_app.h"
#include "shell/global_shortcut.h"

using shell::Key;
using shell::Modifier;
using shell::Shortcut;
using shell::ShortcutState;

namespace {

constexpr std::uint8_t ctrl = Modifier::control;
constexpr std::uint8_t shift = Modifier::shift;
constexpr std::uint8_t alt = Modifier::alt;
constexpr std::uint8_t super = Modifier::super;

TEST(ParseShortcut, reads_modifiers_and_the_main_key_in_any_spelling) {
    const struct {
        const char* text;
        std::uint8_t modifiers;
        Key key;
        const char* canonical;
    } cases[] = {
        {"CommandOrControl+Shift+Space", ctrl | shift, Key::Space, "Control+Shift+Space"},
        {"commandorcontrol+SHIFT+space", ctrl | shift, Key::Space, "Control+Shift+Space"},
        {"CmdOrCtrl+Shift+Space", ctrl | shift, Key::Space, "Control+Shift+Space"},
        {"Shift+Ctrl+Space", ctrl | shift, Key::Space, "Control+Shift+Space"},
        {" Ctrl + Shift + Space ", ctrl | shift, Key::Space, "Control+Shift+Space"},
        {"Alt+A", alt, Key::A, "Alt+A"},
        {"Option+KeyZ", alt, Key::Z, "Alt+Z"},
        {"Super+Digit7", super, Key::Digit7, "Super+7"},
        {"Meta+0", super, Key::Digit0, "Super+0"},
        {"Command+x", super, Key::X, "Super+X"},
        {"Cmd+KeyX", super, Key::X, "Super+X"},
        {"F1", 0, Key::F1, "F1"},
        {"Ctrl+F24", ctrl, Key::F24, "Control+F24"},
        {"Ctrl+Alt+Shift+Super+Delete", ctrl | alt | shift | super, Key::Delete, "Control+Alt+Shift+Super+Delete"},
        {"Ctrl+Del", ctrl, Key::Delete, "Control+Delete"},
        {"Ctrl+Return", ctrl, Key::Enter, "Control+Enter"},
        {"Ctrl+Esc", ctrl, Key::Escape, "Control+Escape"},
        {"Ctrl+Up", ctrl, Key::ArrowUp, "Control+ArrowUp"},
        {"Ctrl+arrowright", ctrl, Key::ArrowRight, "Control+ArrowRight"},
        {"Ctrl+-", ctrl, Key::Minus, "Control+Minus"},
        {"Ctrl+=", ctrl, Key::Equal, "Control+Equal"},
        {"Ctrl+/", ctrl, Key::Slash, "Control+Slash"},
        {"Ctrl+`", ctrl, Key::Backquote, "Control+Backquote"},
        {"Ctrl+Period", ctrl, Key::Period, "Control+Period"},
        {"Ctrl+Numpad5", ctrl, Key::Numpad5, "Control+Numpad5"},
        {"Ctrl+NumpadEnter", ctrl, Key::NumpadEnter, "Control+NumpadEnter"},
        {"MediaPlayPause", 0, Key::MediaPlayPause, "MediaPlayPause"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = shell::parse_shortcut(c.text);
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(parsed->modifiers, c.modifiers);
        EXPECT_EQ(parsed->key, c.key);
        EXPECT_EQ(parsed->text(), c.canonical);
        // The canonical text reads back as the same shortcut.
        EXPECT_EQ(shell::parse_shortcut(parsed->text()), parsed);
    }
}

TEST(ParseShortcut, says_what_is_wrong_with_an_invalid_text) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"", "Invalid shortcut \"\": it names no key"},
        {"   ", "Invalid shortcut \"   \": it names no key"},
        {"Ctrl+Shift", "Invalid shortcut \"Ctrl+Shift\": it ends with the modifier \"Shift\"; the main key comes last"},
        {"Space+Ctrl", "Invalid shortcut \"Space+Ctrl\": \"Space\" is not a modifier; the main key comes last"},
        {"Ctrl+Shft+Space", "Invalid shortcut \"Ctrl+Shft+Space\": \"Shft\" is not a modifier"},
        {"Ctrl+Spcae", "Invalid shortcut \"Ctrl+Spcae\": \"Spcae\" is not a key name"},
        {"Ctrl+F25", "Invalid shortcut \"Ctrl+F25\": \"F25\" is not a key name"},
        {"Ctrl+KeyAA", "Invalid shortcut \"Ctrl+KeyAA\": \"KeyAA\" is not a key name"},
        {"Ctrl++Space", "Invalid shortcut \"Ctrl++Space\": a key name is missing next to a \"+\""},
        {"Ctrl+", "Invalid shortcut \"Ctrl+\": a key name is missing next to a \"+\""},
        {"+Space", "Invalid shortcut \"+Space\": a key name is missing next to a \"+\""},
        {"Ctrl+CmdOrCtrl+Space", "Invalid shortcut \"Ctrl+CmdOrCtrl+Space\": the modifier \"CmdOrCtrl\" is given twice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = shell::parse_shortcut(c.text);
        ASSERT_FALSE(parsed) << "parsed as " << parsed->text();
        EXPECT_EQ(parsed.error(), c.message);
    }
}

TEST(ParseShortcut, gives_every_key_a_name_that_reads_back) {
    for (auto k = std::uint16_t(Key::A); k <= std::uint16_t(Key::MediaTrackPrevious); ++k) {
        const Shortcut shortcut{ctrl, Key(k)};
        SCOPED_TRACE(k);
        ASSERT_FALSE(shell::key_name(shortcut.key).empty());
        EXPECT_EQ(shell::parse_shortcut(shortcut.text()), shortcut);
    }
}

// A hot-key service that records grabs and lets the test play key events.
class FakeService : public shell::ShortcutService {
public:
    explicit FakeService(Sink sink, std::string refusal) : sink(std::move(sink)), refusal(std::move(refusal)) {}
    std::expected<void, std::string> grab(const Shortcut& shortcut) override {
        if (!refusal.empty()) return std::unexpected(refusal);
        grabbed.push_back(shortcut);
        return {};
    }
    Sink sink;
    std::string refusal;
    std::vector<Shortcut> grabbed;
};

struct Delivered {
    std::string shortcut;
    std::uint32_t id;
    ShortcutState state;
    bool operator==(const Delivered&) const = default;
};

class GlobalShortcutTest : public ::testing::Test {
protected:
    // The plugin on a fake service that refuses grabs with `refusal`, or that
    // cannot be reached at all when `unreachable` is set.
    std::unique_ptr<shell::GlobalShortcut> make(std::string refusal = {}, std::string unreachable = {}) {
        auto plugin = std::make_unique<shell::GlobalShortcut>(
            [this](shell::AppHandle& app, const Shortcut& shortcut, shell::ShortcutEvent event) {
                EXPECT_EQ(&app, &this->app);
                delivered.push_back({shortcut.text(), event.id, event.state});
            },
            [this, refusal, unreachable](shell::AppHandle&, shell::ShortcutService::Sink sink)
                -> std::expected<std::unique_ptr<shell::ShortcutService>, std::string> {
                if (!unreachable.empty()) return std::unexpected(unreachable);
                auto made = std::make_unique<FakeService>(std::move(sink), refusal);
                service = made.get();
                return made;
            });
        EXPECT_EQ(plugin->name(), "global-shortcut");
        EXPECT_TRUE(plugin->initialize(app));
        return plugin;
    }

    test::FakeApp app;
    FakeService* service = nullptr;
    std::vector<Delivered> delivered;
};

TEST_F(GlobalShortcutTest, registers_with_the_service_and_refuses_a_second_registration) {
    auto plugin = make();
    ASSERT_TRUE(plugin->register_shortcut("CommandOrControl+Shift+Space"));
    ASSERT_EQ(service->grabbed.size(), 1u);
    EXPECT_EQ(service->grabbed[0], (Shortcut{ctrl | shift, Key::Space}));
    EXPECT_TRUE(plugin->is_registered("ctrl+shift+space"));
    EXPECT_FALSE(plugin->is_registered("Alt+Space"));

    auto again = plugin->register_shortcut("Shift+Control+Space");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Control+Shift+Space is already registered");
    EXPECT_EQ(service->grabbed.size(), 1u);
}

TEST_F(GlobalShortcutTest, reports_an_invalid_text_a_refused_grab_and_a_missing_service) {
    auto plugin = make();
    auto invalid = plugin->register_shortcut("Ctrl+Shift");
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error(), "Invalid shortcut \"Ctrl+Shift\": it ends with the modifier \"Shift\"; the main key comes last");
    EXPECT_TRUE(service->grabbed.empty());

    auto refusing = make("Control+Shift+Space is already in use by another application");
    auto refused = refusing->register_shortcut("Ctrl+Shift+Space");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Control+Shift+Space is already in use by another application");
    EXPECT_FALSE(refusing->is_registered("Ctrl+Shift+Space"));

    // A session without a hot-key service still starts; registering says why it cannot.
    auto unreachable = make({}, "Global shortcuts need an X11 display");
    auto missing = unreachable->register_shortcut("Ctrl+Shift+Space");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Global shortcuts need an X11 display");

    shell::GlobalShortcut uninitialised(nullptr, nullptr);
    EXPECT_FALSE(uninitialised.register_shortcut("Ctrl+Shift+Space"));
}

TEST_F(GlobalShortcutTest, delivers_one_press_while_held_and_one_release) {
    auto plugin = make();
    ASSERT_TRUE(plugin->register_shortcut("CommandOrControl+Shift+Space"));
    const Shortcut dictation{ctrl | shift, Key::Space};
    const auto id = dictation.id();

    service->sink(dictation, ShortcutState::Released);  // a release with no press before it
    for (int repeat = 0; repeat < 25; ++repeat) service->sink(dictation, ShortcutState::Pressed);
    service->sink(dictation, ShortcutState::Released);
    service->sink(dictation, ShortcutState::Released);
    service->sink(dictation, ShortcutState::Pressed);
    service->sink(dictation, ShortcutState::Released);
    service->sink(Shortcut{alt, Key::Space}, ShortcutState::Pressed);  // not registered

    const std::vector<Delivered> expected = {
        {"Control+Shift+Space", id, ShortcutState::Pressed},
        {"Control+Shift+Space", id, ShortcutState::Released},
        {"Control+Shift+Space", id, ShortcutState::Pressed},
        {"Control+Shift+Space", id, ShortcutState::Released},
    };
    EXPECT_EQ(delivered, expected);
}

}  // namespace
