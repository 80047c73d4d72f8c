#include "shell/ipc_request.h"

#include <gtest/gtest.h>

namespace {

using Kind = shell::Payload::Kind;
using Binary = std::vector<std::pair<std::string, std::uint64_t>>;

constexpr std::string_view first = "?call=7&piece=0&pieces=1&size=2&kind=json";

TEST(IpcRequest, reads_the_command_and_the_piece_from_the_address) {
    struct Case {
        std::string uri;
        std::string command;
        std::uint64_t call, index, count, size;
        Kind kind;
        std::uint64_t json_size;
        Binary binary;
    };
    const std::vector<Case> cases = {
        {"ipc://localhost/insert_text_into_app?call=7&piece=0&pieces=1&size=12&kind=json&json=12",
         "insert_text_into_app", 7, 0, 1, 12, Kind::json, 12, {}},
        {"ipc://localhost/plugin%3Aclipboard-manager%7Cread_text" + std::string(first),
         "plugin:clipboard-manager|read_text", 7, 0, 1, 2, Kind::json, 2, {}},
        {"ipc://localhost/a%20b%2Fc%25d" + std::string(first), "a b/c%d", 7, 0, 1, 2, Kind::json, 2, {}},
        {"ipc://localhost/%E6%97%A5%e6%9c%ac" + std::string(first), "\xE6\x97\xA5\xE6\x9C\xAC", 7, 0, 1, 2, Kind::json,
         2, {}},
        {"ipc://localhost/Speech_Setup" + std::string(first), "Speech_Setup", 7, 0, 1, 2, Kind::json, 2, {}},
        {"IPC://LocalHost/x" + std::string(first), "x", 7, 0, 1, 2, Kind::json, 2, {}},
        {"http://ipc.localhost/x" + std::string(first), "x", 7, 0, 1, 2, Kind::json, 2, {}},
        {"ipc://localhost/transcribe_audio?kind=bytes&size=9&pieces=1&piece=0&call=9007199254740991",
         "transcribe_audio", 9007199254740991u, 0, 1, 9, Kind::bytes, 0, {}},
        {"ipc://localhost/transcribe_audio?call=1&piece=0&pieces=3&size=2097200&kind=json&json=48&"
         "bin=wav:2097100,w%3Ax%2Cy:52",
         "transcribe_audio", 1, 0, 3, 2097200, Kind::json, 48, {{"wav", 2097100}, {"w:x,y", 52}}},
        // A later piece carries no layout.
        {"ipc://localhost/transcribe_audio?call=1&piece=2&pieces=3", "transcribe_audio", 1, 2, 3, 0, Kind::json, 0, {}},
    };
    for (const auto& c : cases) {
        auto request = shell::parse_ipc_request(c.uri, "POST");
        ASSERT_TRUE(request) << c.uri << ": " << request.error();
        EXPECT_EQ(request->command, c.command) << c.uri;
        const auto& piece = request->piece;
        EXPECT_EQ(piece.command, c.command) << c.uri;
        EXPECT_EQ(std::tie(piece.call, piece.index, piece.count, piece.size), std::tie(c.call, c.index, c.count, c.size))
            << c.uri;
        EXPECT_EQ(piece.kind, c.kind) << c.uri;
        EXPECT_EQ(piece.json_size, c.json_size) << c.uri;
        EXPECT_EQ(piece.binary, c.binary) << c.uri;
    }
}

TEST(IpcRequest, refuses_requests_the_page_cannot_have_meant) {
    struct Case {
        std::string uri;
        std::string method;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"https://localhost/x", "POST", "IPC request for `https://localhost/x` is not addressed to ipc://localhost/"},
        {"ipc://evil.example/x", "POST",
         "IPC request for `ipc://evil.example/x` is not addressed to ipc://localhost/"},
        {"ipc://localhost", "POST", "IPC request for `ipc://localhost` is not addressed to ipc://localhost/"},
        {"ipc://localhost:8080/x", "POST",
         "IPC request for `ipc://localhost:8080/x` is not addressed to ipc://localhost/"},
        {"", "POST", "IPC request for `` is not addressed to ipc://localhost/"},
        {"ipc://localhost/", "POST", "IPC request for `ipc://localhost/` names no command"},
        {"ipc://localhost/?call=1", "POST", "IPC request for `ipc://localhost/?call=1` names no command"},
        {"ipc://localhost/a/b", "POST", "IPC request for `ipc://localhost/a/b` has more than one path segment"},
        {"ipc://localhost/x#frag", "POST", "IPC request for `ipc://localhost/x#frag` has a fragment"},
        {"ipc://localhost/a%zzb", "POST",
         "IPC request has a malformed percent-encoding in the command name `a%zzb` at position 1"},
        {"ipc://localhost/ab%4", "POST",
         "IPC request has a malformed percent-encoding in the command name `ab%4` at position 2"},
        {"ipc://localhost/ab%", "POST",
         "IPC request has a malformed percent-encoding in the command name `ab%` at position 2"},
        {"ipc://localhost/%FF", "POST", "IPC request for `ipc://localhost/%FF` has a command name that is not valid UTF-8"},
        {"ipc://localhost/x", "GET", "IPC request for command `x` must use POST, not `GET`"},
        {"ipc://localhost/x", "post", "IPC request for command `x` must use POST, not `post`"},
        {"ipc://localhost/a%0Ab", "PUT", "IPC request for command `a?b` must use POST, not `PUT`"},
        // The piece fields: a plain form post or an old-style call carries none.
        {"ipc://localhost/x", "POST",
         "IPC request for command `x` has no call, piece and pieces fields in its address (it was not sent by this "
         "page's bridge)"},
        {"ipc://localhost/x?payload=bytes", "POST", "IPC request for command `x` has an unknown field `payload` in its address"},
        {"ipc://localhost/x?call=1&call=2&piece=0&pieces=1", "POST",
         "IPC request for command `x` has a repeated or malformed field `call=2` in its address"},
        {"ipc://localhost/x?call=01&piece=0&pieces=1", "POST",
         "IPC request for command `x` has a repeated or malformed field `call=01` in its address"},
        {"ipc://localhost/x?call=-1&piece=0&pieces=1", "POST",
         "IPC request for command `x` has a repeated or malformed field `call=-1` in its address"},
        {"ipc://localhost/x?call=9007199254740992&piece=0&pieces=1", "POST",
         "IPC request for command `x` has a repeated or malformed field `call=9007199254740992` in its address"},
        {"ipc://localhost/x?call=1&piece=3&pieces=3", "POST", "IPC request for command `x` has piece 3 of 3"},
        {"ipc://localhost/x?call=1&piece=0&pieces=0", "POST", "IPC request for command `x` has piece 0 of 0"},
        {"ipc://localhost/x?call=1&piece=0&pieces=1&kind=json", "POST",
         "IPC request for command `x` has no size and kind in its first piece"},
        {"ipc://localhost/x?call=1&piece=0&pieces=1&size=1&kind=text", "POST",
         "IPC request for command `x` has a repeated or malformed field `kind=text` in its address"},
        {"ipc://localhost/x?call=1&piece=1&pieces=2&size=5", "POST",
         "IPC request for command `x` has a layout in a piece other than the first"},
        {"ipc://localhost/x?call=1&piece=0&pieces=1&size=5&kind=bytes&json=5", "POST",
         "IPC request for command `x` has JSON or binary members in a raw-bytes call"},
        {"ipc://localhost/x?call=1&piece=0&pieces=1&size=5&kind=json&bin=wav", "POST",
         "IPC request for command `x` has a malformed binary member `wav` (expected key:length)"},
        {"ipc://localhost/x?call=1&piece=0&pieces=1&size=5&kind=json&bin=a:1,a:2", "POST",
         "IPC request for command `x` sends the member `a` as bytes twice"},
        {"ipc://localhost/x?call=1&piece=0&pieces=1&size=5&kind=json&bin=%FF:1", "POST",
         "IPC request for command `x` has a binary member key that is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        auto request = shell::parse_ipc_request(c.uri, c.method);
        ASSERT_FALSE(request) << c.uri;
        EXPECT_EQ(request.error(), c.error) << c.uri;
    }
}

TEST(IpcRequest, quotes_at_most_a_bounded_piece_of_a_long_address) {
    for (std::string uri : {"ipc://elsewhere/" + std::string(100'000, 'a'),
                            "ipc://localhost/x?" + std::string(100'000, 'a')}) {
        auto request = shell::parse_ipc_request(uri, "POST");
        ASSERT_FALSE(request);
        EXPECT_LT(request.error().size(), 200u);
    }
}

TEST(IpcRequest, names_the_command_of_an_address_it_refuses_without_reading_further) {
    EXPECT_EQ(shell::ipc_command_of("ipc://localhost/transcribe_audio?call=1"), "transcribe_audio");
    EXPECT_EQ(shell::ipc_command_of("http://ipc.localhost/plugin%3Aevent%7Cemit"), "plugin:event|emit");
    EXPECT_EQ(shell::ipc_command_of("https://elsewhere/x"), "");
    EXPECT_EQ(shell::ipc_command_of("ipc://localhost/%FF"), "");
}

}  // namespace
