// The web-message form of the channel (the Windows web view's): pieces as
// JSON objects with base64 data, and the acknowledgements and replies.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shell/channel.h"

namespace {

using nlohmann::json;
using shell::ipc_piece_size;

// Packs three bytes at a time into a 24-bit group and cuts that into four 6-bit indexes. A short
// last group is filled up with zero bits and closed with `=`: the single byte 0xff becomes the
// group 0xff0000, whose first two indexes are 63 and 48, so the result is `/w==`.
std::string base64(std::string_view bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t at = 0; at < bytes.size(); at += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - at);
        std::uint32_t group = 0;
        for (std::size_t i = 0; i < 3; ++i)
            group = group << 8 | (i < n ? static_cast<unsigned char>(bytes[at + i]) : 0u);
        // A group of n bytes fills n + 1 characters, hence `i <= n`; the rest is padding. The
        // shift binds tighter than `&`, so the mask applies to the shifted group.
        for (std::size_t i = 0; i < 4; ++i) out += i <= n ? alphabet[group >> (18 - 6 * i) & 63] : '=';
    }
    return out;
}

// Test bytes that show a swapped or repeated piece. `i * 13` alone repeats every 256 bytes and
// would make all full pieces equal; the quotient adds a drift, so bytes one piece (1048576) apart
// differ by 240 or 241 modulo 256.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 13 + i / 257);
    return bytes;
}

// The messages the page's bridge posts for one call.
std::vector<std::string> bridge_messages(std::uint64_t call, const std::string& command, const std::string& text,
                                         const std::vector<std::pair<std::string, std::string>>& binary) {
    // The body is the JSON text followed by the members' bytes with nothing between them, so the
    // receiver can split it only by the lengths in `json` and `bin`. Their order must match the
    // order in which the bytes are appended.
    std::string body = text;
    json layout = json::array();
    for (const auto& [key, bytes] : binary) {
        body += bytes;
        // Appends one `[key, length]` array. Starting from `json::array()` makes a call without
        // members send `[]` rather than null.
        layout.push_back({key, bytes.size()});
    }
    // Rounds up to whole pieces, and to at least one: an empty body gives 0 by the division, yet
    // the call still has to be announced by a message.
    const std::size_t count = std::max<std::size_t>(1, (body.size() + ipc_piece_size - 1) / ipc_piece_size);
    std::vector<std::string> messages;
    for (std::size_t i = 0; i < count; ++i) {
        json message = {{"quenwix", 1}, {"type", "piece"}, {"command", command}, {"call", call},
                        {"piece", i},   {"pieces", count}};
        // The size, kind and layout go into piece 0 alone; the parser refuses a later piece that
        // carries them.
        if (i == 0) {
            message["size"] = body.size();
            message["kind"] = "json";
            message["json"] = text.size();
            message["bin"] = layout;
        }
        // Each piece is encoded by itself and so has its own padding: a full piece of 1048576
        // bytes leaves one byte over after groups of three and ends in `==`. The encoded strings
        // therefore can't be joined before they are decoded.
        message["data"] = base64(std::string_view(body).substr(i * ipc_piece_size, ipc_piece_size));
        messages.push_back(message.dump());
    }
    return messages;
}

