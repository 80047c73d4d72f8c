#include "shell/args.h"

#include "platform/utf8.h"
#include "shell/src/byte_array.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define QUENWIX_SSSE3_KERNEL 1
#include <tmmintrin.h>
#endif

namespace shell {

namespace {

// A recording arrives as one JSON number per byte of the WAV file: 20 MB of
// audio is about 70 MB of text. Everything here is a single forward pass over
// the text without a document tree.

constexpr std::size_t max_recorded_members = 64;
constexpr std::size_t max_shown_token = 24;  // of a number quoted in a message

constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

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

// Recording arrays are read 64 bytes at a time as bit masks (bit k stands
// for byte k of the block): where the digits, the commas and the zeros are.
// Working on masks, the position of the next element never waits for the
// value of the one before it.
constexpr std::size_t block_size = 64;

struct BlockMasks {
    std::uint64_t digit = 0;
    std::uint64_t comma = 0;
    std::uint64_t zero = 0;
};

#if defined(__SSE2__) || defined(_M_X64)
[[gnu::always_inline]] inline BlockMasks classify(const char* p) {
    const __m128i below_digits = _mm_set1_epi8('0' - 1);
    const __m128i above_digits = _mm_set1_epi8('9' + 1);
    const __m128i comma = _mm_set1_epi8(',');
    const __m128i zero = _mm_set1_epi8('0');
    BlockMasks masks;
    for (int k = 0; k < 4; ++k) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        // Signed comparison: bytes from 0x80 up count as negative, never as digits.
        __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, below_digits), _mm_cmplt_epi8(v, above_digits));
        auto bits = [&](__m128i m) {
            return static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(m))) << (16 * k);
        };
        masks.digit |= bits(digit);
        masks.comma |= bits(_mm_cmpeq_epi8(v, comma));
        masks.zero |= bits(_mm_cmpeq_epi8(v, zero));
    }
    return masks;
}
#else
BlockMasks classify(const char* p) {
    BlockMasks masks;
    for (std::size_t k = 0; k < block_size; ++k) {
        std::uint64_t bit = 1ull << k;
        if (is_digit(p[k])) masks.digit |= bit;
        if (p[k] == ',') masks.comma |= bit;
        if (p[k] == '0') masks.zero |= bit;
    }
    return masks;
}
#endif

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

// A validating JSON scanner. It reports each member of a top-level object
// (raw key and the span of its value) and keeps no other state than the
// nesting of the value it is in, so deep nesting cannot exhaust its stack.
// It refuses nesting deeper than max_json_depth all the same: what it passes
// may become a JSON value, which is copied and written out recursively.
class Scanner {
public:
    explicit Scanner(std::string_view text) : p_(text.data()), n_(text.size()) {}

    struct Error {
        std::string what;
        std::size_t offset = 0;
        bool too_deep = false;
        std::string text() const { return what + " at byte offset " + std::to_string(offset); }
    };

    // OnMember(std::string_view raw_key, std::size_t begin, std::size_t end, std::size_t elements)
    template <class OnMember>
    std::optional<Error> document(OnMember&& on_member) {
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
    template <class OnMember>
    bool members(OnMember& on_member) {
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
                ++i_;
                skip_space();
                if (i_ < n_ && p_[i_] == '}') {
                    ++i_;
                    break;
                }
                nesting_.push_back(true);
                if (!key() || !colon()) return false;
                continue;
            case '[':
                ++i_;
                skip_space();
                if (i_ < n_ && p_[i_] == ']') {
                    ++i_;
                    break;
                }
                nesting_.push_back(false);
                if (elements && nesting_.size() == 1) *elements = 1;
                continue;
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

void append_utf8(std::string& out, unsigned long cp) {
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

// The text of a string the scanner has accepted (`raw` is what stands between
// the quotes). Anything the scanner would have refused becomes U+FFFD rather
// than a fault.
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
        default: append_utf8(out, 0xFFFD); continue;
        }
        long unit = hex4(raw, slash + 2);
        if (unit < 0) {
            append_utf8(out, 0xFFFD);
            continue;
        }
        i = slash + 6;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            long low = raw.substr(i).starts_with("\\u") ? hex4(raw, i + 2) : -1;
            if (low >= 0xDC00 && low <= 0xDFFF) {
                i += 6;
                append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                continue;
            }
            unit = 0xFFFD;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            unit = 0xFFFD;
        }
        append_utf8(out, static_cast<unsigned long>(unit));
    }
    return out;
}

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

