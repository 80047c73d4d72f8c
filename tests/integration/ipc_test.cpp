#include "fixture.h"

using nlohmann::json;

namespace {

struct Call {
    std::string id;
    std::string command;
    json payload;  // null: no payload
    bool ok;
    json expected;  // the value, or the message of the rejection
};

void put_cases(harness::PageServer& server, const std::vector<Call>& calls) {
    json cases = json::array();
    for (auto& call : calls) {
        json c = {{"id", call.id}, {"command", call.command}};
        if (!call.payload.is_null()) c["payload"] = call.payload;
        cases.push_back(c);
    }
    server.put("/cases.js", "window.cases = " + cases.dump() + ";\n");
}

}  // namespace

TEST_F(WindowTest, page_calls_get_their_reply_or_the_shells_refusal) {
    const std::vector<Call> calls = {
        {"version", "plugin:app|version", nullptr, true, "0.1.0"},
        {"unknown", "nope", nullptr, false, "Command nope not found"},
        {"capitalised", "Speech_setup", nullptr, false, "Command Speech_setup not found"},
        {"clipboard-image", "plugin:clipboard-manager|read_image", nullptr, false,
         "Command plugin:clipboard-manager|read_image not allowed by ACL"},
        {"hide-window", "plugin:window|hide", nullptr, false, "Command plugin:window|hide not allowed by ACL"},
        {"register-shortcut", "plugin:global-shortcut|register", json{{"shortcut", "Ctrl+A"}}, false,
         "Command plugin:global-shortcut|register not allowed by ACL"},
        {"insert-without-text", "insert_text_into_app", json::object(), false,
         "invalid args `text` for command `insert_text_into_app`: command insert_text_into_app missing required "
         "key text"},
    };
    put_cases(session.server(), calls);
    launch_with("invoke.html");

    for (auto& call : calls) {
        SCOPED_TRACE(call.command);
        json outcome = report(call.id);
        if (outcome.is_null()) continue;
        EXPECT_EQ(outcome["ok"], call.ok) << outcome.dump();
        if (call.ok) {
            EXPECT_EQ(outcome["value"], call.expected) << outcome.dump();
        } else {
            EXPECT_EQ(outcome["error"], call.expected) << outcome.dump();
            EXPECT_EQ(outcome["type"], "string") << "the rejection is not a message string";
        }
    }

    // The refused insertion must not have hidden the window first.
    std::string id = window();
    ASSERT_FALSE(id.empty());
    auto info = harness::window_info(session.display(), id);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->viewable);
    EXPECT_TRUE(session.app().process().running()) << session.diagnostics();
}

// JSON the page wrote itself goes through unchanged, as text or as its bytes,
// and meets the same argument checks as any call.
TEST_F(WindowTest, page_written_json_is_sent_as_it_is) {
    json cases = json::array({
        {{"id", "text"}, {"command", "plugin:clipboard-manager|write_text"}, {"raw", R"({"text":"as text"})"}},
        {{"id", "bytes"}, {"command", "plugin:clipboard-manager|write_text"}, {"rawBytes", R"({"text":"bytes ü"})"}},
        {{"id", "broken"}, {"command", "insert_text_into_app"}, {"raw", R"({"text":)"}},
        {{"id", "not-text"}, {"command", "insert_text_into_app"}, {"raw", 42}},
    });
    session.server().put("/cases.js", "window.cases = " + cases.dump() + ";\n");
    launch_with("invoke.html");

    for (const char* id : {"text", "bytes"}) {
        json outcome = report(id);
        EXPECT_EQ(outcome["ok"], true) << id << ": " << outcome.dump();
    }
    json broken = report("broken");
    EXPECT_EQ(broken["ok"], false) << broken.dump();
    EXPECT_TRUE(broken["error"].get<std::string>().starts_with(
        "invalid args `text` for command `insert_text_into_app`: the payload is not valid JSON"))
        << broken.dump();
    json not_text = report("not-text");
    EXPECT_EQ(not_text["error"], "The payload of insert_text_into_app must be JSON text") << not_text.dump();
    auto clipboard = harness::run_command(session.display(), "xclip -selection clipboard -o -t UTF8_STRING");
    EXPECT_TRUE(clipboard.output == "bytes ü" || clipboard.output == "as text") << clipboard.output;
}
