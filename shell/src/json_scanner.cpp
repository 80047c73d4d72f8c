#include "shell/src/json_scanner.h"

#include "platform/expected.h"
#include "platform/utf8.h"
#include "shell/args.h"
#include "shell/src/block_masks.h"

#include <bit>
#include <cstring>
#include <vector>

namespace shell {

namespace detail {

namespace {

// A recording arrives as one JSON number per byte of the WAV file: 20 MB of
// audio is about 70 MB of text. Everything here is a single forward pass over
// the text without a document tree.

constexpr std::size_t max_shown_token = 24;  // of a number quoted in a message

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value of the four hex digits at `at`, or -1.
long hex4(std::string_view text, std::size_t at) {
    if (at > text.size() || text.size() - at < 4) return -1;
    long value = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        int digit = hex_value(text[at + k]);
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

std::uint64_t load8(const char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
    return word;  // p[0] in the lowest byte
}

// Population count without relying on the POPCNT instruction, which the
// baseline x86-64 target does not have.
unsigned bit_count(std::uint64_t x) {
    x = x - ((x >> 1) & 0x5555555555555555ull);
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return static_cast<unsigned>((x * 0x0101010101010101ull) >> 56);
}

// True if any of the eight bytes needs a closer look inside a string: a quote,
// a backslash, a control character or a byte of a multi-byte sequence.
bool needs_care(std::uint64_t word) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    std::uint64_t below_space = (word - ones * 0x20) & ~word & highs;
    return (below_space | has_zero(word ^ (ones * '"')) | has_zero(word ^ (ones * '\\')) | (word & highs)) != 0;
}

// A validating JSON scanner. It reports each member of a top-level object
// (raw key and the span of its value) and keeps no other state than the
// nesting of the value it is in, so deep nesting cannot exhaust its stack.
// It refuses nesting deeper than max_json_depth all the same: what it passes
// may become a JSON value, which is copied and written out recursively.
class Scanner {
public:
    explicit Scanner(std::string_view text) : p_(text.data()), n_(text.size()) {}

    using Error = ScanError;

    // on_member(std::string_view raw_key, std::size_t begin, std::size_t end, std::size_t elements)
    template <class Visit>
    std::optional<Error> document(Visit&& on_member) {
        skip_space();
        if (i_ < n_ && p_[i_] == '{') {
            if (!members(on_member)) return error_;
        } else if (!value(nullptr, 0)) {
            return error_;
        }
        skip_space();
        if (i_ < n_) {
            fail("unexpected " + shown_char(p_[i_]) + " after the JSON value");
            return error_;
        }
        return std::nullopt;
    }

private:
    template <class Visit>
    bool members(Visit& on_member) {
        ++i_;  // '{'
        skip_space();
        if (i_ < n_ && p_[i_] == '}') return ++i_, true;
        for (;;) {
            std::size_t key_begin = i_ + 1;
            if (!key()) return false;
            std::size_t key_end = i_ - 1;
            if (!colon()) return false;
            skip_space();
            std::size_t begin = i_;
            std::size_t elements = 0;
            if (!value(&elements, 1)) return false;
            on_member(std::string_view(p_ + key_begin, key_end - key_begin), begin, i_, elements);
            skip_space();
            if (i_ >= n_) return fail_end("',' or '}'");
            if (p_[i_] == '}') return ++i_, true;
            if (p_[i_] != ',') return fail("expected ',' or '}', found " + shown_char(p_[i_]));
            ++i_;
            skip_space();
        }
    }

    // One complete value at i_, inside `outer_depth` containers; `elements`
    // receives the item count when it is an array.
    bool value(std::size_t* elements, std::size_t outer_depth) {
        nesting_.clear();  // true: in an object
        for (;;) {
            skip_space();
            if (i_ < n_ && !nesting_.empty() && !nesting_.back() && is_digit(p_[i_]) && i_ >= fast_retry_at_) {
                std::size_t taken = skip_number_blocks();
                if (elements && nesting_.size() == 1) *elements += taken;
                skip_space();
            }
            // The blocks may have taken the text up to its last byte.
            if (i_ >= n_) return fail_end("a value");
            if ((p_[i_] == '{' || p_[i_] == '[') && outer_depth + nesting_.size() >= max_json_depth)
                return fail_too_deep();
            switch (p_[i_]) {
            case '{':
            case '[': {
                bool object = p_[i_] == '{';
                ++i_;
                skip_space();
                if (i_ < n_ && p_[i_] == (object ? '}' : ']')) {
                    ++i_;
                    break;
                }
                nesting_.push_back(object);
                if (object && (!key() || !colon())) return false;
                if (!object && elements && nesting_.size() == 1) *elements = 1;
                continue;
            }
            case '"':
                if (!string()) return false;
                break;
            case 't':
                if (!literal("true")) return false;
                break;
            case 'f':
                if (!literal("false")) return false;
                break;
            case 'n':
                if (!literal("null")) return false;
                break;
            default:
                if (!number()) return false;
                break;
            }
            // After a complete value: close containers until one expects more.
            for (;;) {
                if (nesting_.empty()) return true;
                skip_space();
                bool in_object = nesting_.back();
                if (i_ >= n_) return fail_end(in_object ? "',' or '}'" : "',' or ']'");
                char c = p_[i_];
                if (c == (in_object ? '}' : ']')) {
                    ++i_;
                    nesting_.pop_back();
                    continue;
                }
                if (c != ',')
                    return fail(std::string(in_object ? "expected ',' or '}'" : "expected ',' or ']'") + ", found " +
                                shown_char(c));
                ++i_;
                if (in_object) {
                    skip_space();
                    if (!key() || !colon()) return false;
                } else if (elements && nesting_.size() == 1) {
                    ++*elements;
                }
                break;
            }
        }
    }