std::string type_error(std::string_view value, std::string_view expected) {
    return "invalid type: " + describe_value(value) + ", expected " + std::string(expected);
}

constexpr std::string_view byte_array_expected = "an array of integers from 0 to 255";

// The element that stopped the fast path, as a message detail.
std::string element_error(std::size_t index, std::string_view found) {
    return "expected an integer from 0 to 255 at index " + std::to_string(index) + ", found " + std::string(found);
}

// For each byte k of the block at p: the value of the number that would end
// just before it, read from the up to three digits at k-3..k-1 (bytes before
// p are read too), into `values` (saturated at 255); bit k of the result is set
// where that value is above 255. Only the positions of commas are used.
#if defined(__SSE2__) || defined(_M_X64)
[[gnu::always_inline]] inline std::uint64_t values_before(const char* p, std::uint8_t* values) {
    const __m128i below_digits = _mm_set1_epi8('0' - 1);
    const __m128i above_digits = _mm_set1_epi8('9' + 1);
    const __m128i ascii_zero = _mm_set1_epi8('0');
    const __m128i none = _mm_setzero_si128();
    const __m128i ten = _mm_set1_epi16(10);
    const __m128i hundred = _mm_set1_epi16(100);
    const __m128i max_byte = _mm_set1_epi16(255);
    auto digit = [&](__m128i v) { return _mm_and_si128(_mm_cmpgt_epi8(v, below_digits), _mm_cmplt_epi8(v, above_digits)); };
    auto load = [](const char* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
    std::uint64_t over = 0;
    for (int k = 0; k < 4; ++k) {
        const char* q = p + 16 * k;
        __m128i ones_text = load(q - 1), tens_text = load(q - 2), hundreds_text = load(q - 3);
        // A tens digit counts only when it is a digit; a hundreds digit only
        // when the tens digit is one too.
        __m128i tens_digit = digit(tens_text);
        __m128i hundreds_digit = _mm_and_si128(digit(hundreds_text), tens_digit);
        __m128i ones = _mm_sub_epi8(ones_text, ascii_zero);
        __m128i tens = _mm_and_si128(_mm_sub_epi8(tens_text, ascii_zero), tens_digit);
        __m128i hundreds = _mm_and_si128(_mm_sub_epi8(hundreds_text, ascii_zero), hundreds_digit);
        auto half = [&](auto unpack) {
            return _mm_add_epi16(_mm_add_epi16(unpack(ones, none), _mm_mullo_epi16(unpack(tens, none), ten)),
                                 _mm_mullo_epi16(unpack(hundreds, none), hundred));
        };
        __m128i low = half([](__m128i a, __m128i b) { return _mm_unpacklo_epi8(a, b); });
        __m128i high = half([](__m128i a, __m128i b) { return _mm_unpackhi_epi8(a, b); });
        __m128i above = _mm_packs_epi16(_mm_cmpgt_epi16(low, max_byte), _mm_cmpgt_epi16(high, max_byte));
        over |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(above))) << (16 * k);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(values + 16 * k), _mm_packus_epi16(low, high));
    }
    return over;
}
#else
std::uint64_t values_before(const char* p, std::uint8_t* values) {
    std::uint64_t over = 0;
    for (std::ptrdiff_t k = 0; k < static_cast<std::ptrdiff_t>(block_size); ++k) {
        unsigned ones = static_cast<unsigned char>(p[k - 1] - '0');
        bool tens_digit = is_digit(p[k - 2]);
        unsigned tens = tens_digit ? static_cast<unsigned>(p[k - 2] - '0') : 0;
        unsigned hundreds = tens_digit && is_digit(p[k - 3]) ? static_cast<unsigned>(p[k - 3] - '0') : 0;
        unsigned value = ones + 10 * tens + 100 * hundreds;
        if (value > 255) over |= 1ull << k;
        values[k] = static_cast<std::uint8_t>(value > 255 ? 255 : value);
    }
    return over;
}
#endif

