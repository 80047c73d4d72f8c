#include "shell/args.h"

#include <gtest/gtest.h>

#include "payload_text.h"

#include <nlohmann/json.hpp>

namespace {

using test::ExactCopy;
using test::repeated;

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

}  // namespace
