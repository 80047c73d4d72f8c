// The dictation shortcut's handler and setup step with a window and a hot-key
// service of the test's own.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "../unit/fake_app.h"
#include "app/src/lib.h"
#include "shell/core_plugins.h"

namespace {

// Records the requests made of it; each may be set to fail.
class RecordingWindow : public test::FakeWindow {
public:
    // Window calls and scripts share this one list, so its order is the order in which the handler
    // acted.
    std::vector<std::string> requests;
    // Holds names spelled as record() receives them. A script cannot be made to fail, since
    // eval_script() does not pass through record().
    std::vector<std::string> failing;

    std::expected<void, std::string> unminimize() override { return record("unminimize"); }
    std::expected<void, std::string> show() override { return record("show"); }
    std::expected<void, std::string> hide() override { return record("hide"); }
    std::expected<void, std::string> set_focus() override { return record("set_focus"); }
    // Scripts land among the requests, so that a test sees what came first.
    void eval_script(std::string script) override { requests.push_back("script " + script); }

private:
    // Writes the request down before looking it up in `failing`, so a test sees a refused request
    // as well as one that succeeded.
    std::expected<void, std::string> record(const std::string& request) {
        requests.push_back(request);
        if (std::ranges::find(failing, request) != failing.end()) return std::unexpected("The window has been closed");
        return {};
    }
};

// Offers two windows, so that a test can tell an event sent to "main" from one sent to every
// window that listens for it.
class AppWithWindow : public test::FakeApp {
public:
    std::shared_ptr<RecordingWindow> main = std::make_shared<RecordingWindow>();
    std::shared_ptr<RecordingWindow> second = std::make_shared<RecordingWindow>();
    // When false, window("main") answers null while the `main` object stays alive, and a test can
    // still look at what was asked of it.
    bool has_main = true;
    std::shared_ptr<shell::Window> window(std::string_view label) override {
        if (label == "second") return second;
        return has_main && label == "main" ? main : nullptr;
    }
};

const shell::Shortcut dictation{shell::Modifier::control | shell::Modifier::shift, shell::Key::Space};

// Calls the handler directly, without plugin or service. A press given here reaches it as it is,
// with no check for repeats.
void fire(shell::AppHandle& app, shell::ShortcutState state) {
    quenwix::on_dictation_shortcut(app, dictation, {dictation.id(), state});
}

TEST(OnDictationShortcut, a_press_restores_shows_and_focuses_in_that_order_whatever_fails) {
    const std::vector<std::vector<std::string>> failing = {{}, {"unminimize"}, {"show"}, {"unminimize", "show", "set_focus"}};
    for (const auto& fails : failing) {
        // A new app for each round starts with an empty request list. Without it the second round
        // would compare six requests with three.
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

    // The list is still empty from the release above, so the last check speaks for this press
    // alone.
    app.has_main = false;
    fire(app, shell::ShortcutState::Pressed);
    EXPECT_TRUE(app.main->requests.empty());
}

// A hot-key service that grabs everything and hands its sink to the test, which
// plays the X server's part: a held key repeats its press.
class SinkService : public shell::ShortcutService {
public:
    std::expected<void, std::string> grab(const shell::Shortcut&) override { return {}; }
};

// Registers a listener of the page in window `label`, as the bridge's listen() does.
void listen(shell::AppHandle& app, shell::Plugin& events, const std::string& event, int handler,
            const std::string& label) {
    // Set through the responder, which refers to this local. The assertion after handle()
    // therefore also requires that the answer came before handle() returned.
    bool answered = false;
    nlohmann::json args = {{"event", event}, {"target", {{"kind", "Any"}}}, {"handler", handler}};
    shell::Invocation call{"plugin:event|listen", shell::Payload{shell::Payload::Kind::json, args.dump()}, label,
                           shell::Responder([&](shell::Reply reply) { answered = reply.ok; })};
    // A failed assertion here leaves only this helper. The calling test is marked as failed but
    // runs on.
    ASSERT_TRUE(events.handle(app, "listen", call));
    ASSERT_TRUE(answered);
}

size_t count_of(const std::vector<std::string>& requests, const std::string& part) {
    return std::ranges::count_if(requests, [&](const std::string& r) { return r.find(part) != std::string::npos; });
}

TEST(OnDictationShortcut, tells_the_listening_page_of_one_press_and_one_release_after_bringing_the_window_forward) {
    AppWithWindow app;
    // Filled by the factory below, which the plugin calls with the function that takes key events.
    // The test may use it only after the plugins are initialized and the shortcut is registered.
    shell::ShortcutService::Sink sink;
    app.plugin_list = shell::core_plugins({});
    app.plugin_list.push_back(std::make_unique<shell::GlobalShortcut>(
        quenwix::on_dictation_shortcut,
        [&](shell::AppHandle&, shell::ShortcutService::Sink s)
            -> std::expected<std::unique_ptr<shell::ShortcutService>, std::string> {
            sink = std::move(s);
            return std::make_unique<SinkService>();
        }));
    // Every plugin is initialized before the shortcut is registered, because registering needs the
    // hot-key plugin ready for use.
    for (auto& plugin : app.plugin_list) ASSERT_TRUE(plugin->initialize(app));
    ASSERT_TRUE(quenwix::register_dictation_shortcut(app));
    auto events_plugin = std::ranges::find_if(app.plugin_list, [](const auto& p) { return p->name() == "event"; });
    ASSERT_NE(events_plugin, app.plugin_list.end());
    auto& events = **events_plugin;
    // The handler numbers tell the listeners apart in the scripts: 4 should be called, 5 has the
    // right event in the other window, and 6 has the right window but another event.
    listen(app, events, "dictation-shortcut", 4, "main");
    listen(app, events, "dictation-shortcut", 5, "second");
    listen(app, events, "other-event", 6, "main");

    // A release without a press (the keys were down when the program started)
    // is no release of a press.
    sink(dictation, shell::ShortcutState::Released);
    // A held key repeats its press. These 25 must count as one: a handler run for each would leave
    // 75 window requests instead of three.
    for (int i = 0; i < 25; ++i) sink(dictation, shell::ShortcutState::Pressed);
    sink(dictation, shell::ShortcutState::Released);

    // A reference, not a copy, so the counts at the end of the test include what the later events
    // add.
    const auto& requests = app.main->requests;
    // Three window requests, one script for the press and one for the release make five. The early
    // release and the 24 repeats add nothing. The test stops here on another count, since the
    // lines below index into the list.
    ASSERT_EQ(requests.size(), 5u) << testing::PrintToString(requests);
    EXPECT_EQ(std::vector<std::string>(requests.begin(), requests.begin() + 3),
              (std::vector<std::string>{"unminimize", "show", "set_focus"}));
    EXPECT_NE(requests[3].find(R"(__deliver(4,{"event":"dictation-shortcut")"), std::string::npos) << requests[3];
    EXPECT_NE(requests[3].find(R"("payload":{"state":"pressed"})"), std::string::npos) << requests[3];
    EXPECT_NE(requests[4].find(R"("payload":{"state":"released"})"), std::string::npos) << requests[4];
    EXPECT_EQ(count_of(requests, "__deliver(6,"), 0u);
    // The event goes to the window "main" only.
    EXPECT_TRUE(app.second->requests.empty()) << testing::PrintToString(app.second->requests);

    // A page that loaded anew has no listener until it listens again.
    shell::forget_page_listeners(app, "main");
    // Only scripts are counted after this pair, because a new press may bring the window forward
    // again. The count stays at the two from before the listeners were forgotten.
    sink(dictation, shell::ShortcutState::Pressed);
    sink(dictation, shell::ShortcutState::Released);
    EXPECT_EQ(count_of(requests, "script "), 2u);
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
    // Initializing succeeds although the service refuses every grab. The refusal shows only when
    // the shortcut is registered.
    ASSERT_TRUE(app.plugin_list.back()->initialize(app));

    testing::internal::CaptureStderr();
    auto outcome = quenwix::register_dictation_shortcut(app);
    const std::string written = testing::internal::GetCapturedStderr();
    // The refusal is not passed on as an error: the setup step succeeds and the message on
    // standard error is the only trace of it.
    EXPECT_TRUE(outcome);
    EXPECT_EQ(written, "Could not register global shortcut: Control+Shift+Space is already in use by another application\n");
}

}  // namespace
