#include "shell/core_plugins.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fake_app.h"

namespace {

using nlohmann::json;

// A window that answers queries from fixed values and records the scripts run in it.
class FakeWindow : public test::FakeWindow {
public:
    using test::FakeWindow::FakeWindow;

    std::vector<std::string> scripts;
    shell::Position outer_position_value{100, 100};
    shell::Size outer_size_value{862, 665};
    std::vector<shell::Monitor> monitor_list;

    shell::WindowState state() const override {
        auto state = test::FakeWindow::state();
        state.focused = true;
        state.inner_size = {860, 640};
        state.outer_size = outer_size_value;
        state.inner_position = {101, 120};
        state.outer_position = outer_position_value;
        state.cursor_position = {5, 6};
        state.theme = "dark";
        return state;
    }
    std::vector<shell::Monitor> monitors() const override { return monitor_list; }
    void eval_script(std::string script) override { scripts.push_back(std::move(script)); }
};

class AppWithWindows : public test::FakeApp {
public:
    std::vector<std::shared_ptr<FakeWindow>> windows;
    std::shared_ptr<shell::Window> window(std::string_view label) override {
        for (auto& w : windows)
            if (w->label() == label) return w;
        return nullptr;
    }
    std::vector<std::unique_ptr<shell::Plugin>>& plugin_vector() { return plugins(); }
};

struct Answer {
    bool ok = false;
    std::string body;
};

class CorePluginsTest : public ::testing::Test {
protected:
    CorePluginsTest() {
        app.config_value.identity.identifier = "com.quenwix.desktop";
        for (const char* label : {"main", "second"}) {
            shell::WindowConfig window;
            window.label = label;
            app.config_value.windows.push_back(window);
        }
        main = std::make_shared<FakeWindow>("main");
        second = std::make_shared<FakeWindow>("second");
        app.windows = {main, second};
        shell::KnownFolders folders;
        folders.home = []() -> std::expected<std::filesystem::path, std::string> { return "/home/user"; };
        folders.temp = []() -> std::expected<std::filesystem::path, std::string> { return "/tmp"; };
        app.plugin_vector() = shell::core_plugins(std::move(folders));
    }

    // Calls "plugin:<ns>|<command>" as the router would, from the window `label`.
    Answer call(std::string_view ns, std::string_view command, const json& args = json::object(),
                std::string label = "main") {
        return call_raw(ns, command, shell::Payload{shell::Payload::Kind::json, args.dump()}, std::move(label));
    }

    Answer call_raw(std::string_view ns, std::string_view command, shell::Payload payload, std::string label = "main") {
        Answer answer;
        bool answered = false;
        shell::Invocation invocation{"plugin:" + std::string(ns) + "|" + std::string(command), std::move(payload),
                                     std::move(label), shell::Responder([&](shell::Reply reply) {
                                         answered = true;
                                         answer = {reply.ok, reply.body};
                                     })};
        for (auto& plugin : app.plugin_vector()) {
            if (plugin->name() != ns) continue;
            if (!plugin->handle(app, command, invocation)) return {false, "not taken"};
        }
        EXPECT_TRUE(answered) << "plugin:" << ns << "|" << command;
        return answer;
    }