    // At the start of an array element: swallows whole blocks of plain numbers
    // ("82,73,70,") and checks their grammar on the masks: no empty element, no
    // leading zero. Returns how many elements it took and leaves i_ at the start
    // of the first element it did not take; a block of anything else is left
    // to the general path, which is not sent back here before it has passed it.
    std::size_t skip_number_blocks() {
        std::size_t taken = 0;
        std::size_t at = i_;
        std::uint64_t after_separator = 1;  // the byte before `at` ended an element
        std::uint64_t zero_started = 0;     // the byte before `at` is a '0' that began a number
        while (n_ - at >= block_size) {
            BlockMasks m = classify(p_ + at);
            std::uint64_t starts = m.digit & ((m.comma << 1) | after_separator);
            std::uint64_t empty = m.comma & ((m.comma << 1) | after_separator);
            std::uint64_t zero_starts = m.zero & starts;
            std::uint64_t leading_zero = (zero_starts & (m.digit >> 1)) | (zero_started & m.digit & 1);
            if (~(m.digit | m.comma) || empty || leading_zero) {
                fast_retry_at_ = at + block_size;
                return taken;
            }
            after_separator = m.comma >> 63;
            zero_started = zero_starts >> 63;
            if (m.comma) {
                taken += bit_count(m.comma);
                i_ = at + block_size - static_cast<std::size_t>(std::countl_zero(m.comma));
            }
            at += block_size;
        }
        fast_retry_at_ = n_;
        return taken;
    }

    bool key() {
        skip_space();
        if (i_ >= n_) return fail_end("a key string");
        if (p_[i_] != '"') return fail("expected a key string, found " + shown_char(p_[i_]));
        return string();
    }

    bool colon() {
        skip_space();
        if (i_ >= n_) return fail_end("':'");
        if (p_[i_] != ':') return fail("expected ':', found " + shown_char(p_[i_]));
        ++i_;
        return true;
    }

    bool string() {
        std::size_t start = i_++;
        for (;;) {
            while (n_ - i_ >= 8 && !needs_care(load8(p_ + i_))) i_ += 8;
            if (i_ >= n_) return fail_at("unterminated string", start);
            auto c = static_cast<unsigned char>(p_[i_]);
            if (c == '"') return ++i_, true;
            if (c == '\\') {
                if (!escape()) return false;
            } else if (c < 0x20) {
                return fail("control character " + shown_char(p_[i_]) + " in a string (it must be escaped)");
            } else if (c >= 0x80) {
                if (!utf8_sequence()) return false;
            } else {
                ++i_;
            }
        }
    }

    bool escape() {
        std::size_t start = i_;
        if (n_ - i_ < 2) return fail_at("unterminated string", start);
        char c = p_[i_ + 1];
        if (c != 'u') {
            if (c == '\0' || !std::strchr("\"\\/bfnrt", c))
                return fail_at("invalid escape: backslash followed by " + shown_char(c), start);
            i_ += 2;
            return true;
        }
        std::string_view text(p_, n_);
        long unit = hex4(text, i_ + 2);
        if (unit < 0) return fail_at("invalid \\u escape (it needs four hex digits)", start);
        i_ += 6;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return fail_at("unpaired surrogate in a \\u escape", start);
        if (unit < 0xD800 || unit > 0xDBFF) return true;
        long low = n_ - i_ >= 2 && p_[i_] == '\\' && p_[i_ + 1] == 'u' ? hex4(text, i_ + 2) : -1;
        if (low < 0xDC00 || low > 0xDFFF) return fail_at("unpaired surrogate in a \\u escape", start);
        i_ += 6;
        return true;
    }

    // One multi-byte UTF-8 sequence at i_, as RFC 3629 allows it (no overlong
    // forms, no surrogates, nothing above U+10FFFF).
    bool utf8_sequence() {
        auto length = platform::utf8_detail::sequence_at(std::string_view(p_ + i_, n_ - i_));
        if (length < 0) return fail("invalid UTF-8 in a string");
        i_ += static_cast<std::size_t>(length);
        return true;
    }

