// Access control over the shell's own "plugin:" commands.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/config.h"

namespace shell {

// Whether the window `label` may call `command` ("plugin:<namespace>|<name>").
// A command is allowed when a capability lists it and one of that capability's
// window patterns matches the label.
class Acl {
public:
    explicit Acl(const Config& config);
    bool allows(std::string_view command, std::string_view window_label) const;

private:
    const std::vector<Capability>* capabilities_;
};

// Glob match of a window label: '*' any run, '?' one character.
bool label_matches(std::string_view pattern, std::string_view label);

// "Command <name> not allowed by ACL"
std::string not_allowed_message(std::string_view command);
// "Command <name> not found"
std::string not_found_message(std::string_view command);

}  // namespace shell