TEST(ChannelMessages, puts_a_call_together_from_the_messages_the_bridge_posts) {
    // Lengths whose base64 ends in no, one and two padding characters.
    const std::string wav = pattern(2 * ipc_piece_size + 100'001);
    const std::string header = pattern(2);
    const std::string text = R"({"executable":"C:\\Programme\\whisper-cli.exe","model":"Größe.bin"})";
    // The call number is 2^53 - 1, the largest the parser takes. The body is a little over two
    // pieces long, which makes three messages.
    const auto messages = bridge_messages(9007199254740991u, "transcribe_audio", text, {{"wav", wav}, {"h", header}});
    ASSERT_EQ(messages.size(), 3u);

    // One assembler has to see all the messages, in order, since it keeps the call between pieces.
    shell::CallAssembler calls;
    std::optional<shell::Payload> payload;
    for (const auto& message : messages) {
        auto piece = shell::parse_piece_message(message);
        ASSERT_TRUE(piece) << piece.error().message;
        auto outcome = calls.accept("main", piece->header, piece->data);
        ASSERT_TRUE(outcome) << outcome.error();
        // Only the piece that completes the call yields a `Payload`; the earlier ones yield the
        // other alternative and leave `payload` empty. A call that never completes is caught by
        // the assertion after the loop.
        if (auto* done = std::get_if<shell::Payload>(&*outcome)) payload = std::move(*done);
    }
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->body, text);
    ASSERT_EQ(payload->binary.size(), 2u);
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print two strings of over two
    // megabytes.
    EXPECT_TRUE(std::string(payload->binary[0].bytes.begin(), payload->binary[0].bytes.end()) == wav);
    EXPECT_EQ(std::string(payload->binary[1].bytes.begin(), payload->binary[1].bytes.end()), header);

    // Raw bytes and a call without arguments.
    auto raw = shell::parse_piece_message(
        R"({"quenwix":1,"type":"piece","command":"c","call":3,"piece":0,"pieces":1,"size":1,"kind":"bytes","data":"/w=="})");
    // A call of raw bytes has neither `json` nor `bin`; its data `/w==` is the one byte 0xff,
    // which also shows that the bytes needn't be valid UTF-8.
    ASSERT_TRUE(raw) << raw.error().message;
    EXPECT_EQ(raw->header.kind, shell::Payload::Kind::bytes);
    EXPECT_EQ(raw->data, "\xff");
    // Data written with escapes, and white space between the members.
    auto escaped = shell::parse_piece_message(
        "{ \"quenwix\" : 1 ,\n \"type\":\"piece\",\"command\":\"c\",\"call\":3,\"piece\":0,\"pieces\":1,"
        "\"size\":1,\"kind\":\"bytes\",\"data\":\"\\/w\\u003d=\" }\n");
    ASSERT_TRUE(escaped) << escaped.error().message;
    EXPECT_EQ(escaped->data, "\xff");
    // No text and no members still make one message, with a size of 0 and empty data, and that
    // must parse rather than count as a piece without data.
    auto empty = shell::parse_piece_message(bridge_messages(4, "speech_setup", "", {}).front());
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_EQ(empty->data, "");
}