    bool number() {
        std::size_t start = i_;
        if (p_[i_] != '-' && !is_digit(p_[i_])) return fail("expected a value, found " + shown_char(p_[i_]));
        if (p_[i_] == '-') ++i_;
        if (i_ >= n_ || !is_digit(p_[i_])) return fail_at("invalid number", start);
        if (p_[i_] == '0') {
            ++i_;
        } else {
            while (i_ < n_ && is_digit(p_[i_])) ++i_;
        }
        if (i_ < n_ && p_[i_] == '.') {
            ++i_;
            if (i_ >= n_ || !is_digit(p_[i_])) return fail_at("invalid number", start);
            while (i_ < n_ && is_digit(p_[i_])) ++i_;
        }
        if (i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
            ++i_;
            if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) ++i_;
            if (i_ >= n_ || !is_digit(p_[i_])) return fail_at("invalid number", start);
            while (i_ < n_ && is_digit(p_[i_])) ++i_;
        }
        return true;
    }

    bool literal(std::string_view word) {
        if (std::string_view(p_ + i_, n_ - i_).starts_with(word)) {
            i_ += word.size();
            return true;
        }
        return fail("invalid literal (expected " + std::string(word) + ")");
    }

    void skip_space() {
        while (i_ < n_ && is_space(p_[i_])) ++i_;
    }

    bool fail(std::string what) { return fail_at(std::move(what), i_); }
    bool fail_end(std::string_view expected) {
        return fail_at("unexpected end of input, expected " + std::string(expected), n_);
    }
    bool fail_at(std::string what, std::size_t offset) {
        error_ = Error{std::move(what), offset};
        return false;
    }
    bool fail_too_deep() {
        error_ = Error{"more than " + std::to_string(max_json_depth) + " levels of nested arrays and objects", i_, true};
        return false;
    }

    const char* p_;
    std::size_t n_;
    std::size_t i_ = 0;
    std::size_t fast_retry_at_ = 0;
    Error error_;
    std::vector<bool> nesting_;
};

}  // namespace

std::optional<ScanError> scan_json(std::string_view text, const OnMember& on_member) {
    return Scanner(text).document(on_member);
}

std::string decode_string(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    std::size_t i = 0;
    while (i < raw.size()) {
        std::size_t slash = raw.find('\\', i);
        if (slash == std::string_view::npos) {
            out.append(raw.substr(i));
            break;
        }
        out.append(raw.substr(i, slash - i));
        i = slash + 2;
        char c = slash + 1 < raw.size() ? raw[slash + 1] : '\0';
        switch (c) {
        case '"': out += '"'; continue;
        case '\\': out += '\\'; continue;
        case '/': out += '/'; continue;
        case 'b': out += '\b'; continue;
        case 'f': out += '\f'; continue;
        case 'n': out += '\n'; continue;
        case 'r': out += '\r'; continue;
        case 't': out += '\t'; continue;
        case 'u': break;
        default: platform::append_utf8(out, 0xFFFD); continue;
        }
        long unit = hex4(raw, slash + 2);
        if (unit < 0) {
            platform::append_utf8(out, 0xFFFD);
            continue;
        }
        i = slash + 6;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            long low = raw.substr(i).starts_with("\\u") ? hex4(raw, i + 2) : -1;
            if (low >= 0xDC00 && low <= 0xDFFF) {
                i += 6;
                platform::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                continue;
            }
            unit = 0xFFFD;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            unit = 0xFFFD;
        }
        platform::append_utf8(out, static_cast<char32_t>(unit));
    }
    return out;
}

std::string shown_char(char c) {
    auto byte = static_cast<unsigned char>(c);
    if (byte > 0x20 && byte < 0x7F) return std::string("'") + c + "'";
    static constexpr char hex[] = "0123456789ABCDEF";
    return std::string("byte 0x") + hex[byte >> 4] + hex[byte & 15];
}

std::string shown_token(std::string_view token) {
    if (token.size() <= max_shown_token) return std::string(token);
    return std::string(token.substr(0, max_shown_token)) + "...";
}

namespace {

// What a value is, for a type mismatch ("number `5`").
std::string describe_value(std::string_view value) {
    if (value.empty()) return "nothing";
    switch (value.front()) {
    case '"': return "string";
    case '[': return "array";
    case '{': return "object";
    case 'n': return "null";
    case 't':
    case 'f': return "boolean `" + shown_token(value) + "`";
    default: return "number `" + shown_token(value) + "`";
    }
}

}  // namespace

std::string type_error(std::string_view value, std::string_view expected) {
    return "invalid type: " + describe_value(value) + ", expected " + std::string(expected);
}

}  // namespace detail

namespace {

std::optional<detail::ScanError> scan(std::string_view text) {
    return detail::Scanner(text).document([](std::string_view, std::size_t, std::size_t, std::size_t) {});
}

}  // namespace

std::expected<void, std::string> validate_json(std::string_view text) {
    if (auto failure = scan(text)) return fail(failure->text());
    return {};
}

std::optional<std::string> excess_nesting(std::string_view text) {
    auto failure = scan(text);
    if (failure && failure->too_deep) return failure->text();
    return std::nullopt;
}

}  // namespace shell
