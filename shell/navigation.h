// Where a top-level navigation of the window may go: the window shows the
// application's own page and nothing else, on every back end.
#pragma once

#include <string_view>

namespace shell {

enum class NavigationDecision {
    stay,             // the application's own origin: let it load
    open_in_browser,  // a web link the user followed: the system's browser shows it
    drop,             // anything else: the window stays where it is
};

// `uri` is the address the window is about to load, `app_origin` the origin of
// the application's page ("http://localhost:1420"), `user_activated` whether a
// click or key press of the user started the navigation.
NavigationDecision navigation_decision(std::string_view uri, std::string_view app_origin, bool user_activated);

}  // namespace shell
