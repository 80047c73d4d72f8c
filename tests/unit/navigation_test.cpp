#include "shell/navigation.h"

#include <gtest/gtest.h>

namespace {

using shell::NavigationDecision;

TEST(NavigationDecision, keeps_the_window_on_the_application_and_sends_only_chosen_web_links_to_the_browser) {
    constexpr std::string_view app = "http://localhost:1420";
    constexpr auto stay = NavigationDecision::stay;
    constexpr auto browser = NavigationDecision::open_in_browser;
    constexpr auto drop = NavigationDecision::drop;
    struct Case {
        const char* uri;
        NavigationDecision by_user;
        NavigationDecision by_script;
    };
    const Case cases[] = {
        // The application's own pages, however the address is spelled.
        {"http://localhost:1420/", stay, stay},
        {"http://localhost:1420/settings?x=1#top", stay, stay},
        {"HTTP://LOCALHOST:1420/", stay, stay},
        // Another origin: the same host on another port or scheme is another site.
        {"https://example.org/docs", browser, drop},
        {"http://example.org", browser, drop},
        {"HTTPS://Example.org/", browser, drop},
        {"http://localhost:1421/", browser, drop},
        {"https://localhost:1420/", browser, drop},
        // Addresses that dress another host up as ours.
        {"http://localhost:1420@evil.example/", browser, drop},
        {"http://evil.example\\@localhost:1420/", drop, drop},
        {"http://evil.example/\x01@localhost:1420", drop, drop},
        {"http://local host:1420/", drop, drop},
        // Nothing else leaves the window, even when the user asked for it.
        {"file:///C:/Users/me/Downloads/notes.txt", drop, drop},
        {"ftp://example.org/file", drop, drop},
        {"mailto:someone@example.org", drop, drop},
        {"javascript:alert(1)", drop, drop},
        {"data:text/html,<p>hi</p>", drop, drop},
        {"about:blank", drop, drop},
        {"httpx://example.org/", drop, drop},
        {"", drop, drop},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shell::navigation_decision(c.uri, app, true), c.by_user) << c.uri << " (user)";
        EXPECT_EQ(shell::navigation_decision(c.uri, app, false), c.by_script) << c.uri << " (script)";
    }
}

TEST(NavigationDecision, an_application_without_an_origin_keeps_no_page) {
    EXPECT_EQ(shell::navigation_decision("http://localhost:1420/", "", false), NavigationDecision::drop);
    EXPECT_EQ(shell::navigation_decision("https://example.org/", "", true), NavigationDecision::open_in_browser);
}

}  // namespace
