// A payload nested far deeper than any page needs, sent to every command the
// page may call: the commands that read arguments refuse it with an argument
// error, the others ignore it as before, and the program goes on answering.
// A JSON value is copied and written out recursively, so such a payload once
// overflowed the stack of the thread that answered it.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "app/src/context.h"
#include "app/src/lib.h"
#include "shell/args.h"
#include "shell/clipboard_manager.h"
#include "shell/core_plugins.h"
#include "shell/router.h"
#include "speech_fixture.h"

namespace {

using speech_fixture::Sandbox;

class UnusedClipboard : public platform::Clipboard {
public:
    std::optional<std::string> read_text() override { return "text"; }
    std::expected<void, std::string> write_text(const std::string&) override {
        ADD_FAILURE() << "the clipboard was written";
        return {};
    }
    std::optional<platform::SavedClipboard> save_all() override { return std::nullopt; }
    std::expected<platform::ClipboardWrite, std::string> write_text_marked(const std::string&, platform::ClipboardHistory) override {
        ADD_FAILURE() << "the clipboard was written";
        return 0;
    }
    bool holds(platform::ClipboardWrite) override { return false; }
    std::uint64_t changes() override { return 0; }
    void await_read(platform::ClipboardWrite, std::chrono::milliseconds) override {}
    std::expected<bool, std::string> restore_all_if_holds(const platform::SavedClipboard&,
                                                          platform::ClipboardWrite) override {
        ADD_FAILURE() << "the clipboard was written";
        return false;
    }
};

// The application's configuration, plugins and dispatcher, without a window.
class RoutedApp : public shell::AppHandle {
public:
    explicit RoutedApp(const Sandbox& sandbox) : sandbox_(sandbox), context_(quenwix::generate_context()) {
        plugins_ = shell::core_plugins({});
        plugins_.push_back(shell::clipboard_manager(clipboard_));
        router_ = std::make_unique<shell::Router>(shell::origin_of(context_.config.dev_url), context_.config, plugins_,
                                                  [this](shell::AppHandle& app, shell::Invocation& call) {
                                                      return quenwix::dispatch_command(app, call, backend_);
                                                  });
    }

    // Calls `command` as the page in the window "main" does and waits for the answer.
    shell::Reply call(const std::string& command, std::string payload) {
        std::promise<shell::Reply> reply;
        auto answered = reply.get_future();
        shell::Invocation invocation{command, {shell::Payload::Kind::json, std::move(payload)}, "main",
                                     shell::Responder([&](shell::Reply r) { reply.set_value(std::move(r)); })};
        router_->route(*this, router_->app_origin(), std::move(invocation));
        return answered.get();
    }

    std::vector<std::string> granted_commands() const {
        std::vector<std::string> commands;
        for (const auto& capability : context_.config.capabilities)
            commands.insert(commands.end(), capability.allowed_commands.begin(), capability.allowed_commands.end());
        return commands;
    }

    const shell::Config& config() const override { return context_.config; }
    std::shared_ptr<shell::Window> window(std::string_view) override { return nullptr; }
    shell::TaskRuntime& runtime() override { return runtime_; }
    shell::EventLoop& loop() override { return loop_; }
    std::expected<std::filesystem::path, std::string> app_data_dir() const override { return sandbox_.data_dir(); }
    std::expected<std::filesystem::path, std::string> resource_dir() const override {
        return sandbox_.resource_dir();
    }

protected:
    std::vector<std::unique_ptr<shell::Plugin>>& plugins() override { return plugins_; }

private:
    const Sandbox& sandbox_;
    shell::Context context_;
    UnusedClipboard clipboard_;
    std::vector<std::unique_ptr<shell::Plugin>> plugins_;
    quenwix::Backend backend_;
    std::unique_ptr<shell::Router> router_;
    shell::TaskRuntime runtime_{2};
    speech_fixture::InlineLoop loop_;
};

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The event payload a page might send, 100,000 arrays deep (200 KB).
const std::string deep_payload = R"({"event":"ping","payload":)" + nested_arrays(100'000) + "}";
// Where the 513th level opens: the object is the first.
const std::string too_deep = "more than 512 levels of nested arrays and objects at byte offset 537";

TEST(DeepPayload, is_refused_by_every_command_that_reads_arguments_and_the_program_answers_on) {
    Sandbox sandbox;
    RoutedApp app(sandbox);

    // These take no arguments and ignore the payload, deep or not.
    const std::set<std::string> without_arguments = {
        "plugin:app|version", "plugin:app|name", "plugin:app|identifier", "plugin:app|shell_version",
        "plugin:app|bundle_type", "plugin:app|supports_multiple_windows", "plugin:window|get_all_windows",
        "plugin:window|activity_name", "plugin:window|scene_identifier", "plugin:webview|get_all_webviews",
        "plugin:clipboard-manager|read_text", "speech_setup",
    };
    // What the first argument each command reads is called.
    auto first_key = [](const std::string& command) -> std::string {
        if (command.starts_with("plugin:event|")) return command == "plugin:event|emit_to" ? "target" : "event";
        if (command.starts_with("plugin:app|")) return "event";
        if (command == "plugin:path|join" || command == "plugin:path|resolve") return "paths";
        if (command == "plugin:path|resolve_directory") return "directory";
        if (command.starts_with("plugin:path|")) return "path";
        if (command.starts_with("plugin:window|") || command.starts_with("plugin:webview|")) return "label";
        if (command == "transcribe_audio") return "wav";
        return "text";
    };

    auto commands = app.granted_commands();
    ASSERT_FALSE(commands.empty());
    // The application's own, but for the download, which ignores its payload
    // and would go to the network.
    for (const char* command : {"speech_setup", "transcribe_audio", "insert_text_into_app"}) commands.push_back(command);

    int refused = 0;
    for (const auto& command : commands) {
        SCOPED_TRACE(command);
        const shell::Reply answer = app.call(command, deep_payload);
        // The shell's namespaces it does not offer say so, whatever the payload.
        if (command.starts_with("plugin:image|") || command.starts_with("plugin:menu|") ||
            command.starts_with("plugin:tray|") || command.starts_with("plugin:resources|")) {
            EXPECT_TRUE(answer.body.starts_with("The shell does not offer ")) << answer.body;
            continue;
        }
        if (without_arguments.contains(command)) {
            const shell::Reply plain = app.call(command, "{}");
            EXPECT_EQ(answer.ok, plain.ok);
            EXPECT_EQ(answer.body, plain.body);
            continue;
        }
        const std::string name = command.starts_with("plugin:") ? command.substr(command.find('|') + 1) : command;
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.body, "invalid args `" + first_key(command) + "` for command `" + name + "`: " + too_deep);
        ++refused;
    }
    EXPECT_GE(refused, 40);

    // As deep as is taken: listened for, emitted and delivered as a value.
    auto listened = app.call("plugin:event|listen", R"({"event":"ping","handler":1})");
    ASSERT_TRUE(listened.ok) << listened.body;
    auto emitted = app.call("plugin:event|emit", R"({"event":"ping","payload":)" + nested_arrays(511) + "}");
    EXPECT_TRUE(emitted.ok) << emitted.body;
    EXPECT_EQ(app.call("plugin:app|name", "{}").body, "\"Quenwix\"");
}

}  // namespace
