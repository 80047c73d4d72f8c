#include "shell/args.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/src/byte_array.h"

#include <nlohmann/json.hpp>
#include <algorithm>
#include <memory>
#include <random>

namespace {

using shell::Payload;

Payload json(std::string body) { return Payload{Payload::Kind::json, std::move(body)}; }
Payload raw_bytes(std::string body) { return Payload{Payload::Kind::bytes, std::move(body)}; }

// The text in a heap block of exactly its size with no NUL after it, so that a
// read past its end is a fault AddressSanitizer sees.
class ExactCopy {
public:
    explicit ExactCopy(std::string_view text) : bytes_(new char[text.size()]), size_(text.size()) {
        std::copy(text.begin(), text.end(), bytes_.get());
    }
    std::string_view view() const { return {bytes_.get(), size_}; }

private:
    std::unique_ptr<char[]> bytes_;
    std::size_t size_;
};

std::string repeated(std::string_view piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

// Decodes a call's arguments the way the app's tasks do, in the command's
// order; "ok" or the first error text.
std::string decode_call(const std::string& command, const Payload& payload) {
    shell::ArgDecoder args(payload, command);
    if (command == "transcribe_audio") {
        if (auto wav = args.bytes("wav"); !wav) return wav.error();
        if (auto executable = args.string("executable"); !executable) return executable.error();
        if (auto model = args.string("model"); !model) return model.error();
        return "ok";
    }
    if (auto text = args.string("text"); !text) return text.error();
    return "ok";
}

TEST(ArgDecoder, reports_argument_errors_in_the_pages_wording) {
    const std::string insert = "insert_text_into_app";
    const std::string transcribe = "transcribe_audio";
    const std::string text_prefix = "invalid args `text` for command `insert_text_into_app`: ";
    const std::string wav_prefix = "invalid args `wav` for command `transcribe_audio`: ";
    struct Case {
        std::string command;
        Payload payload;
        std::string expected;
    };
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
    for (const auto& c : cases) EXPECT_EQ(decode_call(c.command, c.payload), c.expected) << c.payload.body;
}

// A recording whose wav array holds `elements`, with both paths present.
Payload recording(std::string_view elements) {
    return json(R"({"wav":[)" + std::string(elements) + R"(],"executable":"e","model":"m"})");
}

TEST(ArgDecoder, accepts_only_integers_from_0_to_255_as_wav_elements) {
    struct Case {
        std::string elements;
        std::vector<std::uint8_t> bytes;  // when accepted
        std::string error_detail;         // when refused
    };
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
        if (c.error_detail.empty()) {
            ASSERT_TRUE(wav) << c.elements << ": " << wav.error();
            EXPECT_EQ(*wav, c.bytes) << c.elements;
        } else {
            ASSERT_FALSE(wav) << c.elements;
            EXPECT_EQ(wav.error(), "invalid args `wav` for command `transcribe_audio`: " + c.error_detail);
        }
    }
}

TEST(ArgDecoder, reports_the_first_argument_in_command_order) {
    // `wav` is asked first, so its bad element wins over the missing model and
    // the wrongly typed executable that come later.
    EXPECT_EQ(decode_call("transcribe_audio", json(R"({"executable":5,"wav":[256]})")),
              "invalid args `wav` for command `transcribe_audio`: "
              "expected an integer from 0 to 255 at index 0, found 256");
}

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
    const std::string prefix = "invalid args `k` for command `c`: ";
    using Read = std::expected<std::string, std::string>;
    auto read_string = [](const Payload& payload) -> Read {
        shell::ArgDecoder args(payload, "c");
        auto value = args.optional_string("k");
        if (!value) return std::unexpected(value.error());
        return value->has_value() ? "string " + **value : "nothing";
    };
    auto read_boolean = [](const Payload& payload) -> Read {
        shell::ArgDecoder args(payload, "c");
        auto value = args.optional_boolean("k");
        if (!value) return std::unexpected(value.error());
        return value->has_value() ? (**value ? "true" : "false") : "nothing";
    };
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
    auto shown = [](const Read& read) { return read ? *read : "error: " + read.error(); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.body);
        EXPECT_EQ(shown(read_string(c.payload)), shown(c.string));
        EXPECT_EQ(shown(read_boolean(c.payload)), shown(c.boolean));
    }
    // A payload that is not JSON is reported as for any argument.
    EXPECT_THAT(read_string(json(R"({"k":tru})")).error(), testing::StartsWith(prefix + "the payload is not valid JSON: "));
}

