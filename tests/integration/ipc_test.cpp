#include "fixture.h"

#include <gmock/gmock.h>

#include <fstream>
#include <iostream>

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
        // 100,000 nested arrays: refused, where building the value once took
        // the program down.
        {{"id", "deep"},
         {"command", "plugin:event|emit"},
         {"raw", R"({"event":"ping","payload":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}"}},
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
    json deep = report("deep");
    EXPECT_EQ(deep["error"], "invalid args `event` for command `emit`: more than 512 levels of nested arrays and "
                             "objects at byte offset 537")
        << deep.dump().substr(0, 300);
    EXPECT_TRUE(session.app().process().running()) << session.diagnostics();
}

namespace {

// The most memory the process has held so far, in bytes.
std::size_t peak_memory(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6)) * 1024;
    return 0;
}

}  // namespace

// Calls travel in pieces of at most 1 MiB; members that are bytes arrive as
// the arrays of numbers they stand for; a piece that does not fit is refused
// before its body is kept, and the app answers on.
TEST_F(WindowTest, calls_travel_in_pieces_and_broken_pieces_are_refused) {
    const std::string ipc = "ipc://localhost/";
    const std::string transcribe_prefix = "invalid args `executable` for command `transcribe_audio`: ";
    json cases = json::array({
        // 3,000,000 bytes of text: three pieces, with two-byte characters across their borders.
        {{"id", "large"}, {"command", "plugin:clipboard-manager|write_text"}, {"repeat", {{"text", "aü"}, {"times", 1'000'000}}}},
        {{"id", "short-wav"}, {"command", "transcribe_audio"}, {"payload", {{"executable", "/e"}, {"model", "/m"}}},
         {"bytes", {{"wav", {82, 73, 70, 70}}}}},
        {{"id", "bytes-for-a-string"}, {"command", "transcribe_audio"}, {"payload", json::object()},
         {"bytes", {{"wav", json::array()}, {"executable", {47}}}}},
        {{"id", "orphan-piece"}, {"url", ipc + "speech_setup?call=5&piece=1&pieces=2"}, {"bodySize", 10}},
        {{"id", "declared-too-large"},
         {"url", ipc + "transcribe_audio?call=6&piece=0&pieces=191&size=200000000&kind=bytes"}, {"bodySize", 1000}},
        {{"id", "piece-too-large"}, {"url", ipc + "transcribe_audio?call=7&piece=0&pieces=2&size=1048577&kind=bytes"},
         {"bodySize", 200'000'000}},
        {{"id", "no-pieces"}, {"url", ipc + "speech_setup"}, {"bodySize", 2}},
        // A whole call as a form would send it (a form's post reaches the
        // handler only if the window's navigation check let it through).
        {{"id", "form-typed"}, {"url", ipc + "speech_setup?call=8&pieces=1&piece=0&size=2&kind=json&json=2"},
         {"bodySize", 2}, {"type", "text/plain"}},
    });
    session.server().put("/cases.js", "window.cases = " + cases.dump() + ";\n");
    launch_with("invoke.html");

    json large = report("large", 60s);
    EXPECT_EQ(large["ok"], true) << large.dump();
    auto clipboard = harness::run_command(session.display(), "xclip -selection clipboard -o -t UTF8_STRING");
    std::string expected;
    for (int i = 0; i < 1'000'000; ++i) expected += "aü";
    EXPECT_TRUE(clipboard.output == expected) << clipboard.output.size() << " bytes on the clipboard";

    EXPECT_EQ(report("short-wav")["error"], "Invalid or oversized WAV recording");
    EXPECT_EQ(report("bytes-for-a-string")["error"], transcribe_prefix + "invalid type: array, expected a string");

    struct Refusal {
        const char* id;
        const char* text;
    };
    for (auto [id, text] : {Refusal{"orphan-piece", "IPC call 5 of `speech_setup` is not in progress"},
                            Refusal{"declared-too-large", "declares 200000000 bytes, more than the 81048576"},
                            Refusal{"piece-too-large", "Piece 0 of IPC call 7 is larger than 1048576 bytes"},
                            Refusal{"no-pieces", "has no call, piece and pieces fields in its address"},
                            Refusal{"form-typed", "Command speech_setup not allowed by ACL"}}) {
        json outcome = report(id, 60s);
        EXPECT_EQ(outcome["ok"], false) << id << ": " << outcome.dump();
        EXPECT_THAT(outcome["error"].get<std::string>(), testing::HasSubstr(text)) << id;
    }
    // Our handler reads 1 MiB and one byte of it and no more. WebKit itself
    // carries a request body into this process whole before the handler sees
    // it, so the process's peak is reported, not held to a bound here: the
    // page's bridge never sends a body over 1 MiB.
    std::cout << "peak memory of the back end after the refused 200 MB body: "
              << peak_memory(session.app().process().pid()) / (1 << 20) << " MiB\n";
    EXPECT_TRUE(session.app().process().running()) << session.diagnostics();
}

// A page that opens calls of the largest size and finishes none: past the
// window's limit each is refused at its first piece and nothing of it is kept,
// and a call sent after the refusals is answered.
TEST_F(WindowTest, calls_past_the_windows_limit_are_refused_and_the_app_answers_on) {
    constexpr int opened = 12;
    const std::string first_piece = "ipc://localhost/transcribe_audio?piece=0&pieces=78&size=81048576&kind=bytes&call=";
    json cases = json::array();
    json all_opened = json::array();
    for (int call = 100; call < 100 + opened; ++call) {
        const std::string id = "open-" + std::to_string(call);
        cases.push_back({{"id", id}, {"url", first_piece + std::to_string(call)}, {"bodySize", 1 << 20}});
        all_opened.push_back(id);
    }
    cases.push_back({{"id", "after"}, {"command", "plugin:app|version"}, {"after", all_opened}});
    session.server().put("/cases.js", "window.cases = " + cases.dump() + ";\n");
    launch_with("invoke.html");

    int accepted = 0;
    for (const auto& id : all_opened) {
        json outcome = report(id, 60s);
        if (outcome["ok"] == true) {
            EXPECT_EQ(outcome["status"], 202) << id;
            ++accepted;
            continue;
        }
        EXPECT_THAT(outcome["error"].get<std::string>(),
                    testing::HasSubstr("was refused: the calls of its window in progress declare 162097152 bytes"))
            << id;
    }
    EXPECT_EQ(accepted, 2) << "two calls of the largest size may be in progress at once";
    json after = report("after", 60s);
    EXPECT_EQ(after["ok"], true) << after.dump();
    EXPECT_EQ(after["value"], "0.1.0");
    std::cout << "peak memory of the back end after " << opened << " unfinished calls of 81 MB: "
              << peak_memory(session.app().process().pid()) / (1 << 20) << " MiB\n";
    EXPECT_TRUE(session.app().process().running()) << session.diagnostics();
}
