// The dictation shortcut's handler and setup step with a window and a hot-key
// service of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "../unit/fake_app.h"
#include "app/src/lib.h"

namespace {

// Records the requests made of it; each may be set to fail.
class RecordingWindow : public shell::Window {
public:
    std::vector<std::string> requests;
    std::vector<std::string> failing;

    std::string label() const override { return "main"; }
    std::expected<void, std::string> unminimize() override { return record("unminimize"); }
    std::expected<void, std::string> show() override { return record("show"); }
    std::expected<void, std::string> hide() override { return record("hide"); }
    std::expected<void, std::string> set_focus() override { return record("set_focus"); }
    bool is_visible() const override { return true; }
    bool is_minimized() const override { return false; }
    bool is_maximized() const override { return false; }
    bool is_focused() const override { return false; }
    bool is_fullscreen() const override { return false; }
    std::string title() const override { return "Quenwix"; }
    Size inner_size() const override { return {}; }
    Size outer_size() const override { return {}; }
    Position inner_position() const override { return {}; }
    Position outer_position() const override { return {}; }
    double scale_factor() const override { return 1; }
    void toggle_maximize() override {}
    std::vector<Monitor> monitors() const override { return {}; }
    Position cursor_position() const override { return {}; }
    std::optional<std::string> theme() const override { return std::nullopt; }
    void eval_script(std::string) override {}
    void toggle_devtools() override {}

private:
    std::expected<void, std::string> record(const std::string& request) {
        requests.push_back(request);
        if (std::ranges::find(failing, request) != failing.end()) return std::unexpected("The window has been closed");
        return {};
    }
};

class AppWithWindow : public test::FakeApp {
public:
    std::shared_ptr<RecordingWindow> main = std::make_shared<RecordingWindow>();
    bool has_main = true;
    std::shared_ptr<shell::Window> window(std::string_view label) override {
        return has_main && label == "main" ? main : nullptr;
    }
};

const shell::Shortcut dictation{shell::Modifier::control | shell::Modifier::shift, shell::Key::Space};

void fire(shell::AppHandle& app, shell::ShortcutState state) {
    quenwix::on_dictation_shortcut(app, dictation, {dictation.id(), state});
}

TEST(OnDictationShortcut, a_press_restores_shows_and_focuses_in_that_order_whatever_fails) {
    const std::vector<std::vector<std::string>> failing = {{}, {"unminimize"}, {"show"}, {"unminimize", "show", "set_focus"}};
    for (const auto& fails : failing) {
        AppWithWindow app;
        app.main->failing = fails;
        fire(app, shell::ShortcutState::Pressed);
        EXPECT_EQ(app.main->requests, (std::vector<std::string>{"unminimize", "show", "set_focus"}))
            << "with " << fails.size() << " failing requests";
    }
}

TEST(OnDictationShortcut, a_release_or_a_missing_window_does_nothing) {
    AppWithWindow app;
    fire(app, shell::ShortcutState::Released);
    EXPECT_TRUE(app.main->requests.empty());

    app.has_main = false;
    fire(app, shell::ShortcutState::Pressed);
    EXPECT_TRUE(app.main->requests.empty());
}

// A hot-key service that refuses every combination.
class RefusingService : public shell::ShortcutService {
public:
    std::expected<void, std::string> grab(const shell::Shortcut& shortcut) override {
        return std::unexpected(shortcut.text() + " is already in use by another application");
    }
};

TEST(RegisterDictationShortcut, reports_a_refusal_on_standard_error_and_lets_the_program_run_on) {
    test::FakeApp app;
    app.plugin_list.push_back(std::make_unique<shell::GlobalShortcut>(
        quenwix::on_dictation_shortcut,
        [](shell::AppHandle&, shell::ShortcutService::Sink) -> std::expected<std::unique_ptr<shell::ShortcutService>, std::string> {
            return std::make_unique<RefusingService>();
        }));
    ASSERT_TRUE(app.plugin_list.back()->initialize(app));

    testing::internal::CaptureStderr();
    auto outcome = quenwix::register_dictation_shortcut(app);
    const std::string written = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(outcome);
    EXPECT_EQ(written, "Could not register global shortcut: Control+Shift+Space is already in use by another application\n");
}

}  // namespace
