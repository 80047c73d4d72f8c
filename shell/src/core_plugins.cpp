#include "shell/core_plugins.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "shell/src/plugin_args.h"

namespace shell {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using detail::PluginArgs;
using Outcome = std::expected<json, std::string>;

// Paths cross the IPC as UTF-8 on every system.
std::string utf8(const fs::path& path) {
    auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

fs::path from_utf8(std::string_view text) {
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

// A plugin whose commands each produce one JSON value or a message.
class CorePlugin : public Plugin {
public:
    bool handle(AppHandle& app, std::string_view command, Invocation& call) override {
        PluginArgs args(call.payload, std::string(command));
        auto outcome = run(app, command, call, args);
        if (!outcome) return false;
        if (!*outcome) {
            call.responder.reject(std::move(outcome->error()));
        } else {
            call.responder.resolve(detail::dump(**outcome));
        }
        return true;
    }

protected:
    // Nothing when `command` is none of the plugin's.
    virtual std::optional<Outcome> run(AppHandle& app, std::string_view command, const Invocation& call,
                                       PluginArgs& args) = 0;
};

// ---------------------------------------------------------------------------
// app

class AppPlugin final : public CorePlugin {
public:
    std::string_view name() const override { return "app"; }

protected:
    std::optional<Outcome> run(AppHandle& app, std::string_view command, const Invocation&,
                               PluginArgs& args) override {
        const Identity& identity = app.config().identity;
        if (command == "version") return json(identity.version);
        if (command == "name") return json(identity.product_name);
        if (command == "identifier") return json(identity.identifier);
        if (command == "shell_version") return json(shell_version);
        // Not packaged: the program runs from its build folder.
        if (command == "bundle_type") return json(nullptr);
        // The shell opens only the windows of its configuration.
        if (command == "supports_multiple_windows") return json(false);
        // Application-wide events (a mobile back button, say) never happen on
        // the desktop: a listener is accepted and simply never called.
        if (command == "register_listener" || command == "remove_listener") {
            if (auto event = args.string("event"); !event) return std::unexpected(event.error());
            return json(nullptr);
        }
        return std::nullopt;
    }
};

// ---------------------------------------------------------------------------
// event

bool valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    return std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
               c == ':' || c == '_';
    });
}

constexpr const char* invalid_event_name_message =
    "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";

// Which windows an emitted event reaches: every one, or those with one label.
struct EventTarget {
    std::optional<std::string> label;
};

class EventPlugin final : public CorePlugin {
public:
    std::string_view name() const override { return "event"; }

    // Listeners exist only for pages of the application's own origin: the
    // router refuses "listen" from any other, and a page that loads anew
    // loses its listeners before it can run.
    void emit_from_back_end(AppHandle& app, std::string_view window_label, std::string_view event,
                            const json& payload) {
        deliver(app, event, payload, EventTarget{std::string(window_label)});
    }

    void forget_window(std::string_view label) {
        std::lock_guard lock(mutex_);
        std::erase_if(listeners_, [&](const Listener& l) { return l.window_label == label; });
    }

protected:
    std::optional<Outcome> run(AppHandle& app, std::string_view command, const Invocation& call,
                               PluginArgs& args) override {
        if (command == "listen") return listen(call, args);
        if (command == "unlisten") return unlisten(args);
        if (command == "emit") return emit(app, args, EventTarget{});
        if (command == "emit_to") {
            auto target = read_target(args);
            if (!target) return std::unexpected(target.error());
            return emit(app, args, *target);
        }
        return std::nullopt;
    }

private:
    struct Listener {
        std::uint64_t id = 0;
        std::string event;
        std::string window_label;
        json handler;  // the page's own name for its handler function
    };

    static std::expected<std::string, std::string> event_name(PluginArgs& args) {
        auto event = args.string("event");
        if (!event) return event;
        if (!valid_event_name(*event)) return std::unexpected(std::string(invalid_event_name_message));
        return event;
    }

    Outcome listen(const Invocation& call, PluginArgs& args) {
        auto event = event_name(args);
        if (!event) return std::unexpected(event.error());
        auto handler = args.required("handler");
        if (!handler) return std::unexpected(handler.error());
        if (!(*handler)->is_number_integer())
            return std::unexpected(args.error("handler", PluginArgs::type_detail(**handler, "an integer")));
        std::lock_guard lock(mutex_);
        const std::uint64_t id = next_id_++;
        listeners_.push_back(Listener{id, std::move(*event), call.window_label, **handler});
        return json(id);
    }

