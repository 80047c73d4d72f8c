// How a page's call arrives over the web view's custom scheme: each piece of
// a call (see shell/channel.h) is posted as
//   fetch("ipc://localhost/" + encodeURIComponent(command) + "?call=...&piece=...", {method: "POST", body})
// and the back end reads the command and the piece's header from the address
// alone, before any of the body is read.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "shell/channel.h"

namespace shell {

struct IpcRequest {
    std::string command;  // percent-decoded
    PieceHeader piece;
};

// The error is a message for the page. Web views that cannot serve a custom
// scheme reach the same handler as "http://ipc.localhost/...", which is
// accepted as well.
std::expected<IpcRequest, std::string> parse_ipc_request(std::string_view uri, std::string_view method);

// The command named by an IPC address, for a refusal that must not look any
// further; empty when the address names none.
std::string ipc_command_of(std::string_view uri);

// A piece of a request, quoted in a message: at most `most` bytes, control
// characters masked.
std::string quoted_in_message(std::string_view text, std::size_t most);

// `what` names the decoded part in a message ("the command name").
std::expected<std::string, std::string> percent_decode(std::string_view text,
                                                       std::string_view what = "the command name");

}  // namespace shell
