// "plugin:event|…": the page's event listeners, and events sent to them by a
// page or by the back end.
#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "core_plugin.h"
#include "platform/expected.h"

namespace shell {

namespace detail {

namespace {

using nlohmann::json;

// Plain ASCII ranges keep the result independent of the locale. "tab:opened/2" passes; "tab
// opened", "a.b" and the empty name do not.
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
    // Without a value the event goes to every window; an empty string is still a label and matches
    // only a window labelled that way.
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

    // Drops every listener of the window, whatever its event. Ids already given out are not
    // reused, so a late unlisten for a forgotten one removes nothing.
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
        if (command == "emit_to") return emit(app, args, TRY(read_target(args)));
        return std::nullopt;
    }

private:
    struct Listener {
        std::uint64_t id = 0;
        std::string event;
        std::string window_label;
        json handler;  // the page's own name for its handler function
    };

    // Shared by listen, unlisten and emit, so a page gets the same refusal for a bad name from
    // each of them.
    static std::expected<std::string, std::string> event_name(PluginArgs& args) {
        auto event = TRY(args.string("event"));
        if (!valid_event_name(event)) return fail(invalid_event_name_message);
        return event;
    }

    Outcome listen(const Invocation& call, PluginArgs& args) {
        auto event = TRY(event_name(args));
        // The reference leads into the parsed arguments, which last only for this call; the
        // Listener below stores its own copy.
        const json& handler = *TRY(args.required("handler"));
        if (!handler.is_number_integer())
            return fail(args.error("handler", PluginArgs::type_detail(handler, "an integer")));
        // Taken after the arguments are checked, so a refused call never touches the lock. The id
        // is drawn and the listener appended under one lock, which keeps the list in ascending id
        // order.
        std::lock_guard lock(mutex_);
        const std::uint64_t id = next_id_++;
        listeners_.push_back(Listener{id, std::move(event), call.window_label, handler});
        return json(id);
    }

    Outcome unlisten(PluginArgs& args) {
        const auto event = TRY(event_name(args));
        const json& id = *TRY(args.required("event_id"));
        // The JSON parser stores non-negative integers as unsigned, so 7 passes while -1, 7.0 and
        // "7" are refused before the conversion.
        if (!id.is_number_unsigned())
            return fail(args.error("event_id", PluginArgs::type_detail(id, "an unsigned integer")));
        const auto wanted = id.get<std::uint64_t>();
        std::lock_guard lock(mutex_);
        // Both id and event must match: id 3 registered for "saved" survives an unlisten of 3 for
        // "closed". Finding nothing is no error, so a repeated unlisten also answers null.
        std::erase_if(listeners_, [&](const Listener& l) { return l.id == wanted && l.event == event; });
        return json(nullptr);
    }

    // A bare string such as "main" is taken as a label. {"kind": "Any"} yields no label and so
    // reaches all windows, while the four labelled kinds are treated alike and need a string
    // label.
    static std::expected<EventTarget, std::string> read_target(PluginArgs& args) {
        const json& value = *TRY(args.required("target"));
        if (value.is_string()) return EventTarget{value.get<std::string>()};
        if (!value.is_object() || !value.contains("kind") || !value["kind"].is_string())
            return fail(args.error("target", PluginArgs::type_detail(value, "a label or {kind, label}")));
        const auto kind = value["kind"].get<std::string>();
        if (kind == "Any") return EventTarget{};
        if (kind == "AnyLabel" || kind == "Window" || kind == "Webview" || kind == "WebviewWindow") {
            auto label = value.find("label");
            if (label == value.end() || !label->is_string())
                return fail(args.error("target", "the target kind " + kind + " needs a label"));
            return EventTarget{label->get<std::string>()};
        }
        return fail(args.error("target", "unknown target kind \"" + kind + "\""));
    }

    Outcome emit(AppHandle& app, PluginArgs& args, const EventTarget& target) {
        const auto event = TRY(event_name(args));
        const json* payload = TRY(args.optional("payload"));
        // Stands in for an absent payload, so listeners still receive a "payload" member, holding
        // null.
        static const json null_payload;
        deliver(app, event, payload ? *payload : null_payload, target);
        return json(nullptr);
    }

    // Collects the matching listeners, then runs the result. With listeners 1 and 4 in "main" and
    // 2 in "tools", all for the same event, "main" gets one script with two calls, 1 before 4, and
    // "tools" gets one with a single call.
    void deliver(AppHandle& app, std::string_view event, const json& payload, const EventTarget& target) {
        // One script per window, built under the lock and run outside it.
        std::map<std::string, std::string> scripts;
        {
            std::lock_guard lock(mutex_);
            for (const auto& listener : listeners_) {
                if (listener.event != event) continue;
                if (target.label && *target.label != listener.window_label) continue;
                json message = {{"event", event}, {"id", listener.id}, {"payload", payload}};
                // The leading test makes the statement do nothing in a page that lacks the object.
                // Handler and message are written as JSON text, so quotes in a payload stay inside
                // their string literal.
                scripts[listener.window_label] += "window.quenwix&&window.quenwix.__deliver(" +
                                                  dump(listener.handler) + "," + dump(message) + ");";
            }
        }
        // A window may be gone by the time its script is ready; the lookup then gives null and the
        // script is dropped.
        for (auto& [label, script] : scripts)
            if (auto window = app.window(label)) window->eval_script(std::move(script));
    }

    // Guards both the listener list and the id counter.
    std::mutex mutex_;
    std::vector<Listener> listeners_;
    std::uint64_t next_id_ = 1;
};

}  // namespace

std::unique_ptr<Plugin> event_plugin() { return std::make_unique<EventPlugin>(); }

}  // namespace detail

// Does nothing when the event plugin is not registered. The payload must be JSON text: {"n":1} is
// delivered as an object, whereas a bare word such as hello does not parse and the event is
// dropped without a report.
void emit_to_window(AppHandle& app, std::string_view window_label, std::string_view event,
                    std::string_view payload_json) {
    auto* events = app.plugin<detail::EventPlugin>();
    if (!events) return;
    // The last argument turns exceptions off, so bad text yields a discarded value, tested next.
    auto payload = nlohmann::json::parse(payload_json, nullptr, false);
    if (payload.is_discarded()) return;
    events->emit_from_back_end(app, window_label, event, payload);
}

void forget_page_listeners(AppHandle& app, std::string_view window_label) {
    if (auto* events = app.plugin<detail::EventPlugin>()) events->forget_window(window_label);
}

}  // namespace shell
