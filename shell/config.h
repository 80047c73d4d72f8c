// The application's fixed configuration: identity, its one window, the page's
// content security policy, where the page comes from, and what the page may call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct Identity {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string package_name;
    std::string authors;
    std::string description;
};

struct WindowConfig {
    std::string label;
    std::string title;
    std::string page;  // relative to the front end's root
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorations = true;
    bool shadow = true;
    bool visible = true;
    bool focus = true;
    bool focusable = true;
    bool drag_drop = true;
    bool fullscreen = false;
    bool maximized = false;
    bool transparent = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool skip_taskbar = false;
    bool content_protected = false;
};

// One directive of the content security policy, e.g. {"img-src", "'self' data:"}.
struct CspDirective {
    std::string name;
    std::string sources;
};

// The granted capability, already resolved into the commands it allows.
struct Capability {
    std::string identifier;
    std::vector<std::string> window_patterns;    // glob patterns over window labels
    std::vector<std::string> allowed_commands;   // "plugin:<namespace>|<command>", sorted
};

// A page file built into the program (empty for the development configuration).
struct Asset {
    std::string path;
    std::string mime_type;
    std::string_view data;
};

struct Config {
    Identity identity;
    std::vector<WindowConfig> windows;
    std::vector<CspDirective> csp;
    std::string dev_url;       // e.g. "http://localhost:1420/"
    std::string frontend_dist; // relative to the configuration directory
    std::vector<std::string> icons;
    std::vector<Capability> capabilities;
};

struct Context {
    Config config;
    std::vector<Asset> assets;
};

// Where the page addresses its calls (a command's name is appended): the
// shell's own scheme where the web view can register one, else an http
// origin, which connect-src names.
inline constexpr const char* ipc_scheme = "ipc";
inline constexpr std::string_view ipc_base = "ipc://localhost/";
static_assert(ipc_base.starts_with(ipc_scheme));
inline constexpr std::string_view ipc_http_base = "http://ipc.localhost/";
inline constexpr std::string_view ipc_http_origin = ipc_http_base.substr(0, ipc_http_base.size() - 1);

// A build that carries its page serves it from the shell's own scheme; where
// the web view cannot register a scheme it is served under this http origin.
inline constexpr const char* page_scheme = "app";
inline constexpr const char* page_http_origin = "http://app.localhost";

// The address the window's pages are found under: the development server's,
// or "app://localhost/" when the page is built in.
std::string page_base_url(const Context& context);

// The address of a window's `page` under `base_url`: the base itself (the
// front end's root, answered with index.html) for index.html.
std::string page_url(const std::string& base_url, const std::string& page);

// The built-in page file for a request path ("/", "/index.html", "/assets/x.js";
// a query or fragment is ignored); null when there is none.
const Asset* find_asset(const Context& context, std::string_view request_path);

// "default-src 'self'; style-src ...; connect-src ipc: http://ipc.localhost; ..."
// with `ipc_origin` added to connect-src, where the back end answers the
// page's calls as requests to it; none added when it is empty.
std::string content_security_policy(const Config& config, std::string_view ipc_origin);

// "http://localhost:1420" for "http://localhost:1420/": scheme, host and port only.
std::string origin_of(std::string_view url);

}  // namespace shell
