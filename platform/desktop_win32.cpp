/*
 * Reports fixed values, so nothing is queried and nothing can fail.
 */
#include "platform/desktop.h"

namespace platform {

DesktopSession desktop_session() { return {.display = DisplayKind::windows, .desktop = "Windows"}; }

}  // namespace platform
