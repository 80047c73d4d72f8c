// "plugin:app|…": what the application is called and how it runs.
#include "core_plugin.h"
#include "platform/expected.h"

namespace shell::detail {

namespace {

using nlohmann::json;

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
            TRY(args.string("event"));
            return json(nullptr);
        }
        return std::nullopt;
    }
};

}  // namespace

std::unique_ptr<Plugin> app_plugin() { return std::make_unique<AppPlugin>(); }

}  // namespace shell::detail
