#include "shell/acl.h"

#include <algorithm>

namespace shell {

Acl::Acl(const Config& config) : capabilities_(&config.capabilities) {}

bool Acl::allows(std::string_view command, std::string_view window_label) const {
    for (const auto& capability : *capabilities_) {
        const bool for_this_window = std::ranges::any_of(
            capability.window_patterns, [&](const std::string& pattern) { return label_matches(pattern, window_label); });
        // A linear search keeps the check right even for a list that was not
        // sorted; with a hundred names it costs nothing next to the IPC itself.
        if (for_this_window && std::ranges::find(capability.allowed_commands, command) != capability.allowed_commands.end())
            return true;
    }
    return false;
}

// Iterative with one backtrack point: on a mismatch, the most recent '*' takes one
// more character. Linear in practice and never recursive, whatever the pattern.
bool label_matches(std::string_view pattern, std::string_view label) {
    std::size_t p = 0;
    std::size_t l = 0;
    std::size_t star = std::string_view::npos;
    std::size_t star_label = 0;
    while (l < label.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
            ++p;
            ++l;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            star_label = l;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            l = ++star_label;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

std::string not_allowed_message(std::string_view command) {
    return "Command " + std::string(command) + " not allowed by ACL";
}

std::string not_found_message(std::string_view command) {
    return "Command " + std::string(command) + " not found";
}

}  // namespace shell
