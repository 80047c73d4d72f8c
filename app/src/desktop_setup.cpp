#include "desktop_setup.h"

#include <nlohmann/json.hpp>

#include "platform/clipboard.h"
#include "platform/desktop.h"
#include "platform/dirs.h"
#include "platform/expected.h"
#include "platform/files.h"

namespace quenwix {

namespace {

// Installed beside the application; the desktop's shortcut settings run it.
constexpr const char* shortcut_program_name = "quenwix-shortcut";

std::string display_name(platform::DisplayKind kind) {
    switch (kind) {
    case platform::DisplayKind::windows: return "windows";
    case platform::DisplayKind::wayland: return "wayland";
    case platform::DisplayKind::x11: break;
    }
    return "x11";
}

}  // namespace

std::expected<DesktopSetup, std::string> desktop_setup() {
    const platform::DesktopSession session = platform::desktop_session();
    DesktopSetup setup{.display = display_name(session.display), .desktop = session.desktop};
    // Only Wayland keeps applications from hearing a shortcut themselves.
    if (session.display == platform::DisplayKind::wayland)
        setup.shortcut_program = platform::path_text(TRY(platform::executable_path()).parent_path() / shortcut_program_name);
    setup.clipboard_restored = platform::clipboard_writable_unfocused();
    return setup;
}

std::string desktop_setup_json(const DesktopSetup& setup) {
    nlohmann::ordered_json object;
    object["display"] = setup.display;
    object["desktop"] = setup.desktop;
    object["shortcut_program"] = setup.shortcut_program;
    object["clipboard_restored"] = setup.clipboard_restored;
    // The desktop's name comes from the environment and may not be UTF-8.
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace quenwix
