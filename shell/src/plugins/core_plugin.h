// What the shell's own plugins (shell/core_plugins.h) share: a plugin whose
// commands each produce one JSON value or a message, and the plugins
// themselves, one source each beside this header.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/expected.h"
#include "shell/app.h"
#include "shell/core_plugins.h"
#include "shell/src/plugin_args.h"

namespace shell::detail {

using Outcome = std::expected<nlohmann::json, std::string>;

class CorePlugin : public Plugin {
public:
    bool handle(AppHandle& app, std::string_view command, Invocation& call) override;

protected:
    // Nothing when `command` is none of the plugin's.
    virtual std::optional<Outcome> run(AppHandle& app, std::string_view command, const Invocation& call,
                                       PluginArgs& args) = 0;
};

// `text` in double quotes, as messages name paths, folders and windows.
std::string in_quotes(std::string_view text);

std::unique_ptr<Plugin> app_plugin();
std::unique_ptr<Plugin> event_plugin();
std::unique_ptr<Plugin> path_plugin(KnownFolders folders);
std::unique_ptr<Plugin> window_plugin();
std::unique_ptr<Plugin> webview_plugin();

}  // namespace shell::detail
