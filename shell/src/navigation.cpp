#include "shell/navigation.h"

#include <algorithm>

#include "shell/config.h"

namespace shell {

namespace {

bool has_scheme(std::string_view uri, std::string_view scheme) {
    if (uri.size() < scheme.size() + 3 || uri.substr(scheme.size(), 3) != "://") return false;
    return std::ranges::equal(uri.substr(0, scheme.size()), scheme, [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
    });
}

// Browsers read a backslash as a slash and skip blanks and control
// characters, so an address holding one may name another host than our
// reading of it does: it is never trusted, nor handed to another program.
bool ambiguous(std::string_view uri) {
    return std::ranges::any_of(uri, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return c == '\\' || byte <= 0x20 || byte == 0x7f;
    });
}

}  // namespace

NavigationDecision navigation_decision(std::string_view uri, std::string_view app_origin, bool user_activated) {
    if (uri.empty() || ambiguous(uri)) return NavigationDecision::drop;
    const std::string origin = origin_of(uri);
    if (origin.empty()) return NavigationDecision::drop;
    if (!app_origin.empty() && origin == app_origin) return NavigationDecision::stay;
    // Only a link the user chose leaves for the browser: a page's script does
    // not get to open web pages on its own.
    if (user_activated && (has_scheme(uri, "http") || has_scheme(uri, "https")))
        return NavigationDecision::open_in_browser;
    return NavigationDecision::drop;
}

}  // namespace shell
