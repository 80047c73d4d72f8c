// The kernels that decode a recording's JSON array into bytes. The fastest one
// the processor runs is used; the tests and the fuzzer run each of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace shell::detail {

enum class ByteKernel {
    portable,  // SSE2 on x86-64, plain C++ elsewhere
    ssse3,     // x86 processors with SSSE3 (all but the oldest)
};

ByteKernel fastest_byte_kernel();
bool byte_kernel_available(ByteKernel kernel);

// `expected_count` is the number of elements when the caller knows it (the
// output is then allocated once), else unknown_count.
constexpr std::size_t unknown_count = static_cast<std::size_t>(-1);
std::expected<std::vector<std::uint8_t>, std::string> decode_byte_array(std::string_view json,
                                                                        std::size_t expected_count,
                                                                        ByteKernel kernel);

}  // namespace shell::detail
