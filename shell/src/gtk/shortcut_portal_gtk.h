// The GlobalShortcuts portal with the window focus its activation tokens go
// to, for the tests, which have no whole application to hand it.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "shell/global_shortcut.h"
#include "wayland_shortcuts.h"
#include "window_focus.h"

namespace shell::gtk {

// As connect_portal_shortcuts(App&, ...), with the app's focus.
std::expected<std::unique_ptr<ShortcutService>, std::string> connect_portal_shortcuts(WindowFocus& focus,
                                                                                      ShortcutService::Sink sink,
                                                                                      BindOutcome outcome = {});

}  // namespace shell::gtk
