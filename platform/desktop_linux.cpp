#include "platform/desktop.h"

#include <cstdlib>
#include <string_view>

#include "platform/display_linux.h"

namespace platform {

DesktopSession desktop_session() {
    DesktopSession session;
    session.display = display_server();
    // A list such as "ubuntu:GNOME", most specific first; the last entry is
    // the desktop the others derive from.
    if (const char* current = std::getenv("XDG_CURRENT_DESKTOP")) {
        const std::string_view list(current);
        session.desktop = std::string(list.substr(list.rfind(':') + 1));
    }
    return session;
}

}  // namespace platform
