// The ways a Wayland session lets an application hear a system-wide shortcut:
// none lets it grab keys itself.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "gtk_app.h"
#include "shell/global_shortcut.h"

namespace shell::gtk {

// What became of a bind the desktop was asked for: nothing (bound) or why not.
using BindOutcome = std::function<void(const Shortcut&, const std::expected<void, std::string>&)>;

// The desktop portal's GlobalShortcuts: the desktop binds the combination
// (asking the user, on some desktops) and reports its presses and releases.
// A grab only asks: `outcome` hears later, on the same loop, what the desktop
// answered. The error says the session has no such portal.
std::expected<std::unique_ptr<ShortcutService>, std::string> connect_portal_shortcuts(App& app,
                                                                                      ShortcutService::Sink sink,
                                                                                      BindOutcome outcome);

// The desktop's own shortcut settings run the shortcut program, which calls
// the application on the session bus under its identifier. Grabbing cannot
// fail: the user binds the combination in the desktop's settings.
std::expected<std::unique_ptr<ShortcutService>, std::string> connect_bus_shortcuts(App& app,
                                                                                   ShortcutService::Sink sink);

// Both where they can be had: the portal where the desktop has one, and the
// shortcut program for the desktop's own settings always. A press that comes
// both ways counts once (the plugin drops a press while one is held).
std::expected<std::unique_ptr<ShortcutService>, std::string> connect_wayland_shortcuts(App& app,
                                                                                       ShortcutService::Sink sink);

}  // namespace shell::gtk
