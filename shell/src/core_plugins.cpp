// The shell's own plugins in the order they start, and what they share; each
// namespace's commands are in shell/src/plugins/.
#include "shell/core_plugins.h"

#include <utility>

#include "shell/src/plugins/core_plugin.h"

namespace shell {

namespace detail {

bool CorePlugin::handle(AppHandle& app, std::string_view command, Invocation& call) {
    PluginArgs args(call.payload, std::string(command));
    auto outcome = run(app, command, call, args);
    if (!outcome) return false;
    if (!*outcome) {
        call.responder.reject(std::move(outcome->error()));
    } else {
        call.responder.resolve(dump(**outcome));
    }
    return true;
}

std::string in_quotes(std::string_view text) {
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted += '"';
    quoted += text;
    quoted += '"';
    return quoted;
}

}  // namespace detail

namespace {

// A namespace this shell does not offer: every call is refused, by name.
class UnofferedPlugin final : public Plugin {
public:
    explicit UnofferedPlugin(std::string name) : name_(std::move(name)) {}
    std::string_view name() const override { return name_; }
    bool handle(AppHandle&, std::string_view command, Invocation& call) override {
        call.responder.reject("The shell does not offer " + name_ + " commands (plugin:" + name_ + "|" +
                              std::string(command) + ")");
        return true;
    }

private:
    std::string name_;
};

}  // namespace

std::vector<std::unique_ptr<Plugin>> core_plugins(KnownFolders folders) {
    std::vector<std::unique_ptr<Plugin>> plugins;
    plugins.push_back(detail::app_plugin());
    plugins.push_back(detail::event_plugin());
    plugins.push_back(detail::path_plugin(std::move(folders)));
    plugins.push_back(detail::window_plugin());
    plugins.push_back(detail::webview_plugin());
    for (const char* name : {"image", "menu", "tray", "resources"})
        plugins.push_back(std::make_unique<UnofferedPlugin>(name));
    return plugins;
}

}  // namespace shell
