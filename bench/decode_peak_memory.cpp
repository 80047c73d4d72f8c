// Peak memory of decoding a recording: a fresh child process holds the JSON
// text of a 1 MB and of a 20 MB recording and decodes its arguments; its peak
// resident size (VmHWM) is compared with the length of the text. The target is
// a peak below 1.5 times the text, counted above what the process used before
// it made the text (the C++ runtime alone is a few megabytes, which would
// swamp a small recording).
//
// Arguments meant for the Google Benchmark programs are ignored.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "recording_json.h"
#include "shell/args.h"

namespace {

constexpr double max_ratio = 1.5;
constexpr std::size_t recording_sizes[] = {1'000'000, 20'000'000};

// The peak resident set size of this process so far, in bytes.
long long peak_rss() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    return -1;
}

// Runs in the child: prints one line, exits 0 when the target is met.
int measure(std::size_t recording_bytes) {
    long long before = peak_rss();
    shell::Payload call{shell::Payload::Kind::json, bench::recording_json(recording_bytes)};
    double text = static_cast<double>(call.body.size());
    shell::ArgDecoder args(call, "transcribe_audio");
    auto wav = args.bytes("wav");
    auto executable = args.string("executable");
    auto model = args.string("model");
    if (!wav || !executable || !model || wav->size() != recording_bytes) {
        std::printf("decode peak memory: the %zu-byte recording did not decode\n", recording_bytes);
        return 1;
    }
    long long peak = peak_rss();
    double net = static_cast<double>(peak - before) / text;
    std::printf("decode peak memory, %zu MB recording (%.1f MB of JSON): peak RSS %.1f MB = %.2fx the text; "
                "above the %.1f MB at start %.1f MB = %.2fx (target < %.1fx: %s)\n",
                recording_bytes / 1'000'000, text / 1e6, peak / 1e6, peak / text, before / 1e6,
                (peak - before) / 1e6, net, max_ratio, net < max_ratio ? "met" : "MISSED");
    return net < max_ratio ? 0 : 1;
}

}  // namespace

int main() {
    bool met = true;
    for (std::size_t size : recording_sizes) {
        std::fflush(stdout);
        pid_t child = fork();
        if (child < 0) {
            std::perror("fork");
            return 1;
        }
        if (child == 0) {
            int status = measure(size);
            std::fflush(stdout);
            _exit(status);
        }
        int status = 0;
        waitpid(child, &status, 0);
        met = met && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    return met ? 0 : 1;
}
