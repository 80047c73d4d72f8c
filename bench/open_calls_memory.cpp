// Memory of a page that opens call after call and finishes none: the first
// pieces of 400 calls of the largest size, as a page's script could send
// them, reach the call assembler of one window. Its peak resident size
// (VmHWM) and address space (VmPeak) are counted above what the process used
// before. The target is a peak below what 8 full pieces take: the calls past
// the window's limit must cost nothing, and those in progress only what
// arrived of them.
//
// Arguments meant for the Google Benchmark programs are ignored.
#include <cstdio>
#include <fstream>
#include <string>

#include "shell/call_assembler.h"

namespace {

constexpr std::uint64_t calls_opened = 400;
constexpr long long max_growth = 8 * static_cast<long long>(shell::ipc_piece_size);

// A field of /proc/self/status ("VmHWM:", "VmPeak:"), in bytes.
long long status_bytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::stoll(line.substr(field.size())) * 1024;
    return -1;
}

}  // namespace

int main() {
    const std::string piece(shell::ipc_piece_size, 'x');
    const long long resident_before = status_bytes("VmHWM:");
    const long long mapped_before = status_bytes("VmPeak:");

    shell::CallAssembler calls;
    std::uint64_t refused = 0;
    for (std::uint64_t number = 1; number <= calls_opened; ++number) {
        shell::PieceHeader first;
        first.command = "transcribe_audio";
        first.call = number;
        first.kind = shell::Payload::Kind::bytes;
        first.size = shell::ipc_max_call_size;
        first.count = (first.size + shell::ipc_piece_size - 1) / shell::ipc_piece_size;
        if (!calls.accept("main", first, piece)) ++refused;
    }
    const long long resident = status_bytes("VmHWM:") - resident_before;
    const long long mapped = status_bytes("VmPeak:") - mapped_before;
    const bool met = resident < max_growth && mapped < max_growth;
    std::printf("open calls memory, %llu first pieces of %zu-byte calls (%llu refused, %zu in progress): "
                "peak RSS +%.1f MB, peak address space +%.1f MB (target < %.1f MB each: %s)\n",
                static_cast<unsigned long long>(calls_opened), shell::ipc_max_call_size,
                static_cast<unsigned long long>(refused), calls.calls_in_progress(), resident / 1e6, mapped / 1e6,
                max_growth / 1e6, met ? "met" : "MISSED");
    return met ? 0 : 1;
}
