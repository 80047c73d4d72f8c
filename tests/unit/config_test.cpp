// The built-in configuration as the shell receives it, and the two texts the
// shell derives from it: the content security policy and the page's origin.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/src/context.h"
#include "shell/config.h"

namespace {

TEST(BuiltInConfiguration, carries_the_identity_the_installer_and_window_show) {
    const shell::Config config = quenwix::generate_context().config;
    EXPECT_EQ(config.identity.product_name, "Quenwix");
    EXPECT_EQ(config.identity.version, "0.1.0");
    EXPECT_EQ(config.identity.identifier, "com.quenwix.desktop");
    EXPECT_EQ(config.identity.package_name, "quenwix");
    EXPECT_EQ(config.identity.authors, "");
    EXPECT_EQ(config.identity.description, "");
}

TEST(BuiltInConfiguration, has_one_main_window_that_opens_at_860_by_640) {
    const shell::Config config = quenwix::generate_context().config;
    ASSERT_EQ(config.windows.size(), 1u);
    const shell::WindowConfig& w = config.windows.front();
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.title, "Quenwix");
    EXPECT_EQ(w.page, "index.html");
    EXPECT_EQ(w.width, 860);
    EXPECT_EQ(w.height, 640);
    EXPECT_EQ(w.min_width, 520);
    EXPECT_EQ(w.min_height, 480);

    struct Flag {
        const char* name;
        bool value;
        bool expected;
    };
    const Flag flags[] = {
        {"resizable", w.resizable, true},
        {"maximizable", w.maximizable, true},
        {"minimizable", w.minimizable, true},
        {"closable", w.closable, true},
        {"decorations", w.decorations, true},
        {"shadow", w.shadow, true},
        {"visible", w.visible, true},
        {"focus", w.focus, true},
        {"focusable", w.focusable, true},
        {"drag_drop", w.drag_drop, true},
        {"fullscreen", w.fullscreen, false},
        {"maximized", w.maximized, false},
        {"transparent", w.transparent, false},
        {"always_on_top", w.always_on_top, false},
        {"always_on_bottom", w.always_on_bottom, false},
        {"visible_on_all_workspaces", w.visible_on_all_workspaces, false},
        {"skip_taskbar", w.skip_taskbar, false},
        {"content_protected", w.content_protected, false},
    };
    for (const Flag& flag : flags) EXPECT_EQ(flag.value, flag.expected) << flag.name;
}

TEST(BuiltInConfiguration, loads_the_page_from_the_development_server_with_nothing_built_in) {
    const shell::Context context = quenwix::generate_context();
    EXPECT_EQ(context.config.dev_url, "http://localhost:1420/");
    EXPECT_EQ(context.config.frontend_dist, "../dist");
    EXPECT_EQ(context.config.icons, (std::vector<std::string>{"icons/icon.png", "icons/icon.ico"}));
    EXPECT_TRUE(context.assets.empty());
}

TEST(BuiltInPage, is_found_by_request_path_and_moves_the_window_to_the_shell_scheme) {
    shell::Context context = quenwix::generate_context();
    EXPECT_EQ(shell::page_base_url(context), "http://localhost:1420/");
    EXPECT_EQ(shell::find_asset(context, "/"), nullptr);

    context.assets = {{"index.html", "text/html", "<p>"}, {"assets/app.js", "text/javascript", "1;"}};
    EXPECT_EQ(shell::page_base_url(context), "app://localhost/");
    EXPECT_EQ(shell::origin_of(shell::page_base_url(context)), "app://localhost");
    struct Case {
        const char* request;
        const char* found;  // null: nothing
    };
    const Case cases[] = {
        {"/", "index.html"},          {"", "index.html"},          {"/index.html", "index.html"},
        {"/assets/app.js", "assets/app.js"}, {"/assets/app.js?v=2#top", "assets/app.js"},
        {"/assets/", nullptr},        {"/assets/other.js", nullptr}, {"/../index.html", nullptr},
    };
    for (const Case& c : cases) {
        const shell::Asset* asset = shell::find_asset(context, c.request);
        if (!c.found) {
            EXPECT_EQ(asset, nullptr) << c.request;
        } else {
            ASSERT_NE(asset, nullptr) << c.request;
            EXPECT_EQ(asset->path, c.found) << c.request;
        }
    }
}

TEST(BuiltInConfiguration, lets_the_page_connect_only_to_the_ipc) {
    const shell::Config config = quenwix::generate_context().config;
    EXPECT_EQ(shell::content_security_policy(config, shell::ipc_http_origin),
              "default-src 'self'; style-src 'self' 'unsafe-inline'; media-src 'self' blob:; "
              "connect-src ipc: http://ipc.localhost; img-src 'self' data:");
    // Where calls travel as web messages, the page connects to nothing at all.
    EXPECT_EQ(shell::content_security_policy(config, {}),
              "default-src 'self'; style-src 'self' 'unsafe-inline'; media-src 'self' blob:; "
              "connect-src ipc:; img-src 'self' data:");
}

TEST(ContentSecurityPolicy, adds_the_ipc_origin_to_connect_src_once) {
    struct Case {
        std::vector<shell::CspDirective> csp;
        std::string expected;
    };
    const Case cases[] = {
        {{}, ""},
        {{{"default-src", "'self'"}}, "default-src 'self'"},
        // Without a connect-src the page falls back to default-src; adding one would narrow it.
        {{{"default-src", "'self'"}, {"img-src", "data:"}}, "default-src 'self'; img-src data:"},
        {{{"connect-src", ""}}, "connect-src http://ipc.localhost"},
        {{{"connect-src", "ipc:"}}, "connect-src ipc: http://ipc.localhost"},
        {{{"connect-src", "http://ipc.localhost ipc:"}}, "connect-src http://ipc.localhost ipc:"},
        // A longer origin that merely starts with the IPC origin is not the IPC origin.
        {{{"connect-src", "http://ipc.localhost.example"}},
         "connect-src http://ipc.localhost.example http://ipc.localhost"},
        {{{"connect-src", "ipc:"}, {"img-src", "'self'"}}, "connect-src ipc: http://ipc.localhost; img-src 'self'"},
    };
    for (const Case& c : cases) {
        shell::Config config;
        config.csp = c.csp;
        EXPECT_EQ(shell::content_security_policy(config, shell::ipc_http_origin), c.expected);
    }
}

TEST(OriginOf, keeps_scheme_host_and_port_as_a_web_view_sends_them) {
    struct Case {
        const char* url;
        const char* origin;
    };
    const Case cases[] = {
        {"http://localhost:1420/", "http://localhost:1420"},
        {"http://localhost:1420", "http://localhost:1420"},
        {"http://localhost:1420/index.html?x=1#top", "http://localhost:1420"},
        {"http://localhost:1420?x=1", "http://localhost:1420"},
        {"HTTP://LocalHost:1420/", "http://localhost:1420"},
        {"http://localhost:80/", "http://localhost"},
        {"https://example.org:443/a", "https://example.org"},
        {"https://example.org:80/a", "https://example.org:80"},
        {"http://user:secret@localhost:1420/", "http://localhost:1420"},
        {"http://[::1]:1420/", "http://[::1]:1420"},
        {"http://[::1]/", "http://[::1]"},
        {"ipc://localhost/speech_setup", "ipc://localhost"},
        // Nothing that could pass for an origin.
        {"", ""},
        {"localhost:1420", ""},
        {"://localhost", ""},
        {"http:///path", ""},
        {"http://[::1/", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(shell::origin_of(c.url), c.origin) << c.url;
}

}  // namespace