// Room the block decoders may write past the last element, so that a buffer
// sized exactly never grows. The SSSE3 kernel stores eight bytes for each
// group of eight positions before it knows whether the block is valid: a
// block of 64 commas takes all 64 bytes.
constexpr std::size_t output_slack = block_size;

void make_room(std::vector<std::uint8_t>& out, std::size_t count) {
    if (out.size() - count < block_size) out.resize(std::max(out.size() * 2, count + block_size + output_slack));
}

// At the start of an array element: decodes whole blocks of plain numbers
// ("82,73,70,") into `out`. Returns where the general path goes on: the start
// of the first element not taken. A block with anything else, or with an
// element that is not an integer 0..255 as JSON writes it, is left to the
// general path, which names the fault.
std::size_t decode_number_blocks(std::string_view json, std::size_t i, std::vector<std::uint8_t>& out,
                                 std::size_t& count, std::size_t& retry_at) {
    const char* p = json.data();
    const std::size_t n = json.size();
    // Each value is read from the three bytes before its comma.
    if (i < retry_at || i < 3) return i;
    std::size_t start = i;  // of the element being read
    std::size_t at = i;     // of the next block
    std::uint64_t previous_digit = 0;  // masks of the block before, for runs across the boundary
    std::uint64_t previous_zero = 0;
    std::uint64_t previous_comma = 1ull << 63;  // `i` starts an element
    alignas(16) std::uint8_t values[block_size];
    while (n - at >= block_size) {
        BlockMasks m = classify(p + at);
        auto carried = [](std::uint64_t mask, std::uint64_t before, int shift) {
            return (mask << shift) | (before >> (64 - shift));
        };
        std::uint64_t digit_1 = carried(m.digit, previous_digit, 1);
        std::uint64_t digit_2 = carried(m.digit, previous_digit, 2);
        std::uint64_t digit_3 = carried(m.digit, previous_digit, 3);
        std::uint64_t empty = m.comma & carried(m.comma, previous_comma, 1);
        std::uint64_t too_long = m.digit & digit_1 & digit_2 & digit_3;
        std::uint64_t leading_zero = m.digit & carried(m.zero, previous_zero, 1) & ~digit_2;
        std::uint64_t over = values_before(p + at, values) & m.comma;
        if (~(m.digit | m.comma) | empty | too_long | leading_zero | over) break;

        make_room(out, count);
        std::uint8_t* dest = out.data() + count;
        std::uint64_t commas = m.comma;
        while (commas) {
            *dest++ = values[std::countr_zero(commas)];
            commas &= commas - 1;
        }
        count = static_cast<std::size_t>(dest - out.data());
        if (m.comma) start = at + block_size - static_cast<std::size_t>(std::countl_zero(m.comma));
        previous_digit = m.digit;
        previous_zero = m.zero;
        previous_comma = m.comma;
        at += block_size;
    }
    retry_at = at + block_size;
    return start;
}

#if QUENWIX_SSSE3_KERNEL
// For each mask of eight positions: where its set bits are, as a byte shuffle
// that gathers those positions to the front, and how many there are.
struct CompactionTables {
    std::uint8_t shuffle[256][8];
    std::uint8_t count[256];
};

constexpr CompactionTables make_compaction_tables() {
    CompactionTables tables{};
    for (unsigned mask = 0; mask < 256; ++mask) {
        unsigned taken = 0;
        for (unsigned bit = 0; bit < 8; ++bit)
            if (mask & (1u << bit)) tables.shuffle[mask][taken++] = static_cast<std::uint8_t>(bit);
        tables.count[mask] = static_cast<std::uint8_t>(taken);
        for (; taken < 8; ++taken) tables.shuffle[mask][taken] = 0x80;
    }
    return tables;
}

