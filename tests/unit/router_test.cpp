#include "shell/router.h"

#include <gtest/gtest.h>

#include "fake_app.h"

namespace {

// Records which commands reached it and answers them.
class RecordingPlugin : public shell::Plugin {
public:
    std::vector<std::string> seen;
    std::string_view name() const override { return "clipboard-manager"; }
    bool handle(shell::AppHandle&, std::string_view command, shell::Invocation& call) override {
        if (command != "read_text") return false;
        seen.emplace_back(command);
        call.responder.resolve("\"text\"");
        return true;
    }
};

struct Outcome {
    bool ok = false;
    std::string body;
    bool dispatched = false;
};

class RouterTest : public ::testing::Test {
protected:
    RouterTest() {
        app.config_value.capabilities.push_back(
            {"default", {"main"}, {"plugin:clipboard-manager|read_text", "plugin:clipboard-manager|write_text"}});
        auto owned = std::make_unique<RecordingPlugin>();
        plugin = owned.get();
        plugins.push_back(std::move(owned));
        router = std::make_unique<shell::Router>("http://localhost:1420", app.config_value, plugins,
                                                 [this](shell::AppHandle&, shell::Invocation& call) {
                                                     if (call.command != "speech_setup") return false;
                                                     dispatched = true;
                                                     call.responder.resolve("{}");
                                                     return true;
                                                 });
    }

    Outcome call(std::string command, std::string origin = "http://localhost:1420", std::string label = "main") {
        Outcome outcome;
        dispatched = false;
        shell::Invocation invocation{std::move(command), {}, std::move(label),
                                     shell::Responder([&](shell::Reply r) {
                                         outcome.ok = r.ok;
                                         outcome.body = r.body;
                                     })};
        router->route(app, origin, std::move(invocation));
        outcome.dispatched = dispatched;
        return outcome;
    }

    test::FakeApp app;
    std::vector<std::unique_ptr<shell::Plugin>> plugins;
    RecordingPlugin* plugin = nullptr;
    bool dispatched = false;
    std::unique_ptr<shell::Router> router;
};

TEST_F(RouterTest, answers_each_call_by_origin_permission_and_name) {
    struct Case {
        std::string command, origin, label;
        bool ok;
        std::string body;
    };
    const std::string own = "http://localhost:1420";
    const Case cases[] = {
        {"speech_setup", own, "main", true, "{}"},
        {"Speech_setup", own, "main", false, "Command Speech_setup not found"},
        {"nope", own, "main", false, "Command nope not found"},
        {"plugin:clipboard-manager|read_text", own, "main", true, "\"text\""},
        {"plugin:clipboard-manager|write_text", own, "main", false,
         "Command plugin:clipboard-manager|write_text not found"},
        {"plugin:clipboard-manager|read_image", own, "main", false,
         "Command plugin:clipboard-manager|read_image not allowed by ACL"},
        {"plugin:clipboard-manager|read_text", own, "other", false,
         "Command plugin:clipboard-manager|read_text not allowed by ACL"},
        {"plugin:global-shortcut|register", own, "main", false,
         "Command plugin:global-shortcut|register not allowed by ACL"},
        // Another origin is refused before anything else looks at the call.
        {"speech_setup", "http://127.0.0.1:1420", "main", false, "Command speech_setup not allowed by ACL"},
        {"nope", "http://evil.example", "main", false, "Command nope not allowed by ACL"},
        {"plugin:clipboard-manager|read_text", "", "main", false,
         "Command plugin:clipboard-manager|read_text not allowed by ACL"},
    };
    for (const auto& c : cases) {
        auto outcome = call(c.command, c.origin, c.label);
        EXPECT_EQ(outcome.ok, c.ok) << c.command << " from " << c.origin;
        EXPECT_EQ(outcome.body, c.body) << c.command << " from " << c.origin;
    }
    EXPECT_EQ(plugin->seen.size(), 1u);
}

TEST_F(RouterTest, refused_calls_never_reach_the_dispatcher) {
    EXPECT_FALSE(call("speech_setup", "http://127.0.0.1:1420").dispatched);
    EXPECT_TRUE(call("speech_setup").dispatched);
}

}  // namespace