    AppWithWindows app;
    std::shared_ptr<FakeWindow> main;
    std::shared_ptr<FakeWindow> second;
};

TEST_F(CorePluginsTest, path_commands_follow_posix_path_rules) {
    if (std::filesystem::path::preferred_separator != '/') GTEST_SKIP() << "the cases are written with POSIX paths";
    struct Case {
        const char* command;
        json args;
        bool ok;
        json expected;  // the value, or the message
    };
    const Case cases[] = {
        {"basename", {{"path", "/a/b/c.txt"}}, true, "c.txt"},
        {"basename", {{"path", "/a/b/c.txt/"}, {"ext", ".txt"}}, true, "c"},
        {"basename", {{"path", "/a/b/.txt"}, {"ext", ".txt"}}, true, ".txt"},
        {"basename", {{"path", "/"}}, false, "Could not get the base name of \"/\""},
        {"dirname", {{"path", "/a/b/c.txt"}}, true, "/a/b"},
        {"dirname", {{"path", "/a/b/"}}, true, "/a"},
        {"dirname", {{"path", "/a"}}, true, "/"},
        {"dirname", {{"path", "/"}}, true, "/"},
        {"dirname", {{"path", "c.txt"}}, false, "Could not get the parent folder of \"c.txt\""},
        {"extname", {{"path", "/a/model.tar.gz"}}, true, "gz"},
        {"extname", {{"path", "/a/.bashrc"}}, false, "Could not get the extension of \"/a/.bashrc\""},
        {"extname", {{"path", "/a/b."}}, false, "Could not get the extension of \"/a/b.\""},
        {"is_absolute", {{"path", "/a"}}, true, true},
        {"is_absolute", {{"path", "a/b"}}, true, false},
        {"normalize", {{"path", "a/./b/../c//d"}}, true, "a/c/d"},
        {"normalize", {{"path", "../x/.."}}, true, ".."},
        {"normalize", {{"path", ""}}, true, "."},
        {"join", {{"paths", {"a", "/b", "../c"}}}, true, "a/c"},
        {"join", {{"paths", {"", "x"}}}, true, "x"},
        {"join", {{"paths", json::array()}}, true, "."},
        {"resolve", {{"paths", {"/x", "y", "../z/"}}}, true, "/x/z"},
        {"resolve", {{"paths", {"/a", "/b", "c"}}}, true, "/b/c"},
        {"resolve_directory", {{"directory", "AppData"}, {"path", "speech/../models"}}, true, "/nonexistent/data/models"},
        {"resolve_directory", {{"directory", "Home"}}, true, "/home/user"},
        {"resolve_directory", {{"directory", "AppLocalData"}}, false, "unknown path"},
        {"resolve_directory", {{"directory", "Resource"}, {"path", "/etc/passwd"}}, false,
         "The path \"/etc/passwd\" is not relative to a folder"},
        {"resolve_directory", {{"directory", "Desktop"}}, false,
         "Unknown folder \"Desktop\"; expected one of AppData, AppLocalData, AppConfig, AppCache, AppLog, Data, "
         "LocalData, Config, Cache, Home, Temp, Resource"},
    };
    for (const auto& c : cases) {
        const auto answer = call("path", c.command, c.args);
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
        EXPECT_EQ(answer.ok, c.ok) << answer.body;
        if (c.ok) {
            EXPECT_EQ(json::parse(answer.body), c.expected);
        } else {
            EXPECT_EQ(answer.body, c.expected.get<std::string>());
        }
    }
}

TEST_F(CorePluginsTest, resolve_without_an_absolute_part_starts_at_the_current_folder) {
    const auto answer = call("path", "resolve", {{"paths", {"a", "b"}}});
    ASSERT_TRUE(answer.ok) << answer.body;
    EXPECT_EQ(std::filesystem::path(json::parse(answer.body).get<std::string>()),
              (std::filesystem::current_path() / "a" / "b").lexically_normal());
}

TEST_F(CorePluginsTest, argument_errors_name_the_key_and_the_command) {
    EXPECT_EQ(call("path", "basename", json::object()).body,
              "invalid args `path` for command `basename`: command basename missing required key path");
    EXPECT_EQ(call("path", "basename", {{"path", 5}}).body,
              "invalid args `path` for command `basename`: invalid type: number, expected a string");
    EXPECT_EQ(call("path", "join", {{"paths", {"a", 1}}}).body,
              "invalid args `paths` for command `join`: invalid type: number, expected a string");
    EXPECT_EQ(call_raw("path", "dirname", {shell::Payload::Kind::bytes, "\x01\x02"}).body,
              "invalid args `path` for command `dirname`: command dirname expected a value for key path but the IPC "
              "call used a bytes payload");
    // 80 MB for a command that takes none: refused before any JSON is made
    // of them, which would have taken gigabytes.
    shell::Payload probe{shell::Payload::Kind::json, R"({"event":"probe"})",
                         {{"payload", std::vector<std::uint8_t>(80'000'000)}}};
    EXPECT_EQ(call_raw("event", "emit", std::move(probe)).body,
              "invalid args `payload` for command `emit`: command emit expected a JSON value for key payload but the "
              "IPC call sent it as bytes");
    const auto broken = call_raw("path", "dirname", {shell::Payload::Kind::json, "{\"path\":"});
    EXPECT_FALSE(broken.ok);
    EXPECT_TRUE(broken.body.starts_with("invalid args `path` for command `dirname`: parse error")) << broken.body;
}

TEST_F(CorePluginsTest, events_reach_the_listening_pages_only) {
    const auto listened = call("event", "listen", {{"event", "ping"}, {"handler", 7}}, "main");
    ASSERT_TRUE(listened.ok) << listened.body;
    const auto event_id = json::parse(listened.body).get<std::uint64_t>();
    ASSERT_TRUE(call("event", "listen", {{"event", "other"}, {"handler", 8}}, "second").ok);

    ASSERT_TRUE(call("event", "emit", {{"event", "ping"}, {"payload", {{"n", 1}}}}, "second").ok);
    ASSERT_EQ(main->scripts.size(), 1u);
    EXPECT_NE(main->scripts[0].find("__deliver(7,"), std::string::npos) << main->scripts[0];
    EXPECT_NE(main->scripts[0].find(R"("payload":{"n":1})"), std::string::npos) << main->scripts[0];
    EXPECT_TRUE(second->scripts.empty());

    // emit_to a window that does not listen to "ping" delivers nothing.
    ASSERT_TRUE(call("event", "emit_to", {{"target", "second"}, {"event", "ping"}}).ok);
    ASSERT_TRUE(call("event", "emit_to", {{"target", {{"kind", "Window"}, {"label", "main"}}}, {"event", "ping"}}).ok);
    EXPECT_EQ(main->scripts.size(), 2u);
    EXPECT_TRUE(second->scripts.empty());

    ASSERT_TRUE(call("event", "unlisten", {{"event", "ping"}, {"event_id", event_id}}).ok);
    ASSERT_TRUE(call("event", "emit", {{"event", "ping"}}).ok);
    EXPECT_EQ(main->scripts.size(), 2u);

    // A page that loads anew has lost its handlers.
    shell::forget_page_listeners(app, "second");
    ASSERT_TRUE(call("event", "emit", {{"event", "other"}}).ok);
    EXPECT_TRUE(second->scripts.empty());

    EXPECT_EQ(call("event", "emit", {{"event", "no spaces"}}).body,
              "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
}

TEST_F(CorePluginsTest, window_queries_answer_for_the_caller_or_the_named_window) {
    auto monitor = [](std::string name, shell::Position position, shell::Size size, bool primary) {
        shell::Monitor m;
        m.name = std::move(name);
        m.position = position;
        m.size = size;
        m.primary = primary;
        return m;
    };
    main->monitor_list = {monitor("left", {0, 0}, {1280, 1024}, false), monitor("right", {1280, 0}, {1920, 1080}, true)};
    // Mostly on the right-hand monitor.
    main->outer_position_value = {1000, 50};

    EXPECT_EQ(json::parse(call("window", "inner_size").body), json({{"width", 860}, {"height", 640}}));
    EXPECT_EQ(json::parse(call("window", "current_monitor").body)["name"], "right");
    EXPECT_EQ(json::parse(call("window", "primary_monitor").body)["name"], "right");
    EXPECT_EQ(json::parse(call("window", "monitor_from_point", {{"x", 10}, {"y", 10}}).body)["name"], "left");
    EXPECT_EQ(json::parse(call("window", "monitor_from_point", {{"x", -10}, {"y", 10}}).body), json(nullptr));
    EXPECT_EQ(json::parse(call("window", "get_all_windows").body), json({"main", "second"}));
    EXPECT_EQ(call("window", "title", {{"label", "third"}}).body, "Window \"third\" not found");

    // Off every monitor: no current one.
    main->outer_position_value = {-5000, -5000};
    EXPECT_EQ(json::parse(call("window", "current_monitor").body), json(nullptr));
}

TEST_F(CorePluginsTest, namespaces_the_shell_does_not_offer_say_so) {
    const auto answer = call("menu", "new");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.body, "The shell does not offer menu commands (plugin:menu|new)");
    EXPECT_EQ(call("window", "activity_name").body, "activity_name is only available on Android");
    EXPECT_EQ(call("path", "sep").body, "not taken");
}

}  // namespace