constexpr CompactionTables compaction = make_compaction_tables();

// The same work as decode_number_blocks, with byte shuffles: the tens and
// hundreds weights come from table lookups, and the values at the commas are
// gathered eight positions at a time instead of one element at a time.
[[gnu::target("ssse3")]] std::size_t decode_number_blocks_ssse3(std::string_view json, std::size_t i,
                                                                std::vector<std::uint8_t>& out, std::size_t& count,
                                                                std::size_t& retry_at) {
    const char* p = json.data();
    const std::size_t n = json.size();
    if (i < retry_at || i < 3) return i;
    const __m128i below_digits = _mm_set1_epi8('0' - 1);
    const __m128i above_digits = _mm_set1_epi8('9' + 1);
    const __m128i ascii_zero = _mm_set1_epi8('0');
    const __m128i ascii_comma = _mm_set1_epi8(',');
    // By digit: ten times it; a hundred times it, modulo 256; and the largest
    // two-digit rest that keeps the number within 255 (127: any; -1: none).
    const __m128i tens_table = _mm_setr_epi8(0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 0, 0, 0, 0, 0, 0);
    const __m128i hundreds_table = _mm_setr_epi8(0, 100, static_cast<char>(200), 44, static_cast<char>(144),
                                                 static_cast<char>(244), 88, static_cast<char>(188), 32,
                                                 static_cast<char>(132), 0, 0, 0, 0, 0, 0);
    const __m128i limit_table = _mm_setr_epi8(127, 127, 55, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0);

    std::size_t start = i;
    std::size_t at = i;
    std::uint64_t previous_digit = 0;
    std::uint64_t previous_zero = 0;
    std::uint64_t previous_comma = 1ull << 63;
    while (n - at >= block_size) {
        // The values are written as they are found; they count only once
        // the whole block has passed.
        make_room(out, count);
        std::uint8_t* dest = out.data() + count;
        BlockMasks m;
        std::uint64_t over = 0;
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) {
            const char* q = p + at + 16 * k;
            auto load = [](const char* from) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)); };
            auto digit = [&](__m128i v) {
                return _mm_and_si128(_mm_cmpgt_epi8(v, below_digits), _mm_cmplt_epi8(v, above_digits));
            };
            __m128i text = load(q);
            auto commas = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(text, ascii_comma)));
            m.digit |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(digit(text)))) << (16 * k);
            m.comma |= static_cast<std::uint64_t>(commas) << (16 * k);
            m.zero |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(
                          _mm_movemask_epi8(_mm_cmpeq_epi8(text, ascii_zero)))) << (16 * k);
            __m128i ones_text = load(q - 1), tens_text = load(q - 2), hundreds_text = load(q - 3);
            __m128i tens_digit = digit(tens_text);
            __m128i hundreds_digit = _mm_and_si128(digit(hundreds_text), tens_digit);
            __m128i tens_index = _mm_and_si128(_mm_sub_epi8(tens_text, ascii_zero), tens_digit);
            __m128i hundreds_index = _mm_and_si128(_mm_sub_epi8(hundreds_text, ascii_zero), hundreds_digit);
            __m128i rest = _mm_add_epi8(_mm_shuffle_epi8(tens_table, tens_index), _mm_sub_epi8(ones_text, ascii_zero));
            __m128i values = _mm_add_epi8(rest, _mm_shuffle_epi8(hundreds_table, hundreds_index));
            over |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(
                        _mm_cmpgt_epi8(rest, _mm_shuffle_epi8(limit_table, hundreds_index))))) << (16 * k);
            // Gather the values at the commas, eight positions at a time.
            unsigned low = commas & 0xFF, high = commas >> 8;
            auto shuffle = [](unsigned mask) {
                return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(compaction.shuffle[mask]));
            };
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dest), _mm_shuffle_epi8(values, shuffle(low)));
            dest += compaction.count[low];
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dest),
                             _mm_shuffle_epi8(_mm_srli_si128(values, 8), shuffle(high)));
            dest += compaction.count[high];
        }
        auto carried = [](std::uint64_t mask, std::uint64_t before, int shift) {
            return (mask << shift) | (before >> (64 - shift));
        };
        std::uint64_t digit_2 = carried(m.digit, previous_digit, 2);
        std::uint64_t empty = m.comma & carried(m.comma, previous_comma, 1);
        std::uint64_t too_long = m.digit & carried(m.digit, previous_digit, 1) & digit_2 & carried(m.digit, previous_digit, 3);
        std::uint64_t leading_zero = m.digit & carried(m.zero, previous_zero, 1) & ~digit_2;
        if (~(m.digit | m.comma) | empty | too_long | leading_zero | (over & m.comma)) break;

        count = static_cast<std::size_t>(dest - out.data());
        if (m.comma) start = at + block_size - static_cast<std::size_t>(std::countl_zero(m.comma));
        previous_digit = m.digit;
        previous_zero = m.zero;
        previous_comma = m.comma;
        at += block_size;
    }
    retry_at = at + block_size;
    return start;
}
#endif

}  // namespace

