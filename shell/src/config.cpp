#include "shell/config.h"

#include <algorithm>
#include <cctype>
#include <ranges>

namespace shell {

namespace {

bool lists_source(std::string_view sources, std::string_view wanted) {
    for (auto word : sources | std::views::split(' ')) {
        if (std::string_view(word.begin(), word.end()) == wanted) return true;
    }
    return false;
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

std::string content_security_policy(const Config& config, std::string_view ipc_origin) {
    std::string policy;
    for (const auto& directive : config.csp) {
        if (!policy.empty()) policy += "; ";
        policy += directive.name;
        std::string sources = directive.sources;
        // The page reaches the back end only through the IPC origin; a policy that
        // names connect-src without it would cut the page off from every command.
        if (directive.name == "connect-src" && !ipc_origin.empty() && !lists_source(sources, ipc_origin)) {
            if (!sources.empty()) sources += ' ';
            sources += ipc_origin;
        }
        if (!sources.empty()) {
            policy += ' ';
            policy += sources;
        }
    }
    return policy;
}

// Serialised the way a web view writes the Origin header, so that the two compare
// equal: lower-case scheme and host, no user information, no default port.
// Returns an empty text when `url` has no scheme or no host.
std::string page_base_url(const Context& context) {
    if (context.assets.empty()) return context.config.dev_url;
    return std::string(page_scheme) + "://localhost/";
}

std::string page_url(const std::string& base_url, const std::string& page) {
    if (page.empty() || page == "index.html") return base_url;
    std::string url = base_url;
    if (!url.ends_with('/')) url += '/';
    url += page.starts_with('/') ? page.substr(1) : page;
    return url;
}

const Asset* find_asset(const Context& context, std::string_view request_path) {
    request_path = request_path.substr(0, request_path.find_first_of("?#"));
    while (request_path.starts_with('/')) request_path.remove_prefix(1);
    if (request_path.empty()) request_path = "index.html";
    for (const auto& asset : context.assets)
        if (asset.path == request_path) return &asset;
    return nullptr;
}

std::string origin_of(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
    const std::string scheme = lower(url.substr(0, scheme_end));

    auto authority = url.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

    std::string_view host = authority;
    std::string_view port;
    std::size_t port_search_from = 0;
    if (authority.starts_with('[')) {
        // An IPv6 literal keeps its colons inside the brackets.
        port_search_from = authority.find(']');
        if (port_search_from == std::string_view::npos) return {};
    }
    const auto colon = authority.find(':', port_search_from);
    if (colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return {};

    std::string origin = scheme + "://" + lower(host);
    const bool default_port = (scheme == "http" && port == "80") || (scheme == "https" && port == "443");
    if (!port.empty() && !default_port) {
        origin += ':';
        origin += port;
    }
    return origin;
}

}  // namespace shell
