// UTF-8 checks for text that comes from the system as bytes: environment
// values and file names on systems that do not enforce an encoding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

namespace utf8_detail {

// The length of the well-formed sequence at the start of `text`, or, when it
// is malformed, the negated length of its longest valid prefix (at least 1),
// which is what one replacement character stands for.
inline std::ptrdiff_t sequence_at(std::string_view text) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return -1;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (i >= text.size()) return -static_cast<std::ptrdiff_t>(i);
        unsigned char b = byte(i);
        bool fits = i == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
        if (!fits) return -static_cast<std::ptrdiff_t>(i);
    }
    return static_cast<std::ptrdiff_t>(length);
}

}  // namespace utf8_detail

inline bool is_valid_utf8(std::string_view text) {
    while (!text.empty()) {
        auto length = utf8_detail::sequence_at(text);
        if (length < 0) return false;
        text.remove_prefix(static_cast<std::size_t>(length));
    }
    return true;
}

// `text` with each malformed sequence replaced by U+FFFD.
inline std::string lossy_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        auto length = utf8_detail::sequence_at(text);
        if (length > 0) {
            out.append(text.substr(0, static_cast<std::size_t>(length)));
        } else {
            out.append("\xEF\xBF\xBD");
            length = -length;
        }
        text.remove_prefix(static_cast<std::size_t>(length));
    }
    return out;
}

// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF).
inline void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace platform
