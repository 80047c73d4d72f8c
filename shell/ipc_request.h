// How a page's call arrives over the web view's custom scheme: the page posts
//   fetch("ipc://localhost/" + encodeURIComponent(command) + (bytes ? "?payload=bytes" : ""),
//         {method: "POST", body})
// and the back end turns the request into the command name and its payload.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "shell/ipc.h"

namespace shell {

struct IpcRequest {
    std::string command;  // percent-decoded
    Payload payload;
};

// The error is a message for the page. An empty JSON body stands for `{}`.
// Web views that cannot serve a custom scheme reach the same handler as
// "http://ipc.localhost/...", which is accepted as well.
std::expected<IpcRequest, std::string> parse_ipc_request(std::string_view uri, std::string_view method,
                                                         std::string body);

}  // namespace shell
