/*
 * Trims Unicode white space from both ends of UTF-8 text, decoding one code point at a time, first
 * from the front and then from the back. The result is a view into the caller's text and must not
 * outlive it. A malformed sequence at either end stops the trimming there and is kept.
 */
#include "text.h"

#include <cstddef>
#include <optional>

#include "platform/utf8.h"

namespace quenwix {

namespace {

struct Decoded {
    char32_t code_point;
    std::size_t length;
};

// The well-formed UTF-8 sequence that starts at `text[0]`, if there is one.
std::optional<Decoded> decode_first(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const auto length = platform::utf8_detail::sequence_at(text);
    if (length < 0) return std::nullopt;
    const auto lead = static_cast<unsigned char>(text[0]);
    static constexpr unsigned char lead_bits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t code_point = lead & lead_bits[length];
    // Each further byte adds six bits: E3 80 80 starts as 3, becomes 0xC0, then 0x3000.
    for (std::ptrdiff_t i = 1; i < length; ++i) code_point = (code_point << 6) | (text[i] & 0x3F);
    return Decoded{code_point, static_cast<std::size_t>(length)};
}

// The well-formed sequence that ends `text`, if there is one.
std::optional<Decoded> decode_last(std::string_view text) {
    std::size_t start = text.size();
    for (int steps = 0; steps < 4 && start > 0; ++steps) {
        --start;
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
    }
    auto decoded = decode_first(text.substr(start));
    // The sequence must reach exactly to the end: for "A" followed by a stray 0x80, decoding from
    // "A" gives length 1 of 2, so nothing is returned.
    if (!decoded || start + decoded->length != text.size()) return std::nullopt;
    return decoded;
}

}  // namespace

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
    while (auto first = decode_first(text)) {
        if (!is_white_space(first->code_point)) break;
        text.remove_prefix(first->length);
    }
    while (auto last = decode_last(text)) {
        if (!is_white_space(last->code_point)) break;
        text.remove_suffix(last->length);
    }
    return text;
}

}  // namespace quenwix