    Outcome unlisten(PluginArgs& args) {
        auto event = event_name(args);
        if (!event) return std::unexpected(event.error());
        auto id = args.required("event_id");
        if (!id) return std::unexpected(id.error());
        if (!(*id)->is_number_unsigned())
            return std::unexpected(args.error("event_id", PluginArgs::type_detail(**id, "an unsigned integer")));
        const auto wanted = (*id)->get<std::uint64_t>();
        std::lock_guard lock(mutex_);
        std::erase_if(listeners_, [&](const Listener& l) { return l.id == wanted && l.event == *event; });
        return json(nullptr);
    }

    static std::expected<EventTarget, std::string> read_target(PluginArgs& args) {
        auto target = args.required("target");
        if (!target) return std::unexpected(target.error());
        const json& value = **target;
        if (value.is_string()) return EventTarget{value.get<std::string>()};
        if (!value.is_object() || !value.contains("kind") || !value["kind"].is_string())
            return std::unexpected(args.error("target", PluginArgs::type_detail(value, "a label or {kind, label}")));
        const auto kind = value["kind"].get<std::string>();
        if (kind == "Any") return EventTarget{};
        if (kind == "AnyLabel" || kind == "Window" || kind == "Webview" || kind == "WebviewWindow") {
            auto label = value.find("label");
            if (label == value.end() || !label->is_string())
                return std::unexpected(args.error("target", "the target kind " + kind + " needs a label"));
            return EventTarget{label->get<std::string>()};
        }
        return std::unexpected(args.error("target", "unknown target kind \"" + kind + "\""));
    }

    Outcome emit(AppHandle& app, PluginArgs& args, const EventTarget& target) {
        auto event = event_name(args);
        if (!event) return std::unexpected(event.error());
        auto payload = args.optional("payload");
        if (!payload) return std::unexpected(payload.error());
        static const json null_payload;
        deliver(app, *event, *payload ? **payload : null_payload, target);
        return json(nullptr);
    }

    void deliver(AppHandle& app, std::string_view event, const json& payload, const EventTarget& target) {
        // One script per window, built under the lock and run outside it.
        std::map<std::string, std::string> scripts;
        {
            std::lock_guard lock(mutex_);
            for (const auto& listener : listeners_) {
                if (listener.event != event) continue;
                if (target.label && *target.label != listener.window_label) continue;
                json message = {{"event", event}, {"id", listener.id}, {"payload", payload}};
                scripts[listener.window_label] += "window.quenwix&&window.quenwix.__deliver(" +
                                                  detail::dump(listener.handler) + "," + detail::dump(message) +
                                                  ");";
            }
        }
        for (auto& [label, script] : scripts)
            if (auto window = app.window(label)) window->eval_script(std::move(script));
    }

    std::mutex mutex_;
    std::vector<Listener> listeners_;
    std::uint64_t next_id_ = 1;
};

// ---------------------------------------------------------------------------
// path

template <class Char>
bool is_separator(Char c) {
    return c == Char('/') || c == Char(fs::path::preferred_separator);
}

// "a/b/" and "a/b" name the same thing; the root keeps its separator.
fs::path without_trailing_separators(const fs::path& path) {
    auto text = path.native();
    const auto root = path.root_path().native().size();
    while (text.size() > root && is_separator(text.back())) text.pop_back();
    return fs::path(text);
}

std::string normalized(const fs::path& path) {
    auto normal = path.lexically_normal();
    return normal.empty() ? std::string(".") : utf8(normal);
}

std::string in_quotes(std::string_view text) {
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted += '"';
    quoted += text;
    quoted += '"';
    return quoted;
}

std::expected<std::vector<std::string>, std::string> string_list(PluginArgs& args, std::string_view key) {
    auto value = args.required(key);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_array()) return std::unexpected(args.error(key, PluginArgs::type_detail(**value, "a sequence")));
    std::vector<std::string> list;
    for (const auto& item : **value) {
        if (!item.is_string())
            return std::unexpected(args.error(key, PluginArgs::type_detail(item, "a string")));
        list.push_back(item.get<std::string>());
    }
    return list;
}

constexpr std::string_view folder_kinds =
    "AppData, AppLocalData, AppConfig, AppCache, AppLog, Data, LocalData, Config, Cache, Home, Temp, Resource";

