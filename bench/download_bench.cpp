// The model download against `curl -o` on the same 200 MiB body from a local
// HTTPS server, the cost of the hash computed on the way, the time to finish
// a download cut at half, and speech_setup's search time with 20 PATH entries.
//
// Each round downloads once with each client, in turn, so both see the same
// machine load; the counters are medians over the rounds. `ratio` is our
// throughput over curl's; ours includes putting the model on the disk (the
// download syncs it before the rename), so `ratio_vs_curl_and_fsync` also
// compares with curl followed by an fsync of its file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <string>
#include <vector>

#include "bench_support.h"
#include "app/src/model_download.h"
#include "platform/files.h"
#include "platform/http.h"
#include "https_server.h"
#include "speech_fixture.h"
#include "../common/test_catalogue.h"

namespace {

using speech_fixture::Sandbox;
namespace fs = std::filesystem;

constexpr std::uint64_t body_size = 200ull * 1024 * 1024;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Processor time of the calling thread, where our client does all its work.
double thread_cpu_seconds() {
    timespec now;
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

// Processor time of the finished child processes (curl).
double children_cpu_seconds() {
    rusage usage;
    ::getrusage(RUSAGE_CHILDREN, &usage);
    auto seconds = [](timeval t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The curl program on the PATH the benchmark was started with (the sandbox
// replaces PATH).
std::string find_curl() {
    const char* path = std::getenv("PATH");
    std::string list = path ? path : "/usr/bin";
    for (std::size_t start = 0, end; start <= list.size(); start = end + 1) {
        end = std::min(list.find(':', start), list.size());
        fs::path candidate = fs::path(list.substr(start, end - start)) / "curl";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return "curl";
}

// The test server in a process of its own, as a real server would be: in ours
// its TLS work would share OpenSSL's process-wide locks with our client's.
class ServerProcess {
public:
    explicit ServerProcess(const fs::path& directory) {
        int ready[2], stop[2];
        if (::pipe(ready) != 0 || ::pipe(stop) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(stop[1]);
            {
                test::HttpsServer server(directory);
                int port = server.port();
                (void)!::write(ready[1], &port, sizeof port);
                char byte;
                while (::read(stop[0], &byte, 1) > 0) {
                }
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(stop[0]);
        stop_ = stop[1];
        if (::read(ready[0], &port_, sizeof port_) != sizeof port_) throw std::runtime_error("no server");
        ::close(ready[0]);
        certificate_ = directory / "server.pem";
    }
    ~ServerProcess() {
        ::close(stop_);
        ::waitpid(pid_, nullptr, 0);
    }
    std::string url(const std::string& path_and_query) const {
        return "https://127.0.0.1:" + std::to_string(port_) + path_and_query;
    }
    const fs::path& certificate() const { return certificate_; }

private:
    pid_t pid_ = -1;
    int stop_ = -1;
    int port_ = 0;
    fs::path certificate_;
};

void download_beside_curl(benchmark::State& state) {
    const std::string curl_program = find_curl();
    Sandbox sandbox;
    ServerProcess server(sandbox.root);
    const std::string url = server.url("/body?size=" + std::to_string(body_size));
    const quenwix::ModelSource source{.catalogue = test_support::body_catalogue(url, body_size),
                                      .trusted_certificates = server.certificate()};
    const fs::path target = sandbox.model_dir() / "ggml-base.bin";
    const fs::path curl_output = sandbox.root / "curl.bin";
    const std::string curl = "'" + curl_program + "' -sS --fail --cacert '" + server.certificate().string() + "' -o '" +
                             curl_output.string() + "' '" + url + "'";

    struct Run {
        double seconds = 0;
        double cpu_seconds = 0;
        double sync_seconds = 0;  // curl's file put on the disk afterwards
    };
    // Deleting the last 200 MiB frees (and, with "discard", trims) its blocks
    // at the next journal commit; done before the clock starts, that work
    // does not land on whichever run syncs first.
    auto remove_settled = [](const fs::path& path) {
        fs::remove(path);
        ::sync();
    };
    auto run_ours = [&]() -> std::expected<Run, std::string> {
        remove_settled(target);
        auto start = std::chrono::steady_clock::now();
        double cpu_start = thread_cpu_seconds();
        auto downloaded = quenwix::download_model(sandbox.places(), "base", source);
        if (!downloaded) return std::unexpected(downloaded.error());
        return Run{seconds_since(start), thread_cpu_seconds() - cpu_start};
    };
    auto run_curl = [&]() -> std::expected<Run, std::string> {
        remove_settled(curl_output);
        auto start = std::chrono::steady_clock::now();
        double cpu_start = children_cpu_seconds();
        if (std::system(curl.c_str()) != 0) return std::unexpected(std::string("curl failed"));
        Run run{seconds_since(start), children_cpu_seconds() - cpu_start};
        // curl leaves its file in the page cache, where a crash can still lose
        // it; ours is on the disk when the download answers. Putting curl's
        // there too is timed apart, and keeps its write-back out of the next run.
        start = std::chrono::steady_clock::now();
        int handle = ::open(curl_output.c_str(), O_RDONLY);
        if (handle < 0 || ::fsync(handle) != 0) return std::unexpected(std::string("cannot sync curl's file"));
        ::close(handle);
        run.sync_seconds = seconds_since(start);
        return run;
    };

    std::vector<double> ours, theirs, cpu_ratios, synced_ratios;
    bool ours_first = true;
    for (auto _ : state) {
        // Who goes first alternates, so neither always inherits the other's leftovers.
        auto first = ours_first ? run_ours() : run_curl();
        auto second = ours_first ? run_curl() : run_ours();
        if (!first || !second) return state.SkipWithError((first ? second : first).error().c_str());
        const Run& our_run = ours_first ? *first : *second;
        const Run& curl_run = ours_first ? *second : *first;
        ours_first = !ours_first;

        state.SetIterationTime(our_run.seconds);
        ours.push_back(body_size / our_run.seconds / (1024 * 1024));
        theirs.push_back(body_size / curl_run.seconds / (1024 * 1024));
        cpu_ratios.push_back(our_run.cpu_seconds / curl_run.cpu_seconds);
        synced_ratios.push_back((curl_run.seconds + curl_run.sync_seconds) / our_run.seconds);
    }
    std::vector<double> ratios;
    for (std::size_t i = 0; i < ours.size(); ++i) ratios.push_back(ours[i] / theirs[i]);
    state.counters["MiB/s"] = bench::median(ours);
    state.counters["curl_MiB/s"] = bench::median(theirs);
    state.counters["ratio"] = bench::median(ratios);
    state.counters["ratio_vs_curl_and_fsync"] = bench::median(synced_ratios);
    // Processor time per byte against curl's: steadier than the clock on a busy machine.
    state.counters["cpu_vs_curl"] = bench::median(cpu_ratios);
}
BENCHMARK(download_beside_curl)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);

// The same transfer and writes as the download, without the hash: what the
// download did before it verified models.
std::expected<void, std::string> copy_without_hash(const std::string& url, const fs::path& certificate,
                                                   const fs::path& target) {
    platform::HttpOptions options{.deadline = std::chrono::seconds(600),
                                  .connect_timeout = std::chrono::seconds(30),
                                  .max_redirects = 5,
                                  .trusted_certificates = certificate,
                                  .range_from = {},
                                  .stop = {}};
    const fs::path partial = target.string() + ".part";
    auto locked = platform::LockedFile::open(partial, std::chrono::steady_clock::now());
    if (!locked || !*locked) return std::unexpected(std::string("cannot lock the part"));
    auto body = platform::http_get(url, options);
    if (!body) return std::unexpected(body.error());
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        auto got = body->read(buffer);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) break;
        if (auto written = (*locked)->write({buffer.data(), *got}); !written) return std::unexpected(written.error());
    }
    if (auto synced = (*locked)->sync(); !synced) return std::unexpected(synced.error());
    return platform::rename_over(partial, target);
}

// Throughput of the verified download against the same copy without the
// hash, in alternating order; `ratio` is hashed over unhashed.
void download_with_hash_beside_without(benchmark::State& state) {
    Sandbox sandbox;
    ServerProcess server(sandbox.root);
    const std::string url = server.url("/body?size=" + std::to_string(body_size));
    const quenwix::ModelSource source{.catalogue = test_support::body_catalogue(url, body_size),
                                      .trusted_certificates = server.certificate()};
    const fs::path target = sandbox.model_dir() / "ggml-base.bin";
    const fs::path plain_target = sandbox.model_dir() / "plain.bin";
    fs::create_directories(sandbox.model_dir());
    auto settle = [](const fs::path& path) {
        fs::remove(path);
        ::sync();
    };
    auto hashed = [&]() -> std::expected<double, std::string> {
        settle(target);
        auto start = std::chrono::steady_clock::now();
        auto downloaded = quenwix::download_model(sandbox.places(), "base", source);
        if (!downloaded) return std::unexpected(downloaded.error());
        return seconds_since(start);
    };
    auto unhashed = [&]() -> std::expected<double, std::string> {
        settle(plain_target);
        auto start = std::chrono::steady_clock::now();
        if (auto copied = copy_without_hash(url, server.certificate(), plain_target); !copied)
            return std::unexpected(copied.error());
        return seconds_since(start);
    };
    std::vector<double> with, without, ratios;
    bool hashed_first = true;
    for (auto _ : state) {
        auto first = hashed_first ? hashed() : unhashed();
        auto second = hashed_first ? unhashed() : hashed();
        if (!first || !second) return state.SkipWithError((first ? second : first).error().c_str());
        const double hashed_seconds = hashed_first ? *first : *second;
        const double unhashed_seconds = hashed_first ? *second : *first;
        hashed_first = !hashed_first;
        state.SetIterationTime(hashed_seconds);
        with.push_back(body_size / hashed_seconds / (1024 * 1024));
        without.push_back(body_size / unhashed_seconds / (1024 * 1024));
        ratios.push_back(with.back() / without.back());
    }
    state.counters["MiB/s"] = bench::median(with);
    state.counters["unhashed_MiB/s"] = bench::median(without);
    state.counters["ratio"] = bench::median(ratios);
}
BENCHMARK(download_with_hash_beside_without)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);

// Finishing a download cut at half (the kept half hashed again, the rest
// fetched with a Range) against a whole download; `ratio` is resumed over whole.
void resume_after_a_cut_at_half(benchmark::State& state) {
    Sandbox sandbox;
    ServerProcess server(sandbox.root);
    const std::string url = server.url("/body?size=" + std::to_string(body_size));
    const std::string cut_url = url + "&drop_after=" + std::to_string(body_size / 2);
    auto source_for = [&](const std::string& address) {
        return quenwix::ModelSource{.catalogue = test_support::body_catalogue(address, body_size),
                                    .trusted_certificates = server.certificate()};
    };
    const auto whole_source = source_for(url);
    const auto cut_source = source_for(cut_url);
    const fs::path target = sandbox.model_dir() / "ggml-base.bin";
    auto timed = [&]() -> std::expected<double, std::string> {
        auto start = std::chrono::steady_clock::now();
        auto downloaded = quenwix::download_model(sandbox.places(), "base", whole_source);
        if (!downloaded) return std::unexpected(downloaded.error());
        return seconds_since(start);
    };
    std::vector<double> resumed, whole, ratios;
    for (auto _ : state) {
        fs::remove(target);
        ::sync();
        auto full = timed();
        if (!full) return state.SkipWithError(full.error().c_str());
        fs::remove(target);
        if (quenwix::download_model(sandbox.places(), "base", cut_source))
            return state.SkipWithError("the cut download finished");
        ::sync();
        auto finished = timed();
        if (!finished) return state.SkipWithError(finished.error().c_str());
        state.SetIterationTime(*finished);
        resumed.push_back(*finished);
        whole.push_back(*full);
        ratios.push_back(*finished / *full);
    }
    state.counters["resume_s"] = bench::median(resumed);
    state.counters["whole_s"] = bench::median(whole);
    state.counters["ratio"] = bench::median(ratios);
}
BENCHMARK(resume_after_a_cut_at_half)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);

void speech_setup_with_20_path_entries(benchmark::State& state) {
    Sandbox sandbox;
    std::string path;
    for (int i = 0; i < 20; ++i) {
        fs::path entry = sandbox.root / ("bin" + std::to_string(i));
        fs::create_directories(entry);
        Sandbox::write(entry / "unrelated-tool");
        path += (i ? ":" : "") + entry.string();
    }
    sandbox.env.set("PATH", path);
    const auto places = sandbox.places();
    for (auto _ : state) {
        auto setup = quenwix::speech_setup(places);
        if (!setup) return state.SkipWithError(setup.error().c_str());
        benchmark::DoNotOptimize(setup);
    }
}
BENCHMARK(speech_setup_with_20_path_entries)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
