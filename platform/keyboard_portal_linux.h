// The desktop portal's keyboard, as a process holds it: one remote desktop
// session, approved by the user once, that every keyboard opened later types
// through. open_portal_keyboard keeps one for the process; a test makes its
// own to start as a fresh process would.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "platform/keyboard.h"

namespace platform {

class PortalKeyboards {
public:
    PortalKeyboards();
    ~PortalKeyboards();
    PortalKeyboards(const PortalKeyboards&) = delete;
    PortalKeyboards& operator=(const PortalKeyboards&) = delete;

    // A keyboard on the session, which is started first when there is none or
    // the desktop has closed it. The restore token in `approval_file` spares
    // the user the dialog where the portal honours it; a new one replaces it.
    std::expected<std::unique_ptr<Keyboard>, std::string> open(const std::filesystem::path& approval_file);

    struct Session;

private:
    std::mutex mutex_;  // one start at a time: the user sees one dialog
    std::shared_ptr<Session> session_;
};

}  // namespace platform
