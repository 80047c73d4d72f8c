// Global shortcuts on Wayland, where no application may grab keys: the desktop
// reports the shortcut's presses through its portal, or runs the shortcut
// program the user bound in its settings.

#include <iostream>
#include <utility>

#include "platform/expected.h"
#include "wayland_shortcuts.h"

namespace shell::gtk {

namespace {

class WaylandShortcuts final : public ShortcutService {
public:
    WaylandShortcuts(std::unique_ptr<ShortcutService> portal, std::unique_ptr<ShortcutService> bus)
        : portal_(std::move(portal)), bus_(std::move(bus)) {}

    // Bound where either way works. The portal's answer comes later (see
    // report_bind); only a bind it cannot even ask for fails here.
    std::expected<void, std::string> grab(const Shortcut& shortcut) override {
        std::expected<void, std::string> bound = fail("the desktop portal offers no global shortcuts");
        if (portal_) bound = portal_->grab(shortcut);
        if (!bus_) return bound;
        if (portal_ && !bound) report_bind(shortcut, bound, true);
        return bus_->grab(shortcut);
    }

    // A refusal through the portal is worth a line, and says what still
    // serves when the shortcut program does.
    static void report_bind(const Shortcut& shortcut, const std::expected<void, std::string>& bound, bool bus) {
        if (bound) return;
        if (bus)
            std::cerr << "The desktop did not bind " << shortcut.text() << ": " << bound.error()
                      << "; bind quenwix-shortcut to it in the desktop's keyboard settings\n";
        else
            std::cerr << "Could not register global shortcut: " << bound.error() << '\n';
    }

private:
    std::unique_ptr<ShortcutService> portal_;
    std::unique_ptr<ShortcutService> bus_;
};

}  // namespace

std::expected<std::unique_ptr<ShortcutService>, std::string> connect_wayland_shortcuts(App& app,
                                                                                       ShortcutService::Sink sink) {
    auto bus = connect_bus_shortcuts(app, sink);
    const bool has_bus = bus.has_value();
    auto portal = connect_portal_shortcuts(app, std::move(sink), [has_bus](const Shortcut& shortcut, const auto& bound) {
        WaylandShortcuts::report_bind(shortcut, bound, has_bus);
    });
    if (!bus && !portal) return fail(portal.error() + "; " + bus.error());
    if (!bus) std::cerr << "The shortcut program cannot reach Quenwix: " << bus.error() << '\n';
    return std::make_unique<WaylandShortcuts>(portal ? std::move(*portal) : nullptr, bus ? std::move(*bus) : nullptr);
}

}  // namespace shell::gtk
