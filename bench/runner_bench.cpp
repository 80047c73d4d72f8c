// The speech engine runner's cost per call.
//
// runner/stand_in_1MB: a whole transcribe_audio call on a 1 MB recording with a
// stand-in engine that writes a word and exits at once; engine/stand_in is that
// engine started and awaited on its own. Their difference is the runner's own
// time: checks, work directory, writing the recording, noticing the exit,
// reading the transcript, clean-up; runner/own_time_1MB measures it in pairs,
// and runner/own_time_options_1MB the same with a language, translation and
// the longest vocabulary given.
//
// runner/whisper/5 and runner/whisper/60: the same with the real whisper-cli and
// a phrase model on 5 and 60 seconds of espeak-ng speech; engine/whisper/* run
// the engine alone on the same files. Skipped when the cached whisper-cli is missing
// (scripts/whisper-cli builds it).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "app/src/transcription.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace {

const std::string stand_in = QUENWIX_BUILD_DIR "/tests/stand_in_engine";

struct Scratch {
    fs::path dir;
    Scratch() {
        char pattern[] = "/tmp/quenwix-runner-bench-XXXXXX";
        if (!mkdtemp(pattern)) std::abort();
        dir = pattern;
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

Scratch& scratch() {
    static Scratch instance;
    return instance;
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::uint8_t> synthetic_recording(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31);
    std::copy_n("RIFF", 4, bytes.begin());
    std::copy_n("WAVE", 4, bytes.begin() + 8);
    return bytes;
}

fs::path cached_whisper_cli() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    fs::path base = cache && *cache ? fs::path(cache) : fs::path(home ? home : "/") / ".cache";
    return base / "quenwix" / "whisper-cli-1.9.1" / "whisper-cli";
}

// Runs the engine alone with the runner's command line, into a fixed folder.
void run_engine_alone(benchmark::State& state, const std::string& engine, const std::string& model,
                      const std::vector<std::uint8_t>& wav) {
    const fs::path work = scratch().dir / "engine-alone";
    fs::create_directories(work);
    std::ofstream((work / "recording.wav").string(), std::ios::binary)
        .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
    const std::vector<std::string> args = {"-m",  model,         "-l",  "auto", "-nt", "-otxt",
                                           "-of", (work / "transcript").string(), "-f", (work / "recording.wav").string()};
    for (auto _ : state) {
        auto engine_process = platform::Process::start(engine, args);
        if (!engine_process) return state.SkipWithError(engine_process.error().c_str());
        auto code = engine_process->wait();
        if (!code || *code != 0) return state.SkipWithError("the engine failed");
    }
}

void run_runner(benchmark::State& state, const std::string& engine, const std::string& model,
                const std::vector<std::uint8_t>& wav) {
    for (auto _ : state) {
        auto transcript = quenwix::transcribe_audio(wav, engine, model);
        if (!transcript) return state.SkipWithError(transcript.error().c_str());
        benchmark::DoNotOptimize(transcript);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wav.size()));
}

std::string stand_in_model() {
    const fs::path model = scratch().dir / "stand-in-model.bin";
    std::ofstream(model) << "transcript 68656c6c6f\n";  // "hello"
    return model.string();
}

void BM_runner_stand_in_1MB(benchmark::State& state) {
    static const auto wav = synthetic_recording(1'000'000);
    run_runner(state, stand_in, stand_in_model(), wav);
}

void BM_engine_stand_in(benchmark::State& state) {
    static const auto wav = synthetic_recording(1'000'000);
    run_engine_alone(state, stand_in, stand_in_model(), wav);
}

// The runner's own time, directly: each iteration runs the engine alone, then a
// whole call, and counts the difference, so that both halves of a pair see the
// same load on a shared machine.
void measure_own_time(benchmark::State& state, const quenwix::TranscriptionOptions& options) {
    static const auto wav = synthetic_recording(1'000'000);
    const std::string model = stand_in_model();
    const fs::path work = scratch().dir / "engine-alone";
    fs::create_directories(work);
    const auto args =
        quenwix::engine_arguments(model, options, (work / "transcript").string(), (work / "recording.wav").string());
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        auto alone = platform::Process::start(stand_in, args);
        if (!alone) return state.SkipWithError(alone.error().c_str());
        (void)alone->wait();
        const auto engine_done = std::chrono::steady_clock::now();
        auto transcript = quenwix::transcribe_audio(wav, stand_in, model, options);
        const auto call_done = std::chrono::steady_clock::now();
        if (!transcript) return state.SkipWithError(transcript.error().c_str());
        const auto own = (call_done - engine_done) - (engine_done - started);
        state.SetIterationTime(std::max(0.0, std::chrono::duration<double>(own).count()));
    }
}

