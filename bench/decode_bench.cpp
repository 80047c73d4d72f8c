// How fast a recording's arguments are decoded, against parsing the same text
// with nlohmann::json. Ends with one verdict line a size: the decoder must read
// at least 400 MB of JSON text a second and be at least four times as fast as
// the general-purpose reader, both by the median of the repetitions of this
// run. The verdict goes by CPU time: the work is single-threaded, and on a
// shared machine the wall clock mostly measures the neighbours.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "recording_json.h"
#include "shell/args.h"

namespace {

constexpr double min_megabytes_per_second = 400;
constexpr double min_speedup = 4;
constexpr int repetitions = 5;
constexpr int reference_repetitions = 3;  // nlohmann takes seconds for a 20 MB recording
constexpr std::int64_t sizes_mb[] = {1, 20};  // of the recording: 1,000,000 and 20,000,000 bytes

const shell::Payload& payload(std::int64_t megabytes) {
    static std::map<std::int64_t, shell::Payload> cache;
    auto [it, added] = cache.try_emplace(megabytes);
    if (added) it->second = {shell::Payload::Kind::json, bench::recording_json(megabytes * 1'000'000)};
    return it->second;
}

void decode(benchmark::State& state) {
    const auto& call = payload(state.range(0));
    for (auto _ : state) {
        shell::ArgDecoder args(call, "transcribe_audio");
        auto wav = args.bytes("wav");
        auto executable = args.string("executable");
        auto model = args.string("model");
        if (!wav || !executable || !model) state.SkipWithError("the recording did not decode");
        benchmark::DoNotOptimize(wav);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(call.body.size()));
}

void nlohmann_parse(benchmark::State& state) {
    const auto& call = payload(state.range(0));
    for (auto _ : state) {
        auto document = nlohmann::json::parse(call.body);
        benchmark::DoNotOptimize(document);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(call.body.size()));
}

// The scan alone, without decoding the recording: where the time goes.
void validate(benchmark::State& state) {
    const auto& call = payload(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(shell::validate_json(call.body));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(call.body.size()));
}

void register_all() {
    for (auto [name, function] : {std::pair{"decode", &decode}, std::pair{"nlohmann_parse", &nlohmann_parse},
                                  std::pair{"validate", &validate}}) {
        auto* bench = benchmark::RegisterBenchmark(name, function);
        for (auto size : sizes_mb) bench->Arg(size);
        bench->ArgName("recording_mb")->Unit(benchmark::kMillisecond);
        bench->Repetitions(function == &nlohmann_parse ? reference_repetitions : repetitions);
    }
}

// Keeps the seconds per iteration of every repetition, for the verdict.
class Collector : public benchmark::ConsoleReporter {
public:
    std::map<std::string, std::vector<double>> seconds;  // "decode/recording_mb:20" -> CPU s per repetition

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0)
                seconds[run.run_name.function_name + "/" + run.run_name.args].push_back(run.cpu_accumulated_time /
                                                                                      run.iterations);
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    register_all();
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    bool met = true;
    for (auto size : sizes_mb) {
        std::string args = "recording_mb:" + std::to_string(size);
        auto ours = collector.seconds.find("decode/" + args);
        auto theirs = collector.seconds.find("nlohmann_parse/" + args);
        if (ours == collector.seconds.end() || theirs == collector.seconds.end()) continue;  // filtered out
        double text_mb = static_cast<double>(payload(size).body.size()) / 1e6;
        double rate = text_mb / bench::median(ours->second);
        double their_rate = text_mb / bench::median(theirs->second);
        double speedup = bench::median(theirs->second) / bench::median(ours->second);
        bool ok = rate >= min_megabytes_per_second && speedup >= min_speedup;
        met = met && ok;
        std::printf("decode, %lld MB recording (%.1f MB of JSON): %.0f MB/s; nlohmann::json::parse %.0f MB/s; "
                    "%.1fx as fast (medians of CPU time, %zu and %zu runs; target >= %.0f MB/s and >= %.0fx: %s)\n",
                    static_cast<long long>(size), text_mb, rate, their_rate, speedup, ours->second.size(),
                    theirs->second.size(),
                    min_megabytes_per_second, min_speedup, ok ? "met" : "MISSED");
    }
    return met ? 0 : 1;
}
