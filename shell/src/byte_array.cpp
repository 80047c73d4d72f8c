#include "shell/src/byte_array.h"

#include "platform/expected.h"
#include "shell/args.h"
#include "shell/src/block_masks.h"
#include "shell/src/json_scanner.h"

#include <algorithm>
#include <bit>

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define QUENWIX_SSSE3_KERNEL 1
#include <tmmintrin.h>
#endif

namespace shell {

namespace detail {

namespace {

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
// sized exactly never grows. A kernel stores a block's values before it knows
// whether the block is valid, and the SSSE3 kernel stores eight bytes for each
// group of eight positions: a block of 64 commas takes all 64 bytes.
constexpr std::size_t output_slack = block_size;

void make_room(std::vector<std::uint8_t>& out, std::size_t count) {
    if (out.size() - count < block_size) out.resize(std::max(out.size() * 2, count + block_size + output_slack));
}

// Where a block decoder stands between two blocks.
struct BlockCursor {
    explicit BlockCursor(std::size_t i) : start(i), at(i) {}
    std::size_t start;  // of the element being read
    std::size_t at;     // of the next block
    // The masks of the block before, for runs across the boundary.
    std::uint64_t previous_digit = 0;
    std::uint64_t previous_zero = 0;
    std::uint64_t previous_comma = 1ull << 63;  // the first block starts an element
};

// Ends a block whose values (those before its commas) were written from
// out[count] up to out[written]. If the block holds only integers 0..255 as
// JSON writes them (`over`: where the number before a byte is above 255), it
// counts them and moves the cursor past the block; otherwise it takes nothing
// and returns false.
[[gnu::always_inline]] inline bool take_block(BlockCursor& cursor, const BlockMasks& m, std::uint64_t over,
                                              std::size_t& count, std::size_t written) {
    auto carried = [](std::uint64_t mask, std::uint64_t before, int shift) {
        return (mask << shift) | (before >> (64 - shift));
    };
    std::uint64_t digit_2 = carried(m.digit, cursor.previous_digit, 2);
    std::uint64_t empty = m.comma & carried(m.comma, cursor.previous_comma, 1);
    std::uint64_t too_long =
        m.digit & carried(m.digit, cursor.previous_digit, 1) & digit_2 & carried(m.digit, cursor.previous_digit, 3);
    std::uint64_t leading_zero = m.digit & carried(m.zero, cursor.previous_zero, 1) & ~digit_2;
    if (~(m.digit | m.comma) | empty | too_long | leading_zero | (over & m.comma)) return false;

    count = written;
    if (m.comma) cursor.start = cursor.at + block_size - static_cast<std::size_t>(std::countl_zero(m.comma));
    cursor.previous_digit = m.digit;
    cursor.previous_zero = m.zero;
    cursor.previous_comma = m.comma;
    cursor.at += block_size;
    return true;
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
    BlockCursor cursor(i);
    alignas(16) std::uint8_t values[block_size];
    while (n - cursor.at >= block_size) {
        BlockMasks m = classify(p + cursor.at);
        std::uint64_t over = values_before(p + cursor.at, values);
        make_room(out, count);
        std::uint8_t* dest = out.data() + count;
        for (std::uint64_t commas = m.comma; commas; commas &= commas - 1) *dest++ = values[std::countr_zero(commas)];
        if (!take_block(cursor, m, over, count, static_cast<std::size_t>(dest - out.data()))) break;
    }
    retry_at = cursor.at + block_size;
    return cursor.start;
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

    BlockCursor cursor(i);
    while (n - cursor.at >= block_size) {
        // The values are written as they are found; they count only once
        // the whole block has passed.
        make_room(out, count);
        std::uint8_t* dest = out.data() + count;
        BlockMasks m;
        std::uint64_t over = 0;
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) {
            const char* q = p + cursor.at + 16 * k;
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
        if (!take_block(cursor, m, over, count, static_cast<std::size_t>(dest - out.data()))) break;
    }
    retry_at = cursor.at + block_size;
    return cursor.start;
}
#endif

}  // namespace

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
        return fail(std::move(what) + " at byte offset " + std::to_string(i));
    };

    skip_space();
    if (i >= n) return at_offset("unexpected end of input, expected " + std::string(byte_array_expected));
    if (p[i] != '[') {
        // Only the start of the value is needed to name its type.
        std::size_t end = i;
        while (end < n && !is_space(p[end]) && p[end] != ',' && p[end] != ']' && p[end] != '}') ++end;
        return fail(type_error(json.substr(i, end - i), byte_array_expected));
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
            if (!canonical || value > 255) return fail(element_error(count, shown_token(token)));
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
            return fail(element_error(count, found));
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

std::expected<std::vector<std::uint8_t>, std::string> decode_byte_array(std::string_view json) {
    return detail::decode_byte_array(json, detail::unknown_count, detail::fastest_byte_kernel());
}

}  // namespace shell
