// "plugin:window|…" and "plugin:webview|…": what the page may learn of its
// window, the web view that fills it and the monitors around it.
#include <algorithm>
#include <iterator>
#include <vector>

#include "core_plugin.h"
#include "platform/expected.h"

namespace shell::detail {

namespace {

using nlohmann::json;

json size_json(Size size) { return {{"width", size.width}, {"height", size.height}}; }
json position_json(Position position) { return {{"x", position.x}, {"y", position.y}}; }

json monitor_json(const Monitor& monitor) {
    return {{"name", monitor.name ? json(*monitor.name) : json(nullptr)},
            {"position", position_json(monitor.position)},
            {"size", size_json(monitor.size)},
            {"work_area", {{"position", position_json(monitor.work_area_position)},
                           {"size", size_json(monitor.work_area_size)}}},
            {"scale_factor", monitor.scale_factor}};
}

// Null means that no monitor matched; the page then receives a JSON null as a successful answer,
// not an error.
json optional_monitor_json(const Monitor* monitor) { return monitor ? monitor_json(*monitor) : json(nullptr); }

// Length shared by two spans. A span from 1800 of length 400 against one from 0 of length 1920
// runs from 1800 to 1920, so 120. The sums are made in long long because a start plus a length can
// pass the range of int. Spans that lie apart give 0, not a negative length: two negatives
// multiplied in monitor_of would look like a real area.
long long overlap(int a_start, int a_length, int b_start, int b_length) {
    const long long start = std::max<long long>(a_start, b_start);
    const long long end = std::min<long long>(0LL + a_start + a_length, 0LL + b_start + b_length);
    return std::max(0LL, end - start);
}

// The monitor that holds most of the window.
const Monitor* monitor_of(const std::vector<Monitor>& monitors, const WindowState& window) {
    const auto position = window.outer_position;
    const auto size = window.outer_size;
    const Monitor* best = nullptr;
    // Starting from zero with a strict comparison means that a window lying outside every monitor
    // gets null, and that of two equal shares the monitor listed first wins. The result points
    // into the caller's vector, which must outlive it.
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

const Monitor* monitor_at(const std::vector<Monitor>& monitors, double x, double y) {
    for (const auto& monitor : monitors) {
        // The far edges are excluded, so with monitors side by side, the first 1920 wide from 0, x
        // = 1920 belongs to the second alone. Adding to 0.0 first makes the sum a double, which
        // keeps it from overflowing int.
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
    const std::string wanted = TRY(args.optional_string("label")).value_or(call.window_label);
    // The shared pointer handed back keeps the window object alive while the command works on it.
    auto window = app.window(wanted);
    if (!window) return fail("Window " + in_quotes(wanted) + " not found");
    return window;
}

std::expected<double, std::string> number(PluginArgs& args, std::string_view key) {
    const json& value = *TRY(args.required(key));
    // Whole and fractional JSON numbers both pass and become double; numeric text such as "12" is
    // refused.
    if (!value.is_number()) return fail(args.error(key, PluginArgs::type_detail(value, "a number")));
    return value.get<double>();
}

// Answers in stages, each fetching only what the commands left over need: first those without a
// target window, then the ones settled by the configuration, then those read from the window's
// present state, and last those that need the list of monitors. A new command belongs in the
// earliest stage that has its data.
class WindowPlugin final : public CorePlugin {
public:
    std::string_view name() const override { return "window"; }

protected:
    std::optional<Outcome> run(AppHandle& app, std::string_view command, const Invocation& call,
                               PluginArgs& args) override {
        // Commands about the display rather than one window.
        if (command == "get_all_windows") {
            json labels = json::array();
            // Labels come in the order of the configuration, leaving out windows the app no longer
            // finds under their label.
            for (const auto& window : app.config().windows)
                if (app.window(window.label)) labels.push_back(window.label);
            return labels;
        }
        if (command == "activity_name") return fail("activity_name is only available on Android");
        if (command == "scene_identifier") return fail("scene_identifier is only available on iOS");

        // Must name exactly the commands answered below. The final branch takes whatever is left
        // to be monitor_from_point without comparing the name, so an entry added here without a
        // branch of its own would be answered as that command.
        static constexpr std::string_view window_commands[] = {
            "available_monitors", "current_monitor", "cursor_position", "inner_position", "inner_size",
            "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled",
            "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
            "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
            "primary_monitor", "scale_factor", "theme", "title"};
        // Comes before the window is looked up, so that an unknown command is not reported as a
        // missing window.
        if (std::ranges::find(window_commands, command) == std::end(window_commands)) return std::nullopt;

        const auto target = TRY(target_window(app, call, args));
        Window& window = *target;
        const WindowConfig* config = window_config(app, window.label());
        // Stands in when the configuration has no entry for this label. It is a named local
        // because settings may refer to it until the function returns.
        const WindowConfig defaults;
        const WindowConfig& settings = config ? *config : defaults;

        // Nothing changes these after start-up: the page is granted no command
        // that could, and the back end does not.
        if (command == "is_always_on_top") return json(settings.always_on_top);
        if (command == "is_closable") return json(settings.closable);
        if (command == "is_decorated") return json(settings.decorations);
        if (command == "is_maximizable") return json(settings.maximizable);
        if (command == "is_minimizable") return json(settings.minimizable);
        if (command == "is_resizable") return json(settings.resizable);
        if (command == "is_enabled") return json(true);
        if (command == "internal_toggle_maximize") {
            // Whether or not the window was still open to be maximised, the page hears the same.
            if (settings.resizable && settings.maximizable) (void)window.toggle_maximize();
            return json(nullptr);
        }

        // Taken once, so that the position and size that current_monitor compares come from the
        // same reading.
        const WindowState state = window.state();
        if (command == "title") return json(state.title);
        if (command == "scale_factor") return json(state.scale_factor);
        if (command == "inner_size") return size_json(state.inner_size);
        if (command == "outer_size") return size_json(state.outer_size);
        if (command == "inner_position") return position_json(state.inner_position);
        if (command == "outer_position") return position_json(state.outer_position);
        if (command == "is_visible") return json(state.visible);
        if (command == "is_minimized") return json(state.minimized);
        if (command == "is_maximized") return json(state.maximized);
        if (command == "is_focused") return json(state.focused);
        if (command == "is_fullscreen") return json(state.fullscreen);
        if (command == "theme") return state.theme ? json(*state.theme) : json(nullptr);
        if (command == "cursor_position") return position_json(state.cursor_position);

        // The monitor helpers return pointers into this vector, so it has to stay in place until
        // the chosen monitor has been turned into JSON.
        const auto monitors = window.monitors();
        if (command == "available_monitors") {
            json list = json::array();
            for (const auto& monitor : monitors) list.push_back(monitor_json(monitor));
            return list;
        }
        if (command == "primary_monitor") {
            // If no monitor is flagged as primary, the page gets null.
            auto primary = std::ranges::find_if(monitors, [](const Monitor& m) { return m.primary; });
            return optional_monitor_json(primary == monitors.end() ? nullptr : &*primary);
        }
        if (command == "current_monitor") return optional_monitor_json(monitor_of(monitors, state));
        // monitor_from_point
        const double x = TRY(number(args, "x"));
        // Read after x, so when both are missing the error names x.
        const double y = TRY(number(args, "y"));
        return optional_monitor_json(monitor_at(monitors, x, y));
    }
};

// Answers about the web view from the window around it: labels, size and lookup are the window's
// own, and a label that finds no open window fails here in the same way.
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
        // Filters names before the lookup; the last of the three, internal_toggle_devtools, is
        // then reached below by elimination.
        if (command != "webview_position" && command != "webview_size" && command != "internal_toggle_devtools")
            return std::nullopt;
        const auto target = TRY(target_window(app, call, args));
        // Constant, since the web view starts at the corner of its window's inner area, but the
        // window must still exist for the command to get this far.
        if (command == "webview_position") return position_json({0, 0});
        if (command == "webview_size") return size_json(target->state().inner_size);
        target->toggle_devtools();
        return json(nullptr);
    }
};

}  // namespace

std::unique_ptr<Plugin> window_plugin() { return std::make_unique<WindowPlugin>(); }
std::unique_ptr<Plugin> webview_plugin() { return std::make_unique<WebviewPlugin>(); }

}  // namespace shell::detail
