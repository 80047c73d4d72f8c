#include "shell/router.h"

namespace shell {

namespace {

constexpr std::string_view plugin_prefix = "plugin:";

}  // namespace

void Router::route(AppHandle& app, std::string_view request_origin, Invocation call) const {
    // The page's commands carry no permission of their own: what guards them is
    // that only the application's own page may call at all.
    if (request_origin != app_origin_) return call.responder.reject(not_allowed_message(call.command));

    if (call.command.starts_with(plugin_prefix)) {
        if (!acl_.allows(call.command, call.window_label))
            return call.responder.reject(not_allowed_message(call.command));
        std::string_view rest = std::string_view(call.command).substr(plugin_prefix.size());
        auto bar = rest.find('|');
        if (bar != std::string_view::npos) {
            std::string_view plugin_name = rest.substr(0, bar);
            std::string_view command = rest.substr(bar + 1);
            for (auto& plugin : plugins_)
                if (plugin->name() == plugin_name && plugin->handle(app, command, call)) return;
        }
        return call.responder.reject(not_found_message(call.command));
    }

    if (dispatcher_ && dispatcher_(app, call)) return;
    call.responder.reject(not_found_message(call.command));
}

}  // namespace shell