// The runtime hands on "a JSON string" of what the page posted, in whatever
// form its serializer writes numbers: a whole number is one however written.
TEST(ChannelMessages, reads_whole_numbers_in_any_json_form_and_refuses_the_rest) {
    // Both numbers are spliced into the message as raw text, so each row controls the exact
    // spelling the parser meets. The limit lies between the rows for 2^53 - 1, which is taken, and
    // 2^53, which is refused: from there on a double no longer tells neighbouring whole numbers
    // apart.
    struct Case {
        std::string call;   // as it stands in the message
        std::string bin;    // the binary member's length, likewise
        std::optional<std::uint64_t> expected;  // the call number, or refused
    } cases[] = {
        {"3123456789", "1", 3123456789u},
        {"3123456789.0", "1.0", 3123456789u},
        {"3.123456789e9", "1e0", 3123456789u},
        {"3123456789E+0", "0.1e1", 3123456789u},
        {"9007199254740991.0", "1", 9007199254740991u},
        {"0.0", "1", 0u},
        {"-0", "1", 0u},
        {"7", "1.5", std::nullopt},
        {"7.5", "1", std::nullopt},
        {"-7", "1", std::nullopt},
        {"-7.0", "1", std::nullopt},
        {"9007199254740992.0", "1", std::nullopt},
        {"1e300", "1", std::nullopt},
        {"\"7\"", "1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call + " " + c.bin);
        // `piece` and `pieces` are written as 0.0 and 1e0 in every row, so they are tested along
        // with the varied fields. The size of 2 is one byte of JSON and one of `w`, and `e30=`
        // decodes to two bytes, which leaves the row's own numbers as the only possible reason for
        // a refusal.
        const std::string message = R"({"quenwix":1,"type":"piece","command":"c","call":)" + c.call +
                                    R"(,"piece":0.0,"pieces":1e0,"size":2,"kind":"json","json":1,"bin":[["w",)" +
                                    c.bin + R"(]],"data":"e30="})";
        auto piece = shell::parse_piece_message(message);
        if (!c.expected) {
            // There is no header to look at after a refusal, so the row ends here.
            EXPECT_FALSE(piece);
            continue;
        }
        ASSERT_TRUE(piece) << piece.error().message;
        EXPECT_EQ(piece->header.call, *c.expected);
        EXPECT_EQ(piece->header.count, 1u);
        ASSERT_EQ(piece->header.binary.size(), 1u);
        EXPECT_EQ(piece->header.binary[0].second, 1u);
    }
}

TEST(ChannelMessages, refuses_what_is_not_a_piece_and_names_the_call_when_it_can) {
    // The opening members of a valid piece, without the brace and with a trailing comma, so that a
    // row adds only the members it gets wrong.
    const std::string first = R"("quenwix":1,"type":"piece","command":"transcribe_audio","call":7,)";
    // One byte more than a piece may hold. Its row declares 1048577 bytes in two pieces, which fit
    // each other, so the length of the data is the only thing wrong.
    const std::string oversized = base64(pattern(ipc_piece_size + 1));
    struct Case {
        std::string message;
        // Empty when the text isn't whole JSON or isn't marked as a piece, even if a call number
        // can be read in it: the rows with cut-off data or with text after the closing brace
        // contain `"call":7` and still name no call.
        std::optional<std::uint64_t> call;
        std::string error;
    } cases[] = {
        // Not the bridge's: nobody to answer.
        {R"("hello")", std::nullopt, "a web message that is not a piece of a call"},
        {"{not json", std::nullopt, "a web message that is not a piece of a call"},
        {R"({"quenwix":2,"type":"piece","call":7})", std::nullopt, "a web message that is not a piece of a call"},
        {R"({"quenwix":1,"type":"reply","call":7})", std::nullopt, "a web message that is not a piece of a call"},
        {R"({"quenwix":1,"type":"piece","call":7} x)", std::nullopt, "a web message that is not a piece of a call"},
        {R"({"quenwix":1,"type":"piece","call":7,"data":"AAAA)", std::nullopt,
         "a web message that is not a piece of a call"},
        {R"({"quenwix":1,"type":"piece","call":[7,}})", std::nullopt, "a web message that is not a piece of a call"},
        // The bridge's, but broken: the call named is ended.
        {R"({"quenwix":1,"type":"piece","call":7,"piece":0,"pieces":1})", 7,
         "IPC message for command `` has no command"},
        {"{" + first + R"("piece":1,"pieces":1,"data":""})", 7,
         "IPC message for command `transcribe_audio` has piece 1 of 1"},
        {"{" + first + R"("piece":1,"pieces":2,"size":3,"kind":"json","data":""})", 7,
         "IPC message for command `transcribe_audio` has a layout in a piece other than the first"},
        {"{" + first + R"("piece":0,"pieces":1,"data":""})", 7,
         "IPC message for command `transcribe_audio` has no size and kind in its first piece"},
        {"{" + first + R"("piece":0,"pieces":1,"size":1,"kind":"bytes","bin":[],"data":"AA=="})", 7,
         "IPC message for command `transcribe_audio` has JSON or binary members in a raw-bytes call"},
        {"{" + first + R"("piece":0,"pieces":1,"size":1,"kind":"text","data":"AA=="})", 7,
         "IPC message for command `transcribe_audio` has a malformed field `kind`"},
        {"{" + first + R"("piece":0,"pieces":1.5,"size":1,"kind":"bytes","data":"AA=="})", 7,
         "IPC message for command `transcribe_audio` has a malformed field `pieces`"},
        {"{" + first + R"("piece":-1,"pieces":1,"size":1,"kind":"bytes","data":"AA=="})", 7,
         "IPC message for command `transcribe_audio` has a malformed field `piece`"},
        {"{" + first + R"("piece":0,"pieces":1,"size":9007199254740992,"kind":"bytes","data":"AA=="})", 7,
         "IPC message for command `transcribe_audio` has a malformed field `size`"},
        {"{" + first + R"("piece":0,"pieces":1,"size":2,"kind":"json","json":0,"bin":[["a",1],["a",1]],"data":"AAA="})",
         7, "IPC message for command `transcribe_audio` has the member `a` as bytes twice"},
        {"{" + first + R"("piece":0,"pieces":1,"size":2,"kind":"json","json":0,"bin":[["a"]],"data":"AAA="})", 7,
         "IPC message for command `transcribe_audio` has a malformed binary member (expected [key, length])"},
        {"{" + first + R"("piece":0,"pieces":1,"size":1,"kind":"bytes"})", 7,
         "IPC message for command `transcribe_audio` has no data"},
        {"{" + first + R"("piece":0,"pieces":1,"size":1,"kind":"bytes","data":"AA="})", 7,
         "IPC message for command `transcribe_audio` has data that is not base64"},
        {"{" + first + R"("piece":0,"pieces":1,"size":1,"kind":"bytes","data":"A=A="})", 7,
         "IPC message for command `transcribe_audio` has data that is not base64"},
        {"{" + first + R"("piece":0,"pieces":1,"size":1,"kind":"bytes","data":"AA-_"})", 7,
         "IPC message for command `transcribe_audio` has data that is not base64"},
        {"{" + first + R"("piece":0,"pieces":2,"size":1048577,"kind":"bytes","data":")" + oversized + R"("})", 7,
         "Piece 0 of IPC call 7 is larger than 1048576 bytes; the call was dropped"},
    };
    for (const auto& c : cases) {
        // Cut short because the message with the oversized piece is about 1.4 million characters
        // long.
        SCOPED_TRACE(c.message.substr(0, 200));
        auto parsed = shell::parse_piece_message(c.message);
        ASSERT_FALSE(parsed);
        // The call number decides whether an error can be answered at all, so it is checked apart
        // from the text.
        EXPECT_EQ(parsed.error().call, c.call);
        EXPECT_EQ(parsed.error().message, c.error);
    }
}

