// How a page's call crosses to native code: as one or more pieces of at most
// 1 MiB, read here from what each web view carries and put together again
// (shell/call_assembler.h) before the call is routed. docs/channel.md
// describes the pieces as both web views carry them; this is that format's one
// implementation, shared by the back ends.
//
// A call's body is its JSON text followed by the bytes of its binary members
// (top-level members whose value was a Uint8Array or ArrayBuffer), or, for the
// raw-bytes payload, just those bytes. The body is cut into pieces in order;
// the first piece says how large the whole body is and how it is laid out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "shell/call_assembler.h"
#include "shell/ipc.h"

namespace shell {

// A piece's header from the query of its request address
// ("call=7&piece=0&pieces=3&size=...&kind=json&json=120&bin=wav:2097152").
std::expected<PieceHeader, std::string> parse_piece_query(std::string command, std::string_view query);

// A piece as a web message (docs/channel.md, "Windows"): a JSON object with
// the header's fields and the piece's bytes as base64 in "data".
struct PieceMessage {
    PieceHeader header;
    std::string data;
};
// Why a message was refused; `call` when it named one, so that the call can
// be ended and its caller told.
struct PieceMessageError {
    std::optional<std::uint64_t> call;
    std::string message;
};
std::expected<PieceMessage, PieceMessageError> parse_piece_message(std::string_view json);

// The messages to the page for an accepted piece and for a call's reply: one
// message, or pieces of text when the reply's JSON text is over 1 MiB.
std::string piece_ack_message(std::uint64_t call, std::uint64_t piece);
std::vector<std::string> reply_messages(std::uint64_t call, const Reply& reply);

// The JSON text that a payload stands for: its binary members written as
// arrays of numbers after the members of its JSON text. For code that reads a
// payload as one JSON document.
std::expected<std::string, std::string> payload_as_json(const Payload& payload);

}  // namespace shell