namespace detail {

ByteKernel fastest_byte_kernel() {
#if QUENWIX_SSSE3_KERNEL
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
    if (ssse3) return ByteKernel::ssse3;
#endif
    return ByteKernel::portable;
}

bool byte_kernel_available(ByteKernel kernel) {
    return kernel == ByteKernel::portable || kernel == fastest_byte_kernel();
}

std::expected<std::vector<std::uint8_t>, std::string> decode_byte_array(std::string_view json,
                                                                        std::size_t expected_count,
                                                                        ByteKernel kernel) {
    auto decode_blocks = &decode_number_blocks;
#if QUENWIX_SSSE3_KERNEL
    if (kernel == ByteKernel::ssse3) decode_blocks = &decode_number_blocks_ssse3;
#else
    (void)kernel;
#endif
    const char* p = json.data();
    const std::size_t n = json.size();
    std::size_t i = 0;
    auto skip_space = [&] {
        while (i < n && is_space(p[i])) ++i;
    };
    auto at_offset = [&](std::string what) {
        return std::unexpected(std::move(what) + " at byte offset " + std::to_string(i));
    };

    skip_space();
    if (i >= n) return at_offset("unexpected end of input, expected " + std::string(byte_array_expected));
    if (p[i] != '[') {
        // Only the start of the value is needed to name its type.
        std::size_t end = i;
        while (end < n && !is_space(p[end]) && p[end] != ',' && p[end] != ']' && p[end] != '}') ++end;
        return std::unexpected(type_error(json.substr(i, end - i), byte_array_expected));
    }
    ++i;

    // Sized once when the count is known; otherwise grown as it fills.
    std::vector<std::uint8_t> out(expected_count != unknown_count ? expected_count + output_slack
                                                                  : std::min<std::size_t>(n / 2, 4096) + output_slack);
    std::size_t count = 0;
    std::size_t fast_retry_at = 0;
    auto put = [&](unsigned value) {
        if (count == out.size()) out.resize(out.size() * 2);
        out[count++] = static_cast<std::uint8_t>(value);
    };

    skip_space();
    if (i < n && p[i] == ']') {
        ++i;
        skip_space();
        if (i < n) return at_offset("unexpected " + shown_char(p[i]) + " after the array");
        return std::vector<std::uint8_t>{};
    }
    for (;;) {
        skip_space();
        i = decode_blocks(json, i, out, count, fast_retry_at);
        skip_space();

        // Anything else: white space, the last few bytes, or a wrong element.
        if (i >= n) return at_offset("unexpected end of input, expected an integer");
        std::size_t start = i;
        char c = p[i];
        if (c == '-' || is_digit(c)) {
            while (i < n && (is_digit(p[i]) || p[i] == '-' || p[i] == '+' || p[i] == '.' || p[i] == 'e' || p[i] == 'E'))
                ++i;
            std::string_view token = json.substr(start, i - start);
            bool canonical = !token.empty() && token.size() <= 3 && is_digit(token[0]) &&
                             (token.size() == 1 || token[0] != '0') &&
                             std::all_of(token.begin(), token.end(), is_digit);
            unsigned value = 0;
            if (canonical)
                for (char d : token) value = value * 10 + static_cast<unsigned>(d - '0');
            if (!canonical || value > 255) return std::unexpected(element_error(count, shown_token(token)));
            put(value);
        } else {
            std::string_view found = c == '"'   ? "a string"
                                     : c == '[' ? "an array"
                                     : c == '{' ? "an object"
                                     : c == 'n' ? "null"
                                     : c == 't' ? "true"
                                     : c == 'f' ? "false"
                                                : std::string_view{};
            if (found.empty()) return at_offset("unexpected " + shown_char(c) + ", expected an integer");
            return std::unexpected(element_error(count, found));
        }
        skip_space();
        if (i >= n) return at_offset("unexpected end of input, expected ',' or ']'");
        if (p[i] == ']') {
            ++i;
            break;
        }
        if (p[i] != ',') return at_offset("expected ',' or ']', found " + shown_char(p[i]));
        ++i;
    }
    skip_space();
    if (i < n) return at_offset("unexpected " + shown_char(p[i]) + " after the array");
    out.resize(count);
    return out;
}

}  // namespace detail