TEST(ArgDecoder, matches_keys_written_with_escapes) {
    auto payload = json(R"({"t\u0065xt":"a"})");
    shell::ArgDecoder args(payload, "insert_text_into_app");
    EXPECT_EQ(args.string("text").value(), "a");
}

TEST(ArgDecoder, finds_keys_among_very_many_members) {
    std::string body = R"({"text":"early")";
    for (int i = 0; i < 1000; ++i) body += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
    body += R"(,"text":"late","wav":[4,5]})";
    auto payload = json(body);
    shell::ArgDecoder args(payload, "insert_text_into_app");
    EXPECT_EQ(args.string("text").value(), "late");
    EXPECT_EQ(args.bytes("wav").value(), (std::vector<std::uint8_t>{4, 5}));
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
        auto payload = json("{\"text\":" + c.json_string + "}");
        shell::ArgDecoder args(payload, "insert_text_into_app");
        auto text = args.string("text");
        ASSERT_TRUE(text) << c.json_string << ": " << text.error();
        EXPECT_EQ(*text, c.text) << c.json_string;
    }
}

TEST(ValidateJson, accepts_what_json_allows) {
    const std::vector<std::string> valid = {
        "0", "-0", "1e400", "-1.5E+3", "2e-7", "\"\"", "[]", "{}", " \t\n\r[ ] ", "true", "false", "null",
        R"({"a":[1,{"b":[]}],"a":null})", "\"\\u00e9\\ud83d\\ude00\"", "\"\xF4\x8F\xBF\xBF\"", "[1,2,3,255,256,-1,0.5]",
    };
    for (const auto& text : valid) EXPECT_TRUE(shell::validate_json(text)) << text;
}

TEST(ValidateJson, names_the_fault_and_its_byte_offset) {
    struct Case {
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"", "unexpected end of input, expected a value at byte offset 0"},
        {"  ", "unexpected end of input, expected a value at byte offset 2"},
        {"01", "unexpected '1' after the JSON value at byte offset 1"},
        {"[1 2]", "expected ',' or ']', found '2' at byte offset 3"},
        {"{\"a\":1,}", "expected a key string, found '}' at byte offset 7"},
        {"{\"a\" 1}", "expected ':', found '1' at byte offset 5"},
        {"{1:2}", "expected a key string, found '1' at byte offset 1"},
        {"[1,", "unexpected end of input, expected a value at byte offset 3"},
        {"[", "unexpected end of input, expected a value at byte offset 1"},
        {"{\"a\":1", "unexpected end of input, expected ',' or '}' at byte offset 6"},
        {"-", "invalid number at byte offset 0"},
        {"1.", "invalid number at byte offset 0"},
        {"[1e]", "invalid number at byte offset 1"},
        {".5", "expected a value, found '.' at byte offset 0"},
        {"+1", "expected a value, found '+' at byte offset 0"},
        {"nul", "invalid literal (expected null) at byte offset 0"},
        {"\"abc", "unterminated string at byte offset 0"},
        {"[\"\\x\"]", "invalid escape: backslash followed by 'x' at byte offset 2"},
        {"\"\\u12G4\"", "invalid \\u escape (it needs four hex digits) at byte offset 1"},
        {"\"\\ud800\"", "unpaired surrogate in a \\u escape at byte offset 1"},
        {"\"\\ud800\\u0041\"", "unpaired surrogate in a \\u escape at byte offset 1"},
        {"\"\\udc00\"", "unpaired surrogate in a \\u escape at byte offset 1"},
        {"\"a\x01\"", "control character byte 0x01 in a string (it must be escaped) at byte offset 2"},
        {"\"\xC0\xAF\"", "invalid UTF-8 in a string at byte offset 1"},         // overlong '/'
        {"\"\xED\xA0\x80\"", "invalid UTF-8 in a string at byte offset 1"},     // a surrogate
        {"\"\xF4\x90\x80\x80\"", "invalid UTF-8 in a string at byte offset 1"}, // above U+10FFFF
        {"\"\xE6\x97\"", "invalid UTF-8 in a string at byte offset 1"},         // cut short
        {"\"\xFF\"", "invalid UTF-8 in a string at byte offset 1"},
        {std::string("[1]\0", 4), "unexpected byte 0x00 after the JSON value at byte offset 3"},
        // Plain numbers are taken a 64-byte block at a time; these blocks end
        // with the text.
        {"[" + repeated("1,", 32), "unexpected end of input, expected a value at byte offset 65"},
        {" [" + repeated("10,", 63) + "1,", "unexpected end of input, expected a value at byte offset 193"},
        {std::string(513, '[') + std::string(513, ']'),
         "more than 512 levels of nested arrays and objects at byte offset 512"},
        {"{\"a\":" + std::string(511, '[') + "{}" + std::string(511, ']') + "}",
         "more than 512 levels of nested arrays and objects at byte offset 516"},
    };
    for (const auto& c : cases) {
        ExactCopy text(c.text);
        auto result = shell::validate_json(text.view());
        ASSERT_FALSE(result) << c.text;
        EXPECT_EQ(result.error(), c.error) << c.text;
    }
}

