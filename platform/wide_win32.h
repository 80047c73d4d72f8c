// UTF-8 <-> UTF-16 for the Windows services, which take and give UTF-16.
// Done by hand rather than with the system's converters so that malformed
// input is treated alike everywhere: each malformed UTF-8 sequence and each
// unpaired surrogate becomes one U+FFFD, and nothing else is lost.
#pragma once

#include <string>
#include <string_view>

#include "platform/utf8.h"

namespace platform::win32 {

// Malformed input is replaced first, so the decoding below can trust each lead byte and read its
// continuation bytes without bounds checks.
inline std::wstring to_wide(std::string_view text) {
    std::string clean = lossy_utf8(text);
    std::wstring out;
    // Enough for the result: no UTF-8 sequence yields more UTF-16 units than it has bytes.
    out.reserve(clean.size());
    for (std::size_t i = 0; i < clean.size();) {
        auto byte = [&](std::size_t k) { return static_cast<unsigned char>(clean[i + k]); };
        char32_t c;
        if (byte(0) < 0x80) {
            c = byte(0);
            i += 1;
        } else if (byte(0) < 0xE0) {
            // For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
            c = (char32_t(byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
            i += 2;
        } else if (byte(0) < 0xF0) {
            c = (char32_t(byte(0) & 0x0F) << 12) | (char32_t(byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
            i += 3;
        } else {
            c = (char32_t(byte(0) & 0x07) << 18) | (char32_t(byte(1) & 0x3F) << 12) |
                (char32_t(byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
            i += 4;
        }
        if (c >= 0x10000) {
            // Above U+FFFF the value is split into a surrogate pair: U+1F600 leaves 0xF600, whose
            // upper bits 0x3D give D83D and whose low ten bits 0x200 give DE00.
            c -= 0x10000;
            out.push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<wchar_t>(c));
        }
    }
    return out;
}

// Whether `text` is well-formed UTF-16: every surrogate is part of a pair.
inline bool is_valid_utf16(std::wstring_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        char16_t unit = static_cast<char16_t>(text[i]);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 >= text.size()) return false;
            char16_t next = static_cast<char16_t>(text[i + 1]);
            if (next < 0xDC00 || next > 0xDFFF) return false;
            // Steps over the low half, so a low surrogate met at the top of the loop has no
            // partner and is rejected.
            ++i;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

// Joins surrogate pairs into code points, then encodes each as one to four bytes of UTF-8.
inline std::string from_wide(std::wstring_view text) {
    std::string out;
    // A starting size that fits ASCII exactly; other text can need up to three bytes per unit and
    // makes the string grow.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = static_cast<char16_t>(text[i]);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
            char32_t next = static_cast<char16_t>(text[i + 1]);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                // The reverse of the split in to_wide: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
                // U+1F600.
                c = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
                ++i;
            }
        }
        // A high surrogate without a partner consumes only itself, so the unit after it is still
        // converted on its own.
        if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;  // unpaired
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            // For example, U+20AC becomes E2 82 AC.
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

}  // namespace platform::win32