class PathPlugin final : public CorePlugin {
public:
    explicit PathPlugin(KnownFolders folders) : folders_(std::move(folders)) {}
    std::string_view name() const override { return "path"; }

protected:
    std::optional<Outcome> run(AppHandle& app, std::string_view command, const Invocation&,
                               PluginArgs& args) override {
        if (command == "basename") return basename(args);
        if (command == "dirname") return with_path(args, dirname);
        if (command == "extname") return with_path(args, extname);
        if (command == "is_absolute") {
            auto path = args.string("path");
            if (!path) return std::unexpected(path.error());
            return json(from_utf8(*path).is_absolute());
        }
        if (command == "normalize") return with_path(args, [](const std::string& path) -> Outcome {
            return json(normalized(from_utf8(path)));
        });
        if (command == "join") return join(args);
        if (command == "resolve") return resolve(args);
        if (command == "resolve_directory") return resolve_directory(app, args);
        return std::nullopt;
    }

private:
    template <class F>
    static Outcome with_path(PluginArgs& args, F f) {
        auto path = args.string("path");
        if (!path) return std::unexpected(path.error());
        return f(*path);
    }

    static Outcome basename(PluginArgs& args) {
        auto path = args.string("path");
        if (!path) return std::unexpected(path.error());
        auto ext = args.optional_string("ext");
        if (!ext) return std::unexpected(ext.error());
        const auto name = without_trailing_separators(from_utf8(*path)).filename();
        if (name.empty()) return std::unexpected("Could not get the base name of " + in_quotes(*path));
        std::string text = utf8(name);
        if (*ext && !(*ext)->empty() && text.size() > (*ext)->size() && text.ends_with(**ext))
            text.resize(text.size() - (*ext)->size());
        return json(text);
    }

    static Outcome dirname(const std::string& path) {
        const auto trimmed = without_trailing_separators(from_utf8(path));
        if (!trimmed.has_relative_path() && trimmed.has_root_path()) return json(utf8(trimmed));
        const auto parent = trimmed.parent_path();
        if (parent.empty()) return std::unexpected("Could not get the parent folder of " + in_quotes(path));
        return json(utf8(parent));
    }

    static Outcome extname(const std::string& path) {
        const auto extension = without_trailing_separators(from_utf8(path)).filename().extension();
        const std::string text = utf8(extension);
        if (text.size() < 2) return std::unexpected("Could not get the extension of " + in_quotes(path));
        return json(text.substr(1));
    }

    // The parts are joined as text, so that a later absolute part does not
    // replace the earlier ones, then normalised.
    static Outcome join(PluginArgs& args) {
        auto parts = string_list(args, "paths");
        if (!parts) return std::unexpected(parts.error());
        std::string joined;
        for (const auto& part : *parts) {
            if (part.empty()) continue;
            if (!joined.empty()) joined += char(fs::path::preferred_separator);
            joined += part;
        }
        return json(normalized(from_utf8(joined)));
    }

    // Right to left until an absolute path turns up, then the current folder.
    static Outcome resolve(PluginArgs& args) {
        auto parts = string_list(args, "paths");
        if (!parts) return std::unexpected(parts.error());
        fs::path result;
        for (const auto& part : *parts)
            if (!part.empty()) result /= from_utf8(part);
        if (!result.is_absolute()) {
            std::error_code error;
            auto current = fs::current_path(error);
            if (error) return std::unexpected("Could not get the current folder: " + error.message());
            result = current / result;
        }
        return json(utf8(without_trailing_separators(result.lexically_normal())));
    }

    std::expected<fs::path, std::string> folder(AppHandle& app, std::string_view kind) const {
        auto lookup = [](const KnownFolders::Lookup& find) -> std::expected<fs::path, std::string> {
            if (!find) return std::unexpected(std::string("unknown path"));
            return find();
        };
        auto per_app = [&](const KnownFolders::Lookup& find) -> std::expected<fs::path, std::string> {
            auto base = lookup(find);
            if (!base) return base;
            return *base / from_utf8(app.config().identity.identifier);
        };
        if (kind == "AppData") return app.app_data_dir();
        if (kind == "AppLocalData") return per_app(folders_.local_data);
        if (kind == "AppConfig") return per_app(folders_.config);
        if (kind == "AppCache") return per_app(folders_.cache);
        if (kind == "AppLog") {
            auto base = per_app(folders_.local_data);
            if (!base) return base;
            return *base / "logs";
        }
        if (kind == "Data") return lookup(folders_.data);
        if (kind == "LocalData") return lookup(folders_.local_data);
        if (kind == "Config") return lookup(folders_.config);
        if (kind == "Cache") return lookup(folders_.cache);
        if (kind == "Home") return lookup(folders_.home);
        if (kind == "Temp") return lookup(folders_.temp);
        if (kind == "Resource") return app.resource_dir();
        return std::unexpected("Unknown folder " + in_quotes(kind) + "; expected one of " + std::string(folder_kinds));
    }