namespace {

// Whether the raw text of a key (escapes undecoded) spells `key`.
bool key_matches(std::string_view raw, std::string_view key) {
    if (raw.find('\\') == std::string_view::npos) return raw == key;
    // An escape is at most six bytes for each byte it stands for; a longer key
    // cannot match and is not worth decoding.
    if (raw.size() > 6 * key.size() + 6) return false;
    return decode_string(raw) == key;
}

}  // namespace

ArgDecoder::ArgDecoder(const Payload& payload, std::string command)
    : payload_(payload), command_(std::move(command)) {}

ArgDecoder::ArgDecoder(Payload& payload, std::string command)
    : payload_(payload), movable_(&payload), command_(std::move(command)) {}

const BinaryMember* ArgDecoder::binary_member(std::string_view key) const {
    if (payload_.kind != Payload::Kind::json) return nullptr;
    for (auto member = payload_.binary.rbegin(); member != payload_.binary.rend(); ++member)
        if (member->key == key) return &*member;
    return nullptr;
}

std::string ArgDecoder::error(std::string_view key, std::string_view detail) const {
    return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(detail);
}

std::expected<std::optional<ArgDecoder::Span>, std::string> ArgDecoder::find(std::string_view key) {
    if (payload_.kind == Payload::Kind::bytes)
        return std::unexpected(error(key, "command " + command_ + " expected a value for key " + std::string(key) +
                                              " but the IPC call used a bytes payload"));
    // An empty body is how a call without arguments arrives: no keys at all.
    std::string_view text = payload_.body;
    if (!scanned_) {
        scanned_ = true;
        if (!text.empty()) {
            auto failure = Scanner(text).document(
                [&](std::string_view raw_key, std::size_t begin, std::size_t end, std::size_t elements) {
                    if (members_.size() == max_recorded_members) {
                        too_many_members_ = true;
                        members_.clear();
                        members_.shrink_to_fit();
                    }
                    if (!too_many_members_) members_.push_back(Member{raw_key, Span{begin, end, elements}});
                });
            if (failure) {
                // Deep nesting is valid JSON, only more than the shell takes.
                scan_error_ = failure->too_deep ? failure->text() : "the payload is not valid JSON: " + failure->text();
                members_.clear();
            }
        }
    }
    if (scan_error_) return std::unexpected(error(key, *scan_error_));

    std::optional<Span> found;  // the last of duplicate keys wins
    if (too_many_members_) {
        Scanner(text).document([&](std::string_view raw_key, std::size_t begin, std::size_t end, std::size_t elements) {
            if (key_matches(raw_key, key)) found = Span{begin, end, elements};
        });
    } else {
        for (auto member = members_.rbegin(); member != members_.rend() && !found; ++member)
            if (key_matches(member->raw_key, key)) found = member->value;
    }
    return found;
}

