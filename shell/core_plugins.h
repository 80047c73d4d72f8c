// The shell's own commands, one plugin per namespace of
// "plugin:<namespace>|<command>": app, event, path, window, webview, and
// image, menu, tray and resources, which this shell does not offer. They work
// through the AppHandle and Window interfaces only, on every system.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"

namespace shell {

// The shell's version, reported by "plugin:app|shell_version".
inline constexpr const char* shell_version = "0.1.0";

// The user's folders that "plugin:path|resolve_directory" names, as the
// system's back end finds them. One left empty is "unknown path".
struct KnownFolders {
    using Lookup = std::function<std::expected<std::filesystem::path, std::string>()>;
    Lookup home;
    Lookup temp;
    Lookup data;        // per-user application data (roaming on Windows)
    Lookup local_data;  // per-user data that stays on this machine
    Lookup config;
    Lookup cache;
};

// The core plugins, in the order the shell initialises them.
std::vector<std::unique_ptr<Plugin>> core_plugins(KnownFolders folders);

// Sends an event of the back end's own to the listeners of one window's page,
// as a page's "emit_to" that window would; `payload_json` is JSON text. Call on
// the event loop's thread.
void emit_to_window(AppHandle& app, std::string_view window_label, std::string_view event,
                    std::string_view payload_json);

// Drops the event listeners of the window's page: a page that loads anew has
// lost its handlers, and its fresh ones register again.
void forget_page_listeners(AppHandle& app, std::string_view window_label);

}  // namespace shell
