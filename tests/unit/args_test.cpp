/*
 * Checks how shell::ArgDecoder turns the payload of a page's call into typed arguments, and the
 * exact error text when it cannot. Each test builds a payload, hands it to a decoder with a
 * command name, and asks for keys one by one; every answer is either a value or a finished
 * message. The tests pin down that errors follow the order of asking, that the last of duplicate
 * keys wins, and that a fault in the JSON outranks a good value. Since whole messages are
 * compared, a change of wording in the decoder has to be repeated here.
 */
#include "shell/args.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "payload_text.h"

namespace {

using shell::Payload;
using test::json;
using test::recording;
using test::repeated;

// The kind alone decides how such a payload is treated, not its content: an empty bytes body gives
// the "bytes payload" error, whereas an empty JSON body counts as an object without keys.
Payload raw_bytes(std::string body) { return Payload{Payload::Kind::bytes, std::move(body)}; }

// Decodes a call's arguments the way the app's tasks do, in the command's
// order; "ok" or the first error text.
std::string decode_call(const std::string& command, const Payload& payload) {
    // One decoder serves all reads of a call. The command name is passed along because it is part
    // of the error messages.
    shell::ArgDecoder args(payload, command);
    // Any other command name falls through to the single `text` argument, so a command with
    // different arguments needs its own branch here.
    if (command == "transcribe_audio") {
        // Each failure returns at once, which makes the order of these three reads the order in
        // which errors are reported. Swapping them would change the expected text wherever two
        // arguments are bad.
        if (auto wav = args.bytes("wav"); !wav) return wav.error();
        if (auto executable = args.string("executable"); !executable) return executable.error();
        if (auto model = args.string("model"); !model) return model.error();
        return "ok";
    }
    if (auto text = args.string("text"); !text) return text.error();
    return "ok";
}

// Covers four groups: keys that are not there, payloads of the wrong kind, values of the wrong
// type, and text that is malformed or nested too deeply.
TEST(ArgDecoder, reports_argument_errors_in_the_pages_wording) {
    const std::string insert = "insert_text_into_app";
    const std::string transcribe = "transcribe_audio";
    // The prefix names the argument and the command; what follows is the detail. Cases failing on
    // `executable` or `model` spell their prefix out, since the argument name differs.
    const std::string text_prefix = "invalid args `text` for command `insert_text_into_app`: ";
    const std::string wav_prefix = "invalid args `wav` for command `transcribe_audio`: ";
    struct Case {
        std::string command;
        Payload payload;
        std::string expected;
    };
    // Offsets count bytes from 0 over the whole payload. In {"text": the input ends after 8 bytes,
    // hence offset 8. In the nesting case the 16 bytes before the brackets open level 1, so the
    // bracket at offset 16 is level 2 and the first one too deep, level 513, is at 16 + 511 = 527.
    // With {"a": each level takes 5 bytes after a 44-byte start, giving 44 + 511 * 5 = 2599.
    const std::vector<Case> cases = {
        {insert, json("{}"), text_prefix + "command insert_text_into_app missing required key text"},
        {insert, json(""), text_prefix + "command insert_text_into_app missing required key text"},
        {insert, json("[\"text\"]"), text_prefix + "command insert_text_into_app missing required key text"},
        {insert, json("null"), text_prefix + "command insert_text_into_app missing required key text"},
        {insert, json("\"text\""), text_prefix + "command insert_text_into_app missing required key text"},
        {insert, json(R"({"Text":"a","text_":"b"})"),
         text_prefix + "command insert_text_into_app missing required key text"},
        {insert, json(R"({"inner":{"text":"a"}})"),
         text_prefix + "command insert_text_into_app missing required key text"},
        {insert, raw_bytes("hello"),
         text_prefix + "command insert_text_into_app expected a value for key text but the IPC call used a bytes payload"},
        {transcribe, raw_bytes(""),
         wav_prefix + "command transcribe_audio expected a value for key wav but the IPC call used a bytes payload"},
        {insert, json(R"({"text":5})"), text_prefix + "invalid type: number `5`, expected a string"},
        {insert, json(R"({"text":-1.5e3})"), text_prefix + "invalid type: number `-1.5e3`, expected a string"},
        {insert, json(R"({"text":null})"), text_prefix + "invalid type: null, expected a string"},
        {insert, json(R"({"text":false})"), text_prefix + "invalid type: boolean `false`, expected a string"},
        {insert, json(R"({"text":["a"]})"), text_prefix + "invalid type: array, expected a string"},
        {insert, json(R"({"text":{"a":1}})"), text_prefix + "invalid type: object, expected a string"},
        {transcribe, json(R"({"wav":"RIFF","executable":"e","model":"m"})"),
         wav_prefix + "invalid type: string, expected an array of integers from 0 to 255"},
        {transcribe, json(R"({"wav":{},"executable":"e","model":"m"})"),
         wav_prefix + "invalid type: object, expected an array of integers from 0 to 255"},
        {transcribe, json(R"({"wav":[82,73,70,256],"executable":"e","model":"m"})"),
         wav_prefix + "expected an integer from 0 to 255 at index 3, found 256"},
        {transcribe, json(R"({"wav":[1,2],"model":"m"})"),
         "invalid args `executable` for command `transcribe_audio`: "
         "command transcribe_audio missing required key executable"},
        {transcribe, json(R"({"wav":[1],"executable":"e"})"),
         "invalid args `model` for command `transcribe_audio`: command transcribe_audio missing required key model"},
        {transcribe, json(R"({"wav":[1],"executable":"e","model":7})"),
         "invalid args `model` for command `transcribe_audio`: invalid type: number `7`, expected a string"},
        // Invalid JSON is reported for the first argument asked, wherever the fault is.
        {insert, json(R"({"text":)"),
         text_prefix + "the payload is not valid JSON: unexpected end of input, expected a value at byte offset 8"},
        {transcribe, json(R"({"executable":"e","model":"m","wav":[1,2,],"x":1})"),
         wav_prefix + "the payload is not valid JSON: expected a value, found ']' at byte offset 41"},
        {insert, json(R"({"text":"a"} {})"),
         text_prefix + "the payload is not valid JSON: unexpected '{' after the JSON value at byte offset 13"},
        {insert, json(R"({"text":"a","extra":tru})"),
         text_prefix + "the payload is not valid JSON: invalid literal (expected true) at byte offset 20"},
        {insert, json(R"({"text":"a","x":"\q"})"),
         text_prefix + "the payload is not valid JSON: invalid escape: backslash followed by 'q' at byte offset 17"},
        // Valid JSON, but deeper than the shell takes, wherever it is.
        {insert, json(R"({"text":"a","x":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}"),
         text_prefix + "more than 512 levels of nested arrays and objects at byte offset 527"},
        {transcribe, json(R"({"wav":[1],"executable":"e","model":"m","x":)" + repeated(R"({"a":)", 600) + "1" +
                          std::string(600, '}') + "}"),
         wav_prefix + "more than 512 levels of nested arrays and objects at byte offset 2599"},
    };
    // The payload body is printed on failure because the table rows carry no names of their own.
    for (const auto& c : cases) EXPECT_EQ(decode_call(c.command, c.payload), c.expected) << c.payload.body;
}

// Elements are judged by how they are written, not by their value: 1e2 equals 100 and -0 equals 0,
// yet both are refused. "01" is a fault in the JSON instead, since a number ends after a leading
// zero and the '1' stands where a comma or bracket should.
TEST(ArgDecoder, accepts_only_integers_from_0_to_255_as_wav_elements) {
    struct Case {
        std::string elements;
        std::vector<std::uint8_t> bytes;  // when accepted
        std::string error_detail;         // when refused
    };
    // The offset 9 expected for "01" includes the 8 bytes of {"wav":[ that come before the
    // elements. A very long number is cut to its first 24 characters in the message.
    const std::vector<Case> cases = {
        {"0", {0}, ""},
        {"255", {255}, ""},
        {"", {}, ""},
        {" 7 ", {7}, ""},
        {"\n1 ,\t2\r,3 ", {1, 2, 3}, ""},
        {"10,200,9,99,100,0,255,1,2,3,4,5", {10, 200, 9, 99, 100, 0, 255, 1, 2, 3, 4, 5}, ""},
        {"256", {}, "expected an integer from 0 to 255 at index 0, found 256"},
        {"1,-1", {}, "expected an integer from 0 to 255 at index 1, found -1"},
        {"-0", {}, "expected an integer from 0 to 255 at index 0, found -0"},
        {"1.0", {}, "expected an integer from 0 to 255 at index 0, found 1.0"},
        {"1e2", {}, "expected an integer from 0 to 255 at index 0, found 1e2"},
        {"1,2,3,4,5,6,7,8,9,10,1000", {}, "expected an integer from 0 to 255 at index 10, found 1000"},
        {"123456789012345678901234567890", {},
         "expected an integer from 0 to 255 at index 0, found 123456789012345678901234..."},
        {"[1]", {}, "expected an integer from 0 to 255 at index 0, found an array"},
        {"1,\"2\"", {}, "expected an integer from 0 to 255 at index 1, found a string"},
        {"null", {}, "expected an integer from 0 to 255 at index 0, found null"},
        {"true", {}, "expected an integer from 0 to 255 at index 0, found true"},
        {"{}", {}, "expected an integer from 0 to 255 at index 0, found an object"},
        {"01", {}, "the payload is not valid JSON: expected ',' or ']', found '1' at byte offset 9"},
    };
    for (const auto& c : cases) {
        auto payload = recording(c.elements);
        shell::ArgDecoder args(payload, "transcribe_audio");
        auto wav = args.bytes("wav");
        // An empty error_detail means the elements are accepted. The expected bytes cannot tell
        // this, because the empty array is valid and also has none.
        if (c.error_detail.empty()) {
            // Stops here on failure, since the next line reads the value and would have none to
            // read.
            ASSERT_TRUE(wav) << c.elements << ": " << wav.error();
            EXPECT_EQ(*wav, c.bytes) << c.elements;
        } else {
            ASSERT_FALSE(wav) << c.elements;
            EXPECT_EQ(wav.error(), "invalid args `wav` for command `transcribe_audio`: " + c.error_detail);
        }
    }
}

// The payload puts the bad `executable` ahead of `wav`, so a decoder that reported faults in the
// order of the text would fail here.
TEST(ArgDecoder, reports_the_first_argument_in_command_order) {
    // `wav` is asked first, so its bad element wins over the missing model and
    // the wrongly typed executable that come later.
    EXPECT_EQ(decode_call("transcribe_audio", json(R"({"executable":5,"wav":[256]})")),
              "invalid args `wav` for command `transcribe_audio`: "
              "expected an integer from 0 to 255 at index 0, found 256");
}

// 1e400 is too large for a double but is valid JSON, and as nobody asks for "big" it must do no
// harm. `wav` is given as [9] and later as [1,2], so the answer is {1, 2}. `text` shows that any
// key can be asked for, whatever the command.
TEST(ArgDecoder, ignores_extra_keys_and_takes_the_last_of_duplicates) {
    auto payload = json(R"({"before":[1,{"a":[null,true]}],"wav":[9],"text":"first","big":1e400,)"
                        R"("wav":[1,2],"executable":"/e","model":"/m","text":"last","after":{}})");
    shell::ArgDecoder args(payload, "transcribe_audio");
    EXPECT_EQ(args.bytes("wav").value(), (std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(args.string("executable").value(), "/e");
    EXPECT_EQ(args.string("model").value(), "/m");
    EXPECT_EQ(args.string("text").value(), "last");
}

// Optional arguments: absent or null is nothing, a value of the right type is
// taken as a required one would be, anything else is the usual type error.
TEST(ArgDecoder, reads_optional_arguments) {
    // Short names are enough for the key and the command, because the decoder only looks the key
    // up and puts both into its messages.
    const std::string prefix = "invalid args `k` for command `c`: ";
    using Read = std::expected<std::string, std::string>;
    // The result has two layers: the outer one holds a value or an error, the inner one a string
    // or nothing. The "string " prefix keeps an empty string, shown as "string ", apart from an
    // absent one.
    auto read_string = [](const Payload& payload) -> Read {
        shell::ArgDecoder args(payload, "c");
        auto value = args.optional_string("k");
        if (!value) return std::unexpected(value.error());
        return value->has_value() ? "string " + **value : "nothing";
    };
    // The same flattening for booleans. The inner value has to be tested for presence first, or a
    // given false would look like an argument left out.
    auto read_boolean = [](const Payload& payload) -> Read {
        shell::ArgDecoder args(payload, "c");
        auto value = args.optional_boolean("k");
        if (!value) return std::unexpected(value.error());
        return value->has_value() ? (**value ? "true" : "false") : "nothing";
    };
    // Each payload is read both ways, so a value that suits one reader also checks the type error
    // of the other. A duplicate key ending in null counts as nothing, although a string came
    // before it.
    struct Case {
        Payload payload;
        Read string, boolean;
    } cases[] = {
        {json(""), "nothing", "nothing"},
        {json("{}"), "nothing", "nothing"},
        {json(R"({"K":1,"other":true})"), "nothing", "nothing"},
        {json(R"({"k":null})"), "nothing", "nothing"},
        {json(R"({"k":"x","k":null})"), "nothing", "nothing"},
        {json(R"({"k":"a\"b\u00e9"})"), "string a\"b\u00e9",
         std::unexpected(prefix + "invalid type: string, expected a boolean")},
        {json(R"({"k":""})"), "string ", std::unexpected(prefix + "invalid type: string, expected a boolean")},
        {json(R"({"k" : true })"), std::unexpected(prefix + "invalid type: boolean `true`, expected a string"), "true"},
        {json(R"({"k":false})"), std::unexpected(prefix + "invalid type: boolean `false`, expected a string"), "false"},
        {json(R"({"k":0})"), std::unexpected(prefix + "invalid type: number `0`, expected a string"),
         std::unexpected(prefix + "invalid type: number `0`, expected a boolean")},
        {json(R"({"k":[true]})"), std::unexpected(prefix + "invalid type: array, expected a string"),
         std::unexpected(prefix + "invalid type: array, expected a boolean")},
        {raw_bytes("x"),
         std::unexpected(prefix + "command c expected a value for key k but the IPC call used a bytes payload"),
         std::unexpected(prefix + "command c expected a value for key k but the IPC call used a bytes payload")},
    };
    // Turns both sides into plain text, so a mismatch prints the message itself and an error
    // cannot pass for a value.
    auto shown = [](const Read& read) { return read ? *read : "error: " + read.error(); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.body);
        EXPECT_EQ(shown(read_string(c.payload)), shown(c.string));
        EXPECT_EQ(shown(read_boolean(c.payload)), shown(c.boolean));
    }
    // A payload that is not JSON is reported as for any argument.
    EXPECT_THAT(read_string(json(R"({"k":tru})")).error(), testing::StartsWith(prefix + "the payload is not valid JSON: "));
}

// keepReadySeconds tells left out (keep the setting), null (always) and a
// number of seconds apart.
TEST(ArgDecoder, reads_a_nullable_count) {
    const std::string prefix = "invalid args `k` for command `c`: ";
    // Peels one layer at a time, from error to absence to null to number. The order matters,
    // because each dereference is valid only once the layer above is known to hold something.
    auto read = [](const Payload& payload) -> std::string {
        shell::ArgDecoder args(payload, "c");
        auto value = args.nullable_count("k");
        if (!value) return "error: " + value.error();
        if (!*value) return "absent";
        return **value ? std::to_string(***value) : "null";
    };
    // Only plain digits count, so 1e3 is refused although it is a whole number. The longer run of
    // nines is refused as a wrong type rather than wrapped or clipped, even though it would fit
    // into 64 unsigned bits.
    const std::pair<Payload, std::string> cases[] = {
        {json("{}"), "absent"},
        {json(R"({"K":1})"), "absent"},
        {json(R"({"k":null})"), "null"},
        {json(R"({"k":0})"), "0"},
        {json(R"({"k" : 300 })"), "300"},
        {json(R"({"k":1,"k":null})"), "null"},
        {json(R"({"k":999999999999999999})"), "999999999999999999"},
        {json(R"({"k":9999999999999999999})"),
         "error: " + prefix + "invalid type: number `9999999999999999999`, expected a non-negative integer"},
        {json(R"({"k":-1})"), "error: " + prefix + "invalid type: number `-1`, expected a non-negative integer"},
        {json(R"({"k":1.5})"), "error: " + prefix + "invalid type: number `1.5`, expected a non-negative integer"},
        {json(R"({"k":1e3})"), "error: " + prefix + "invalid type: number `1e3`, expected a non-negative integer"},
        {json(R"({"k":"300"})"), "error: " + prefix + "invalid type: string, expected a non-negative integer"},
        {json(R"({"k":true})"), "error: " + prefix + "invalid type: boolean `true`, expected a non-negative integer"},
    };
    for (const auto& [payload, expected] : cases) {
        SCOPED_TRACE(payload.body);
        EXPECT_EQ(read(payload), expected);
    }
}

TEST(ArgDecoder, matches_keys_written_with_escapes) {
    auto payload = json(R"({"t\u0065xt":"a"})");
    shell::ArgDecoder args(payload, "insert_text_into_app");
    EXPECT_EQ(args.string("text").value(), "a");
}

// With 1,003 members, the wanted keys lie at both ends and in between. This would catch a limit on
// the number of members or a search that stops at the first match.
TEST(ArgDecoder, finds_keys_among_very_many_members) {
    std::string body = R"({"text":"early")";
    // The comma leads each member because the opening piece ends without one, and the closing
    // piece starts with its own.
    for (int i = 0; i < 1000; ++i) body += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
    body += R"(,"text":"late","wav":[4,5]})";
    auto payload = json(body);
    shell::ArgDecoder args(payload, "insert_text_into_app");
    EXPECT_EQ(args.string("text").value(), "late");
    EXPECT_EQ(args.bytes("wav").value(), (std::vector<std::uint8_t>{4, 5}));
    // The type error is the proof that k999 was found: it quotes the value 999, where a missed key
    // would be reported as missing. It is asked last although it stands before the other two
    // answers in the text.
    EXPECT_EQ(args.string("k999").error(), "invalid args `k999` for command `insert_text_into_app`: "
                                           "invalid type: number `999`, expected a string");
    EXPECT_FALSE(args.string("missing"));
}

TEST(ArgDecoder, takes_string_text_unchanged_with_escapes_decoded) {
    struct Case {
        std::string json_string;  // as it stands in the payload, quotes included
        std::string text;
    };
    const std::vector<Case> cases = {
        {R"("")", ""},
        {R"("  spaced  ")", "  spaced  "},
        {R"("a\"b\\c\/d")", "a\"b\\c/d"},
        {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
        {R"("caf\u00e9 \u00E9")", "caf\xC3\xA9 \xC3\xA9"},
        {R"("\u65e5\u672c")", "\xE6\x97\xA5\xE6\x9C\xAC"},
        {R"("\ud83d\ude00!")", "\xF0\x9F\x98\x80!"},
        {"\"\xE6\x97\xA5\xF0\x9F\x98\x80 raw\"", "\xE6\x97\xA5\xF0\x9F\x98\x80 raw"},
        {R"("nul\u0000byte")", std::string("nul\0byte", 8)},
        {"\"" + std::string(5000, 'x') + "\\n\"", std::string(5000, 'x') + "\n"},
    };
    for (const auto& c : cases) {
        // json_string brings its own quotes and escapes, so it is pasted in as it is; escaping it
        // again would test different text.
        auto payload = json("{\"text\":" + c.json_string + "}");
        shell::ArgDecoder args(payload, "insert_text_into_app");
        auto text = args.string("text");
        ASSERT_TRUE(text) << c.json_string << ": " << text.error();
        EXPECT_EQ(*text, c.text) << c.json_string;
    }
}

}  // namespace