std::expected<ArgDecoder::Span, std::string> ArgDecoder::locate(std::string_view key) {
    auto found = find(key);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found)
        return std::unexpected(error(key, "command " + command_ + " missing required key " + std::string(key)));
    return **found;
}

std::expected<std::optional<std::string_view>, std::string> ArgDecoder::given(std::string_view key) {
    auto found = find(key);
    if (!found) return std::unexpected(std::move(found.error()));
    // Bytes stand for an array: a reader of another type refuses them as one.
    if (binary_member(key)) return std::string_view("[]");
    if (!*found) return std::nullopt;
    std::string_view value = std::string_view(payload_.body).substr((*found)->begin, (*found)->end - (*found)->begin);
    if (value == "null") return std::nullopt;
    return value;
}

std::expected<std::string, std::string> ArgDecoder::string(std::string_view key) {
    // The JSON text is checked first, as it would be were the bytes written into it.
    if (binary_member(key)) {
        if (auto span = locate(key); !span && scan_error_) return std::unexpected(std::move(span.error()));
        return std::unexpected(error(key, type_error("[]", "a string")));
    }
    auto span = locate(key);
    if (!span) return std::unexpected(std::move(span.error()));
    std::string_view value = std::string_view(payload_.body).substr(span->begin, span->end - span->begin);
    if (!value.starts_with('"')) return std::unexpected(error(key, type_error(value, "a string")));
    return decode_string(value.substr(1, value.size() - 2));
}

std::expected<std::vector<std::uint8_t>, std::string> ArgDecoder::bytes(std::string_view key) {
    if (const BinaryMember* member = binary_member(key)) {
        if (auto span = locate(key); !span && scan_error_) return std::unexpected(std::move(span.error()));
        if (!movable_) return member->bytes;
        // The same member, reached through the payload this decoder may change.
        return std::move(movable_->binary[static_cast<std::size_t>(member - payload_.binary.data())].bytes);
    }
    auto span = locate(key);
    if (!span) return std::unexpected(std::move(span.error()));
    std::string_view value = std::string_view(payload_.body).substr(span->begin, span->end - span->begin);
    auto decoded = detail::decode_byte_array(value, span->elements, detail::fastest_byte_kernel());
    if (!decoded) return std::unexpected(error(key, decoded.error()));
    return decoded;
}

std::expected<std::optional<std::string>, std::string> ArgDecoder::optional_string(std::string_view key) {
    auto value = given(key);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!*value) return std::nullopt;
    if (!(*value)->starts_with('"')) return std::unexpected(error(key, type_error(**value, "a string")));
    return decode_string((*value)->substr(1, (*value)->size() - 2));
}

std::expected<std::optional<bool>, std::string> ArgDecoder::optional_boolean(std::string_view key) {
    auto value = given(key);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!*value) return std::nullopt;
    if (**value == "true") return true;
    if (**value == "false") return false;
    return std::unexpected(error(key, type_error(**value, "a boolean")));
}

std::expected<std::vector<std::uint8_t>, std::string> decode_byte_array(std::string_view json) {
    return detail::decode_byte_array(json, detail::unknown_count, detail::fastest_byte_kernel());
}

std::expected<void, std::string> validate_json(std::string_view text) {
    auto failure = Scanner(text).document([](std::string_view, std::size_t, std::size_t, std::size_t) {});
    if (failure) return std::unexpected(failure->text());
    return {};
}

std::optional<std::string> excess_nesting(std::string_view text) {
    auto failure = Scanner(text).document([](std::string_view, std::size_t, std::size_t, std::size_t) {});
    if (failure && failure->too_deep) return failure->text();
    return std::nullopt;
}

}  // namespace shell
