// White space at the ends of a transcript or an inserted text, and the UTF-8
// check a transcript passes before it reaches the page.
#include <gtest/gtest.h>

#include <string>

#include "app/src/text.h"
#include "platform/utf8.h"

namespace {

using platform::is_valid_utf8;
using quenwix::trim_white_space;

// Every White_Space character, in UTF-8.
const std::string all_white_space =
    "\t\n\v\f\r \u0085\u00A0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200A"
    "\u2028\u2029\u202F\u205F\u3000";

TEST(TrimWhiteSpace, removes_white_space_at_both_ends_only) {
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        {"\n  hello world\n", "hello world"},
        {" first line\nsecond line\n", "first line\nsecond line"},
        {"\u00A0text\u3000", "text"},
        {"\u3000\u00A0", ""},
        {"", ""},
        {"a \u3000 b", "a \u3000 b"},
        {all_white_space + "Grüße, 世界" + all_white_space, "Grüße, 世界"},
        // Look-alikes that are not White_Space stay: zero-width space, byte
        // order mark, Mongolian vowel separator.
        {"\u200Bword\uFEFF", "\u200Bword\uFEFF"},
        {"\u180Eword", "\u180Eword"},
        // Malformed bytes are not white space; trimming stops at them.
        {" \xFF ", "\xFF"},
        {"word \xE3\x80", "word \xE3\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.expected) << "text: " << c.text;
}

TEST(TrimWhiteSpace, sees_each_white_space_character_alone) {
    for (std::size_t at = 0; at < all_white_space.size();) {
        std::size_t length = 1;
        while (at + length < all_white_space.size() && (all_white_space[at + length] & 0xC0) == 0x80) ++length;
        const std::string space = all_white_space.substr(at, length);
        EXPECT_EQ(trim_white_space(space + "x" + space), "x") << "character at byte " << at;
        at += length;
    }
}

TEST(Utf8, accepts_well_formed_text_only) {
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain words", true},
        {"Grüße 世界 \U0001F600", true},
        {"\xFF", false},                       // never a UTF-8 byte
        {"abc\x80", false},                    // stray continuation byte
        {"\xC3", false},                       // cut off
        {"\xE4\xB8", false},                   // cut off
        {"\xC0\x80", false},                   // overlong NUL
        {"\xE0\x80\xAF", false},               // overlong slash
        {"\xED\xA0\x80", false},               // UTF-16 surrogate
        {"\xF4\x90\x80\x80", false},           // above U+10FFFF
        {"\xF8\x88\x80\x80\x80", false},       // five-byte form
        {std::string("a\0b", 3), true},        // NUL is a character
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << "text: " << c.text;
}

}  // namespace