    Outcome resolve_directory(AppHandle& app, PluginArgs& args) const {
        auto directory = args.string("directory");
        if (!directory) return std::unexpected(directory.error());
        auto path = args.optional_string("path");
        if (!path) return std::unexpected(path.error());
        auto base = folder(app, *directory);
        if (!base) return std::unexpected(base.error());
        if (!*path || (*path)->empty()) return json(utf8(*base));
        const auto relative = from_utf8(**path);
        if (relative.has_root_path())
            return std::unexpected("The path " + in_quotes(**path) + " is not relative to a folder");
        return json(utf8((*base / relative).lexically_normal()));
    }

    KnownFolders folders_;
};

// ---------------------------------------------------------------------------
// window and webview

json size_json(Window::Size size) { return {{"width", size.width}, {"height", size.height}}; }
json position_json(Window::Position position) { return {{"x", position.x}, {"y", position.y}}; }

json monitor_json(const Window::Monitor& monitor) {
    return {{"name", monitor.name ? json(*monitor.name) : json(nullptr)},
            {"position", position_json(monitor.position)},
            {"size", size_json(monitor.size)},
            {"work_area", {{"position", position_json(monitor.work_area_position)},
                           {"size", size_json(monitor.work_area_size)}}},
            {"scale_factor", monitor.scale_factor}};
}

json optional_monitor_json(const Window::Monitor* monitor) { return monitor ? monitor_json(*monitor) : json(nullptr); }

long long overlap(int a_start, int a_length, int b_start, int b_length) {
    const long long start = std::max<long long>(a_start, b_start);
    const long long end = std::min<long long>(0LL + a_start + a_length, 0LL + b_start + b_length);
    return std::max(0LL, end - start);
}

// The monitor that holds most of the window.
const Window::Monitor* monitor_of(const std::vector<Window::Monitor>& monitors, const Window& window) {
    const auto position = window.outer_position();
    const auto size = window.outer_size();
    const Window::Monitor* best = nullptr;
    long long best_area = 0;
    for (const auto& monitor : monitors) {
        const long long area = overlap(position.x, size.width, monitor.position.x, monitor.size.width) *
                               overlap(position.y, size.height, monitor.position.y, monitor.size.height);
        if (area > best_area) {
            best = &monitor;
            best_area = area;
        }
    }
    return best;
}

const Window::Monitor* monitor_at(const std::vector<Window::Monitor>& monitors, double x, double y) {
    for (const auto& monitor : monitors) {
        if (x >= monitor.position.x && x < 0.0 + monitor.position.x + monitor.size.width && y >= monitor.position.y &&
            y < 0.0 + monitor.position.y + monitor.size.height)
            return &monitor;
    }
    return nullptr;
}

const WindowConfig* window_config(AppHandle& app, std::string_view label) {
    for (const auto& window : app.config().windows)
        if (window.label == label) return &window;
    return nullptr;
}

// The window named by the optional "label" argument, else the caller's own.
std::expected<std::shared_ptr<Window>, std::string> target_window(AppHandle& app, const Invocation& call,
                                                                  PluginArgs& args) {
    auto label = args.optional_string("label");
    if (!label) return std::unexpected(label.error());
    const std::string wanted = label->value_or(call.window_label);
    auto window = app.window(wanted);
    if (!window) return std::unexpected("Window " + in_quotes(wanted) + " not found");
    return window;
}

std::expected<double, std::string> number(PluginArgs& args, std::string_view key) {
    auto value = args.required(key);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_number()) return std::unexpected(args.error(key, PluginArgs::type_detail(**value, "a number")));
    return (*value)->get<double>();
}