TEST(ChannelMessages, answers_pieces_and_cuts_large_replies_between_characters) {
    // Messages are compared as parsed JSON, so the order of members and the spacing don't matter.
    EXPECT_EQ(json::parse(shell::piece_ack_message(5, 3)),
              json({{"quenwix", 1}, {"type", "ack"}, {"call", 5}, {"piece", 3}}));

    struct Case {
        shell::Reply reply;
        json expected;
    };
    // A successful reply puts its JSON text in as a value, not as a string, and an empty one
    // becomes null. An error is plain text and has to be escaped, hence the quotes in it.
    const std::vector<Case> small = {
        {{true, R"({"engine":null})"},
         {{"quenwix", 1}, {"type", "reply"}, {"call", 5}, {"ok", true}, {"value", {{"engine", nullptr}}}}},
        {{true, ""}, {{"quenwix", 1}, {"type", "reply"}, {"call", 5}, {"ok", true}, {"value", nullptr}}},
        {{false, "Command x \"quoted\" not found"},
         {{"quenwix", 1}, {"type", "reply"}, {"call", 5}, {"ok", false}, {"error", "Command x \"quoted\" not found"}}},
    };
    for (const auto& c : small) {
        auto messages = shell::reply_messages(5, c.reply);
        // A reply that fits in one message has no `piece` or `pieces`; the full comparison below
        // would fail on extra members.
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(json::parse(messages[0]), c.expected);
    }

    // A transcript of 1.5 MiB of three-byte characters: no cut may split one.
    std::string transcript;
    while (transcript.size() < ipc_piece_size * 3 / 2) transcript += "\xe2\x80\x94";
    // The quoted text is 1572866 bytes long, more than one piece and less than two, so two
    // messages are expected.
    const std::string value = json(transcript).dump();
    auto messages = shell::reply_messages(6, {true, value});
    ASSERT_EQ(messages.size(), 2u);
    std::string joined;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        json message = json::parse(messages[i]);  // throws on a split character
        EXPECT_EQ(message["call"], 6);
        EXPECT_EQ(message["ok"], true);
        EXPECT_EQ(message["piece"], i);
        EXPECT_EQ(message["pieces"], 2);
        // Measured after parsing, so the limit holds for the UTF-8 bytes of the text and not for
        // the longer message around it, where quotes are escaped.
        EXPECT_LE(message["text"].get<std::string>().size(), ipc_piece_size);
        joined += message["text"].get<std::string>();
    }
    // Each `text` is a slice of the JSON text and isn't valid JSON by itself; only the slices
    // joined in order give the value back, with nothing lost or doubled at the cut.
    EXPECT_EQ(joined, value);
}

}  // namespace
