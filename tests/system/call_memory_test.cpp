// A call put together when memory runs out, in a process whose address space
// is capped as a user's limits may cap it: the call is answered with an error
// and the process goes on taking calls.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <variant>

#include "shell/call_assembler.h"

namespace {

using shell::CallAssembler;
using shell::ipc_piece_size;
using shell::Payload;
using shell::PieceHeader;

// Room for a few pieces, not for a call of the largest size.
constexpr std::uint64_t room_left = 48 << 20;

std::uint64_t address_space_in_use() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

PieceHeader piece_of_largest_call(std::uint64_t index) {
    PieceHeader header;
    header.command = "transcribe_audio";
    header.call = 1;
    header.index = index;
    header.count = (shell::ipc_max_call_size + ipc_piece_size - 1) / ipc_piece_size;
    if (index == 0) {
        header.kind = Payload::Kind::bytes;
        header.size = shell::ipc_max_call_size;
    }
    return header;
}

// Runs in the death test's own process: prints what the call was answered
// with and exits 0 when that was an error and a call after it still came
// through.
[[noreturn]] void send_largest_call_with_little_memory() {
    const std::string piece(ipc_piece_size, 'x');
    const rlim_t cap = address_space_in_use() + room_left;
    const rlimit limit{cap, cap};
    if (setrlimit(RLIMIT_AS, &limit) != 0) std::exit(2);

    CallAssembler calls;
    const std::uint64_t count = piece_of_largest_call(0).count;
    for (std::uint64_t index = 0; index < count; ++index) {
        const std::uint64_t size = shell::expected_piece_size(shell::ipc_max_call_size, count, index);
        auto outcome = calls.accept("main", piece_of_largest_call(index), std::string_view(piece).substr(0, size));
        if (outcome) continue;
        std::fprintf(stderr, "%s\n", outcome.error().c_str());
        PieceHeader small;
        small.command = "speech_setup";
        small.call = 2;
        small.count = 1;
        small.size = 2;
        small.json_size = 2;
        auto after = calls.accept("main", small, "{}");
        std::exit(calls.calls_in_progress() == 0 && after && std::holds_alternative<Payload>(*after) ? 0 : 3);
    }
    std::exit(4);  // the whole call fit after all: the cap did not hold
}

TEST(CallMemory, a_call_that_memory_cannot_hold_is_answered_and_the_next_one_comes_through) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(send_largest_call_with_little_memory(), testing::ExitedWithCode(0),
                "IPC call 1 of `transcribe_audio` could not be put together: there was not enough memory for it; "
                "the call was dropped");
}

}  // namespace