void BM_runner_own_time_1MB(benchmark::State& state) { measure_own_time(state, {}); }

void BM_runner_own_time_options_1MB(benchmark::State& state) {
    const std::string term = "Quenwix, K\u00f6ln, \"Ana\", ";
    std::string vocabulary;  // close to the longest the runner takes
    while (vocabulary.size() + term.size() <= 1000) vocabulary += term;
    measure_own_time(state, {"de", true, vocabulary});
}

// Speech of exactly `seconds`, 16 kHz mono 16-bit, and a phrase model.
struct RealInputs {
    std::string model;
    std::vector<std::uint8_t> wav_5s, wav_60s;
    bool ready = false;
};

const RealInputs& real_inputs() {
    static const RealInputs inputs = [] {
        RealInputs made;
        if (!fs::exists(cached_whisper_cli())) return made;
        const fs::path dir = scratch().dir;
        const fs::path maker = fs::path(QUENWIX_SOURCE_DIR) / "tests" / "tools" / "make-test-model.py";
        const std::string words =
            "Dictation turns speech into text on this machine. The recording goes to the engine, "
            "the engine writes a transcript, and the text is pasted where the cursor was.";
        made.model = (dir / "phrase.bin").string();
        std::string commands = "python3 '" + maker.string() + "' '" + made.model +
                               "' --phrase 'dictation benchmark' >/dev/null && espeak-ng -w '" +
                               (dir / "speech.wav").string() + "' '" + words + "'";
        for (int seconds : {5, 60})
            commands += " && sox '" + (dir / "speech.wav").string() + "' -r 16000 -c 1 -b 16 -e signed-integer '" +
                        (dir / ("speech-" + std::to_string(seconds) + ".wav")).string() + "' repeat 10 trim 0 " +
                        std::to_string(seconds);
        if (std::system(commands.c_str()) != 0) return made;
        made.wav_5s = read_bytes(dir / "speech-5.wav");
        made.wav_60s = read_bytes(dir / "speech-60.wav");
        made.ready = true;
        return made;
    }();
    return inputs;
}

void BM_runner_whisper(benchmark::State& state) {
    const auto& inputs = real_inputs();
    if (!inputs.ready) return state.SkipWithError("no cached whisper-cli; run scripts/whisper-cli");
    run_runner(state, cached_whisper_cli().string(), inputs.model, state.range(0) == 5 ? inputs.wav_5s : inputs.wav_60s);
}

void BM_engine_whisper(benchmark::State& state) {
    const auto& inputs = real_inputs();
    if (!inputs.ready) return state.SkipWithError("no cached whisper-cli; run scripts/whisper-cli");
    run_engine_alone(state, cached_whisper_cli().string(), inputs.model,
                     state.range(0) == 5 ? inputs.wav_5s : inputs.wav_60s);
}

}  // namespace

BENCHMARK(BM_runner_stand_in_1MB)->Name("runner/stand_in_1MB")->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_runner_own_time_1MB)->Name("runner/own_time_1MB")->Unit(benchmark::kMillisecond)->UseManualTime()
    ->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_runner_own_time_options_1MB)->Name("runner/own_time_options_1MB")->Unit(benchmark::kMillisecond)
    ->UseManualTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_engine_stand_in)->Name("engine/stand_in")->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Repetitions(5)->ReportAggregatesOnly(true);
// One run of a 60-second recording takes half a minute on two busy cores.
BENCHMARK(BM_runner_whisper)->Name("runner/whisper")->Arg(5)->Arg(60)->Unit(benchmark::kMillisecond)
    ->UseRealTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_engine_whisper)->Name("engine/whisper")->Arg(5)->Arg(60)->Unit(benchmark::kMillisecond)
    ->UseRealTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
