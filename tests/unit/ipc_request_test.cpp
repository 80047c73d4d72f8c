#include "shell/ipc_request.h"

#include <gtest/gtest.h>

namespace {

using Kind = shell::Payload::Kind;

TEST(IpcRequest, reads_the_command_and_payload_the_page_posts) {
    struct Case {
        std::string uri;
        std::string body;
        std::string command;
        Kind kind;
        std::string payload;
    };
    const std::string binary("\0\x01\xFFRIFF", 7);
    const std::vector<Case> cases = {
        {"ipc://localhost/insert_text_into_app", R"({"text":"a"})", "insert_text_into_app", Kind::json,
         R"({"text":"a"})"},
        {"ipc://localhost/speech_setup", "", "speech_setup", Kind::json, "{}"},
        {"ipc://localhost/plugin%3Aclipboard-manager%7Cread_text", "{}", "plugin:clipboard-manager|read_text",
         Kind::json, "{}"},
        {"ipc://localhost/a%20b%2Fc%25d", "{}", "a b/c%d", Kind::json, "{}"},
        {"ipc://localhost/%E6%97%A5%e6%9c%ac", "{}", "\xE6\x97\xA5\xE6\x9C\xAC", Kind::json, "{}"},
        {"ipc://localhost/Speech_Setup", "{}", "Speech_Setup", Kind::json, "{}"},  // names keep their case
        {"ipc://localhost/transcribe_audio?payload=bytes", binary, "transcribe_audio", Kind::bytes, binary},
        {"ipc://localhost/transcribe_audio?payload=bytes", "", "transcribe_audio", Kind::bytes, ""},
        {"IPC://LocalHost/x", "[]", "x", Kind::json, "[]"},
        {"http://ipc.localhost/x", "{}", "x", Kind::json, "{}"},
        {"ipc://localhost/x?", "{}", "x", Kind::json, "{}"},
    };
    for (const auto& c : cases) {
        auto request = shell::parse_ipc_request(c.uri, "POST", c.body);
        ASSERT_TRUE(request) << c.uri << ": " << request.error();
        EXPECT_EQ(request->command, c.command) << c.uri;
        EXPECT_EQ(request->payload.kind, c.kind) << c.uri;
        EXPECT_EQ(request->payload.body, c.payload) << c.uri;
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
        {"ipc://localhost/?payload=bytes", "POST", "IPC request for `ipc://localhost/?payload=bytes` names no command"},
        {"ipc://localhost/a/b", "POST", "IPC request for `ipc://localhost/a/b` has more than one path segment"},
        {"ipc://localhost/x#frag", "POST", "IPC request for `ipc://localhost/x#frag` has a fragment"},
        {"ipc://localhost/a%zzb", "POST",
         "IPC request has a malformed percent-encoding in the command name `a%zzb` at position 1"},
        {"ipc://localhost/ab%4", "POST",
         "IPC request has a malformed percent-encoding in the command name `ab%4` at position 2"},
        {"ipc://localhost/ab%", "POST",
         "IPC request has a malformed percent-encoding in the command name `ab%` at position 2"},
        {"ipc://localhost/%FF", "POST", "IPC request for `ipc://localhost/%FF` has a command name that is not valid UTF-8"},
        {"ipc://localhost/x?payload=json", "POST",
         "IPC request for command `x` has an unknown query `payload=json` (only `payload=bytes` is understood)"},
        {"ipc://localhost/x?payload=bytes&y=1", "POST",
         "IPC request for command `x` has an unknown query `payload=bytes&y=1` (only `payload=bytes` is understood)"},
        {"ipc://localhost/x", "GET", "IPC request for command `x` must use POST, not `GET`"},
        {"ipc://localhost/x", "post", "IPC request for command `x` must use POST, not `post`"},
        {"ipc://localhost/a%0Ab", "PUT", "IPC request for command `a?b` must use POST, not `PUT`"},
    };
    for (const auto& c : cases) {
        auto request = shell::parse_ipc_request(c.uri, c.method, "{}");
        ASSERT_FALSE(request) << c.uri;
        EXPECT_EQ(request.error(), c.error) << c.uri;
    }
}

TEST(IpcRequest, quotes_at_most_a_bounded_piece_of_a_long_address) {
    std::string uri = "ipc://elsewhere/" + std::string(100'000, 'a');
    auto request = shell::parse_ipc_request(uri, "POST", "{}");
    ASSERT_FALSE(request);
    EXPECT_LT(request.error().size(), 200u);
}

}  // namespace
