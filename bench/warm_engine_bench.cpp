// What the warm engine saves: a 5-second recording with a model of the real
// base shape (148 MB), transcribed through the shipped speech folder
// (build/linux/speech) three ways, in alternating rounds so that each sees the
// same load on a shared machine:
//
//   per call    whisper-cli started for the call, as with any other program
//   warm        quenwix-engine with the model already loaded
//   prepared    a fresh engine, prepare_engine, the call 1 s later (a user
//               who starts speaking as the window opens)
//
// Medians of each and their ratios, and the targets: a warm call saves at
// least 0.8 of the load (an engine started and its model loaded, as
// prepare_engine does it) over a call per call, and the call after
// prepare_engine takes at most 5 % longer than a warm one. The engine's
// resident memory with the model loaded, and once it has been idle past its
// keep-ready time (it exits).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "app/src/transcription.h"
#include "app/src/warm_engine.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int rounds = 5;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Resident memory in MB from /proc, or -1 once the process is gone.
double resident_mb(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return -1;
}

}  // namespace

int main() {
    const fs::path speech = fs::path(QUENWIX_BUILD_DIR) / "speech";
    const std::string cli = (speech / "whisper-cli").string();
    if (!fs::exists(speech / "quenwix-engine")) {
        std::cerr << "no quenwix-engine in " << speech << "; run make build\n";
        return 1;
    }
    char pattern[] = "/tmp/quenwix-warm-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const fs::path dir = pattern;
    const fs::path maker = fs::path(QUENWIX_SOURCE_DIR) / "tests" / "tools" / "make-test-model.py";
    const std::string model = (dir / "base.bin").string();
    const std::string commands =
        "python3 '" + maker.string() + "' '" + model +
        "' --state 512 --heads 8 --enc-layers 6 --dec-layers 6 --phrase 'dictation benchmark' >/dev/null && "
        "espeak-ng -w '" + (dir / "speech.wav").string() +
        "' 'Dictation turns speech into text on this machine, and the text lands where the cursor was.' && "
        "sox '" + (dir / "speech.wav").string() + "' -r 16000 -c 1 -b 16 -e signed-integer '" +
        (dir / "speech-5.wav").string() + "' repeat 3 trim 0 5";
    if (std::system(commands.c_str()) != 0) return 1;
    std::ifstream in(dir / "speech-5.wav", std::ios::binary);
    const std::vector<std::uint8_t> wav{std::istreambuf_iterator<char>(in), {}};
    const quenwix::TranscriptionOptions options{"en", false, std::nullopt};
    const quenwix::EngineWatch watch{};

    quenwix::WarmEngine warm({speech});
    if (!quenwix::transcribe_audio(wav, cli, model, watch, options, &warm)) return 1;  // loads it

    std::vector<double> per_call, warm_call, prepared, load;
    double loaded_mb = 0;
    for (int round = 0; round < rounds; ++round) {
        auto start = std::chrono::steady_clock::now();
        auto text = quenwix::transcribe_audio(wav, cli, model, watch, options, nullptr);
        per_call.push_back(seconds_since(start));
        if (!text) return std::cerr << text.error() << '\n', 1;

        start = std::chrono::steady_clock::now();
        text = quenwix::transcribe_audio(wav, cli, model, watch, options, &warm);
        warm_call.push_back(seconds_since(start));
        if (!text || warm.served() != round + 2) return std::cerr << "the warm engine did not serve\n", 1;
        loaded_mb = std::max(loaded_mb, resident_mb(*warm.engine_id()));

        quenwix::WarmEngine fresh({speech});
        std::thread preparing([&] {
            const auto started = std::chrono::steady_clock::now();
            (void)quenwix::prepare_engine(fresh, cli, model);
            load.push_back(seconds_since(started));
        });
        std::this_thread::sleep_for(1s);
        start = std::chrono::steady_clock::now();
        text = quenwix::transcribe_audio(wav, cli, model, watch, options, &fresh);
        prepared.push_back(seconds_since(start));
        preparing.join();
        if (!text || fresh.served() != 1) return std::cerr << "the prepared engine did not serve\n", 1;
    }

    const int pid = *warm.engine_id();
    warm.keep_ready(100ms);
    for (int i = 0; i < 100 && resident_mb(pid) >= 0; ++i) std::this_thread::sleep_for(20ms);
    const double unloaded_mb = resident_mb(pid);

    const double target = median(per_call) - 0.8 * median(load);
    std::cout << "5 s recording, base-shaped model, " << rounds << " alternating rounds, medians:\n"
              << "  per-call whisper-cli     " << median(per_call) << " s\n"
              << "  warm engine              " << median(warm_call) << " s  (x" << median(per_call) / median(warm_call)
              << " faster)\n"
              << "  1 s after prepare_engine " << median(prepared) << " s  (x" << median(per_call) / median(prepared)
              << " faster)\n"
              << "  load (engine start and model load, by prepare_engine) " << median(load) << " s\n"
              << "  target: warm <= per call - 0.8 x load = " << target << " s: "
              << (median(warm_call) <= target ? "met" : "NOT met") << '\n'
              << "  target: 1 s after prepare_engine <= 1.05 x warm: x" << median(prepared) / median(warm_call)
              << ": " << (median(prepared) <= 1.05 * median(warm_call) ? "met" : "NOT met") << '\n'
              << "  engine resident memory with the model loaded: " << loaded_mb << " MB\n"
              << "  after the idle unload: "
              << (unloaded_mb < 0 ? std::string("the engine has exited (0 MB)") : std::to_string(unloaded_mb) + " MB")
              << '\n';
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return 0;
}
