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

// Built once with the application, from what it holds for as long as it runs:
// the origin of the page its window loads (e.g. "http://localhost:1420"), its
// configuration's access control, its plugins and its dispatcher.
class Router {
public:
    Router(std::string app_origin, const Config& config, const std::vector<std::unique_ptr<Plugin>>& plugins,
           Dispatcher dispatcher)
        : app_origin_(std::move(app_origin)), acl_(config), plugins_(plugins), dispatcher_(std::move(dispatcher)) {}

    const std::string& app_origin() const { return app_origin_; }

    // Answers or hands on one call. A call from another origin is refused
    // before anything else sees it; a "plugin:" command must pass the access
    // control; a name nobody takes is "not found".
    void route(AppHandle& app, std::string_view request_origin, Invocation call) const;

private:
    std::string app_origin_;
    Acl acl_;
    const std::vector<std::unique_ptr<Plugin>>& plugins_;
    Dispatcher dispatcher_;
};

}  // namespace shell
