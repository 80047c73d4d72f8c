// Where a page's call goes: the origin check, the access control, then a plugin
// or the application's dispatcher.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/acl.h"
#include "shell/app.h"

namespace shell {

struct Route {
    std::string app_origin;  // origin of the page the window loads, e.g. "http://localhost:1420"
    const Acl* acl = nullptr;
    std::vector<std::unique_ptr<Plugin>>* plugins = nullptr;
    const Dispatcher* dispatcher = nullptr;
};

// Answers or hands on one call. A call from another origin is refused before
// anything else sees it; a "plugin:" command must pass the access control; a
// name nobody takes is "not found".
void route_call(AppHandle& app, const Route& route, std::string_view request_origin, Invocation call);

}  // namespace shell
