// What both readers of long number arrays share: the JSON scanner skims them
// and the byte-array kernels decode them, 64 bytes at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace shell::detail {

constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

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
inline BlockMasks classify(const char* p) {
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

}  // namespace shell::detail