TEST(ValidateJson, takes_nesting_up_to_512_levels_and_refuses_deeper_without_recursion) {
    auto arrays = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    auto objects = [](std::size_t depth) { return repeated("{\"a\":", depth) + "1" + std::string(depth, '}'); };
    EXPECT_TRUE(shell::validate_json(arrays(512)));
    EXPECT_TRUE(shell::validate_json(objects(512)));
    EXPECT_TRUE(shell::validate_json("[" + repeated("[],", 100'000) + "[]]"));  // wide, not deep
    const std::size_t depth = 1'000'000;
    for (const auto& text : {arrays(depth), objects(depth), arrays(depth).substr(1)}) {
        auto result = shell::validate_json(text);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with("more than 512 levels of nested arrays and objects")) << result.error();
        EXPECT_TRUE(shell::excess_nesting(text));
    }
    // Only when nesting is the first fault.
    EXPECT_FALSE(shell::excess_nesting("[1,]" + arrays(depth)));
    EXPECT_FALSE(shell::excess_nesting(arrays(512)));
}

// Every byte-array kernel this processor runs, so that each is tested here.
std::vector<shell::detail::ByteKernel> kernels() {
    std::vector<shell::detail::ByteKernel> available;
    for (auto kernel : {shell::detail::ByteKernel::portable, shell::detail::ByteKernel::ssse3})
        if (shell::detail::byte_kernel_available(kernel)) available.push_back(kernel);
    return available;
}

std::string kernel_name(shell::detail::ByteKernel kernel) {
    return kernel == shell::detail::ByteKernel::ssse3 ? "ssse3 kernel" : "portable kernel";
}

// The reference: the general-purpose reader, one element at a time.
std::vector<std::uint8_t> reference_decode(const std::string& text) {
    std::vector<std::uint8_t> bytes;
    for (const auto& element : nlohmann::json::parse(text)) bytes.push_back(element.get<std::uint8_t>());
    return bytes;
}

TEST(DecodeByteArray, equals_the_reference_decode_of_a_large_recording) {
    std::mt19937 random(42);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string text = "[";
    for (int i = 0; i < 1'000'000; ++i) {
        if (i) text += ',';
        if (i % 100'000 == 99'999) text += " \n";  // the odd white space takes the general path
        text += std::to_string(byte(random));
    }
    text += "]";
    auto reference = reference_decode(text);
    for (auto kernel : kernels()) {
        for (std::size_t count : {shell::detail::unknown_count, reference.size()}) {
            auto decoded = shell::detail::decode_byte_array(text, count, kernel);
            ASSERT_TRUE(decoded) << kernel_name(kernel) << ": " << decoded.error();
            EXPECT_EQ(*decoded, reference) << kernel_name(kernel);
        }
    }

    // The same through a payload, where the array's length is known in advance.
    auto payload = json(R"({"wav":)" + text + R"(,"executable":"e","model":"m"})");
    shell::ArgDecoder args(payload, "transcribe_audio");
    auto wav = args.bytes("wav");
    ASSERT_TRUE(wav) << wav.error();
    EXPECT_EQ(*wav, reference);
}

TEST(DecodeByteArray, decodes_every_short_length_up_to_the_end_of_the_text) {
    // The fast path reads eight bytes at a time; the tail of the text must
    // neither be read past nor dropped.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int length = 0; length < 40; ++length) {
        std::string text = "[";
        for (int i = 0; i < length; ++i) text += (i ? "," : "") + std::to_string(byte(random));
        text += "]";
        for (auto kernel : kernels()) {
            for (const std::string& framed : {text, " " + text + " "}) {
                auto decoded = shell::detail::decode_byte_array(framed, shell::detail::unknown_count, kernel);
                ASSERT_TRUE(decoded) << kernel_name(kernel) << ", " << framed << ": " << decoded.error();
                EXPECT_EQ(*decoded, reference_decode(text)) << kernel_name(kernel) << ", " << framed;
            }
        }
    }
}

TEST(DecodeByteArray, finds_a_wrong_element_deep_inside_a_long_array) {
    // Long arrays are read in blocks; a fault inside one must still be found
    // and named by its own index, whichever byte of a block it falls on.
    struct Case {
        std::string element;
        std::string found;  // empty: the array is valid JSON and decodes
    };
    const std::vector<Case> cases = {
        {"256", "256"}, {"1000", "1000"}, {"300", "300"}, {"-1", "-1"}, {"2.5", "2.5"}, {"7e1", "7e1"},
        {"\"x\"", "a string"}, {"[]", "an array"}, {" 9", ""}, {"255", ""}, {"0", ""}, {"99 ", ""},
    };
    for (const auto& c : cases) {
        for (int index : {0, 1, 17, 63, 64, 65, 127, 200, 298, 299}) {
            std::string elements;
            std::vector<std::uint8_t> expected;
            for (int i = 0; i < 300; ++i) {
                if (i) elements += ',';
                if (i == index) {
                    elements += c.element;
                    if (c.found.empty()) expected.push_back(static_cast<std::uint8_t>(std::stoi(c.element)));
                } else {
                    elements += std::to_string(i % 256);
                    expected.push_back(static_cast<std::uint8_t>(i % 256));
                }
            }
            auto payload = recording(elements);
            shell::ArgDecoder args(payload, "transcribe_audio");
            auto through_payload = args.bytes("wav");
            std::string where = c.element + " at " + std::to_string(index);
            std::string detail =
                "expected an integer from 0 to 255 at index " + std::to_string(index) + ", found " + c.found;
            if (c.found.empty()) {
                ASSERT_TRUE(through_payload) << where << ": " << through_payload.error();
                EXPECT_EQ(*through_payload, expected) << where;
            } else {
                ASSERT_FALSE(through_payload) << where;
                EXPECT_EQ(through_payload.error(), "invalid args `wav` for command `transcribe_audio`: " + detail);
            }
            for (auto kernel : kernels()) {
                auto alone = shell::detail::decode_byte_array("[" + elements + "]", shell::detail::unknown_count, kernel);
                if (c.found.empty()) {
                    ASSERT_TRUE(alone) << kernel_name(kernel) << ", " << where << ": " << alone.error();
                    EXPECT_EQ(*alone, expected) << kernel_name(kernel) << ", " << where;
                } else {
                    ASSERT_FALSE(alone) << kernel_name(kernel) << ", " << where;
                    EXPECT_EQ(alone.error(), detail) << kernel_name(kernel);
                }
            }
        }
    }
}

TEST(ValidateJson, finds_a_fault_deep_inside_a_long_array_of_numbers) {
    struct Case {
        std::string element;
        bool valid;
    };
    const std::vector<Case> cases = {{"01", false}, {"00", false}, {"", false},    {"1a", false}, {"-", false},
                                     {"1000000", true}, {"0", true}, {"-0", true}, {"10", true},  {"1.5e3", true}};
    for (const auto& c : cases) {
        for (int index : {1, 17, 63, 64, 65, 127, 200, 299}) {
            std::string text = "[";
            for (int i = 0; i < 300; ++i) text += (i ? "," : "") + (i == index ? c.element : std::to_string(i % 256));
            text += "]";
            EXPECT_EQ(shell::validate_json(text).has_value(), c.valid) << c.element << " at " << index;
            EXPECT_EQ(nlohmann::json::accept(text), c.valid) << c.element << " at " << index;
        }
    }
}

TEST(DecodeByteArray, accepts_white_space_at_every_position_of_a_long_array) {
    // White space where a block of plain numbers ends sends the reader from
    // the block-wise path back to the general one at every possible offset.
    for (std::string_view space : {" ", "\n\t"}) {
        for (int before = 0; before < 150; ++before) {
            for (bool after_comma : {true, false}) {
                std::string elements;
                for (int i = 0; i < 300; ++i) {
                    if (i) elements += ',';
                    if (i == before && after_comma) elements += space;
                    elements += "1";
                    if (i == before && !after_comma) elements += space;
                }
                std::string where = std::to_string(before) + (after_comma ? " after a comma" : " before a comma");
                EXPECT_TRUE(shell::validate_json("[" + elements + "]")) << where;
                auto payload = recording(elements);
                shell::ArgDecoder args(payload, "transcribe_audio");
                auto wav = args.bytes("wav");
                ASSERT_TRUE(wav) << where << ": " << wav.error();
                EXPECT_EQ(*wav, std::vector<std::uint8_t>(300, 1)) << where;
                for (auto kernel : kernels()) {
                    auto alone = shell::detail::decode_byte_array("[" + elements + "]", shell::detail::unknown_count,
                                                                  kernel);
                    ASSERT_TRUE(alone) << kernel_name(kernel) << ", " << where << ": " << alone.error();
                    EXPECT_EQ(*alone, std::vector<std::uint8_t>(300, 1)) << kernel_name(kernel) << ", " << where;
                }
            }
        }
    }
}

TEST(DecodeByteArray, refuses_text_that_is_not_one_array) {
    struct Case {
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"", "unexpected end of input, expected an array of integers from 0 to 255 at byte offset 0"},
        {"\"RIFF\"", "invalid type: string, expected an array of integers from 0 to 255"},
        {"12", "invalid type: number `12`, expected an array of integers from 0 to 255"},
        {"[1,2", "unexpected end of input, expected ',' or ']' at byte offset 4"},
        {"[1,,2]", "unexpected ',', expected an integer at byte offset 3"},
        {"[1,2]]", "unexpected ']' after the array at byte offset 5"},
        {"[1;2]", "expected ',' or ']', found ';' at byte offset 2"},
        // A block of commas after 4,097 elements, which filled the output up
        // to 63 bytes from its end: a kernel that wrote the block's values
        // before checking it wrote past the buffer.
        {"[" + repeated("0,", 4097) + std::string(64, ',') + "0]",
         "unexpected ',', expected an integer at byte offset 8195"},
        {"[" + repeated("1,", 32), "unexpected end of input, expected an integer at byte offset 65"},
    };
    for (const auto& c : cases) {
        ExactCopy text(c.text);
        for (auto kernel : kernels()) {
            auto result = shell::detail::decode_byte_array(text.view(), shell::detail::unknown_count, kernel);
            ASSERT_FALSE(result) << kernel_name(kernel) << ", " << c.text.substr(0, 40);
            EXPECT_EQ(result.error(), c.error) << kernel_name(kernel) << ", " << c.text.substr(0, 40);
        }
        auto through_fastest = shell::decode_byte_array(text.view());
        ASSERT_FALSE(through_fastest);
        EXPECT_EQ(through_fastest.error(), c.error);
    }
}

}  // namespace