class WindowPlugin final : public CorePlugin {
public:
    std::string_view name() const override { return "window"; }

protected:
    std::optional<Outcome> run(AppHandle& app, std::string_view command, const Invocation& call,
                               PluginArgs& args) override {
        // Commands about the display rather than one window.
        if (command == "get_all_windows") {
            json labels = json::array();
            for (const auto& window : app.config().windows)
                if (app.window(window.label)) labels.push_back(window.label);
            return labels;
        }
        if (command == "activity_name") return std::unexpected(std::string("activity_name is only available on Android"));
        if (command == "scene_identifier") return std::unexpected(std::string("scene_identifier is only available on iOS"));

        static constexpr std::string_view window_commands[] = {
            "available_monitors", "current_monitor", "cursor_position", "inner_position", "inner_size",
            "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled",
            "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
            "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
            "primary_monitor", "scale_factor", "theme", "title"};
        if (std::ranges::find(window_commands, command) == std::end(window_commands)) return std::nullopt;

        auto target = target_window(app, call, args);
        if (!target) return std::unexpected(target.error());
        Window& window = **target;
        const WindowConfig* config = window_config(app, window.label());
        const WindowConfig defaults;
        const WindowConfig& settings = config ? *config : defaults;

        if (command == "title") return json(window.title());
        if (command == "scale_factor") return json(window.scale_factor());
        if (command == "inner_size") return size_json(window.inner_size());
        if (command == "outer_size") return size_json(window.outer_size());
        if (command == "inner_position") return position_json(window.inner_position());
        if (command == "outer_position") return position_json(window.outer_position());
        if (command == "is_visible") return json(window.is_visible());
        if (command == "is_minimized") return json(window.is_minimized());
        if (command == "is_maximized") return json(window.is_maximized());
        if (command == "is_focused") return json(window.is_focused());
        if (command == "is_fullscreen") return json(window.is_fullscreen());
        // Nothing changes these after start-up: the page is granted no command
        // that could, and the back end does not.
        if (command == "is_always_on_top") return json(settings.always_on_top);
        if (command == "is_closable") return json(settings.closable);
        if (command == "is_decorated") return json(settings.decorations);
        if (command == "is_maximizable") return json(settings.maximizable);
        if (command == "is_minimizable") return json(settings.minimizable);
        if (command == "is_resizable") return json(settings.resizable);
        if (command == "is_enabled") return json(true);
        if (command == "theme") {
            auto theme = window.theme();
            return theme ? json(*theme) : json(nullptr);
        }
        if (command == "cursor_position") return position_json(window.cursor_position());
        if (command == "internal_toggle_maximize") {
            if (settings.resizable && settings.maximizable) window.toggle_maximize();
            return json(nullptr);
        }

        const auto monitors = window.monitors();
        if (command == "available_monitors") {
            json list = json::array();
            for (const auto& monitor : monitors) list.push_back(monitor_json(monitor));
            return list;
        }
        if (command == "primary_monitor") {
            auto primary = std::ranges::find_if(monitors, [](const Window::Monitor& m) { return m.primary; });
            return optional_monitor_json(primary == monitors.end() ? nullptr : &*primary);
        }
        if (command == "current_monitor") return optional_monitor_json(monitor_of(monitors, window));
        // monitor_from_point
        auto x = number(args, "x");
        if (!x) return std::unexpected(x.error());
        auto y = number(args, "y");
        if (!y) return std::unexpected(y.error());
        return optional_monitor_json(monitor_at(monitors, *x, *y));
    }
};

class WebviewPlugin final : public CorePlugin {
public:
    std::string_view name() const override { return "webview"; }

protected:
    // Each window holds one web view that fills it and shares its label.
    std::optional<Outcome> run(AppHandle& app, std::string_view command, const Invocation& call,
                               PluginArgs& args) override {
        if (command == "get_all_webviews") {
            json list = json::array();
            for (const auto& window : app.config().windows)
                if (app.window(window.label)) list.push_back({{"label", window.label}, {"window_label", window.label}});
            return list;
        }
        if (command != "webview_position" && command != "webview_size" && command != "internal_toggle_devtools")
            return std::nullopt;
        auto target = target_window(app, call, args);
        if (!target) return std::unexpected(target.error());
        if (command == "webview_position") return position_json({0, 0});
        if (command == "webview_size") return size_json((*target)->inner_size());
        (*target)->toggle_devtools();
        return json(nullptr);
    }
};

// ---------------------------------------------------------------------------
// namespaces this shell does not offer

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
    plugins.push_back(std::make_unique<AppPlugin>());
    plugins.push_back(std::make_unique<EventPlugin>());
    plugins.push_back(std::make_unique<PathPlugin>(std::move(folders)));
    plugins.push_back(std::make_unique<WindowPlugin>());
    plugins.push_back(std::make_unique<WebviewPlugin>());
    for (const char* name : {"image", "menu", "tray", "resources"})
        plugins.push_back(std::make_unique<UnofferedPlugin>(name));
    return plugins;
}

void emit_to_window(AppHandle& app, std::string_view window_label, std::string_view event,
                    std::string_view payload_json) {
    auto* events = app.plugin<EventPlugin>();
    if (!events) return;
    auto payload = json::parse(payload_json, nullptr, false);
    if (payload.is_discarded()) return;
    events->emit_from_back_end(app, window_label, event, payload);
}

void forget_page_listeners(AppHandle& app, std::string_view window_label) {
    if (auto* events = app.plugin<EventPlugin>()) events->forget_window(window_label);
}

}  // namespace shell
