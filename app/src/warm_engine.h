// The warm engine: quenwix-engine, shipped beside whisper-cli, kept running
// with its model loaded between transcriptions, so that a call pays neither
// the program's start nor the model's load. It gives the text whisper-cli
// would; whenever it cannot serve a call, the caller runs whisper-cli for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "transcription.h"

namespace quenwix {

// How long the engine stays after its last use unless the page says otherwise.
constexpr std::chrono::milliseconds default_keep_ready = std::chrono::minutes(5);
// How often an idle engine is looked at, so that one that ends on its own is
// reaped and no longer counted as loaded.
constexpr std::chrono::milliseconds engine_reap_interval{500};

class WarmEngine {
public:
    // `shipped_folders`: the folders whose whisper-cli has a quenwix-engine
    // beside it built from the same source (the packages' "speech" folders).
    explicit WarmEngine(std::vector<std::filesystem::path> shipped_folders);
    ~WarmEngine();
    WarmEngine(const WarmEngine&) = delete;
    WarmEngine& operator=(const WarmEngine&) = delete;

    // The engine program that stands in for `executable`: quenwix-engine
    // beside it when `executable` is one of the shipped whisper-cli files
    // (links resolved) and the engine is there; nothing for any other program.
    std::optional<std::filesystem::path> engine_for(const std::string& executable) const;

    // What the engine made of the recording: its text exactly as whisper-cli
    // would have written it (not trimmed, not checked), or the runner's
    // timed-out message after an engine that overstayed `time_limit` was
    // ended. Nothing when the engine cannot serve this call (it cannot start,
    // it died, it refused, or it is busy with another call): the caller then
    // runs whisper-cli itself.
    std::optional<std::expected<std::string, std::string>> transcribe(const std::filesystem::path& engine,
                                                                      const std::string& model,
                                                                      const TranscriptionOptions& options,
                                                                      std::span<const std::uint8_t> wav,
                                                                      std::optional<int> threads,
                                                                      std::chrono::milliseconds time_limit);

    // Starts the engine and has it load `model`, unless it has it already;
    // blocks until it has (at most `time_limit`). An engine that cannot is
    // left for the next transcription to deal with.
    void prepare(const std::filesystem::path& engine, const std::string& model, std::chrono::milliseconds time_limit);

    // How long the engine stays after its last use: nothing for as long as
    // Quenwix runs, zero for not at all (every call then runs whisper-cli).
    void keep_ready(std::optional<std::chrono::milliseconds> time);
    bool kept() const;

    // Ends the engine, if one runs, once any call it serves is over.
    void stop();

    // Ends the engine at once, even in the middle of a call, and starts no
    // other: Quenwix is exiting. A call it was serving gets the engine's
    // failure rather than a run of whisper-cli, and so does any call after.
    void close();

    // How many transcriptions the engine has answered, how many models it has
    // loaded, and its process id while it runs: what shows which way a call
    // went. The id is answered at once, even while the engine is busy.
    int served() const;
    int loads() const;
    std::optional<int> engine_id() const;

    // The model the engine holds loaded, if one runs with a model; answered at
    // once, even while the engine is busy with a call.
    std::optional<std::string> loaded_model() const;

private:
    // Talks with the engine under `process_mutex_`.
    std::optional<std::expected<std::string, std::string>> exchange(const std::string& request,
                                                                    std::chrono::steady_clock::time_point deadline);
    bool ensure_started(const std::filesystem::path& engine);
    // Ends the engine, if one runs; the next call starts another.
    void end_process();
    // Before a request for `model`: an engine asked for another model lets go
    // of the one it has, whether or not it then manages to load the new one.
    void expect_model(const std::string& model);
    bool closed() const;
    void set_loaded(std::string model);
    void set_running(bool running);
    void used();
    void watch_idle();
    // Reaps an engine that has ended on its own, unless a call is talking with it.
    void reap();

    std::vector<std::filesystem::path> shipped_folders_;
    // Held by the one transcription the engine serves; a second call that
    // finds it taken runs whisper-cli.
    std::mutex call_mutex_;
    // Held while talking with the engine, which may take as long as a call.
    mutable std::mutex process_mutex_;
    // Never held while waiting for the engine: it guards which process
    // `process_` holds (changed under both), and the process's ending and
    // reaping, which may happen while another thread talks with it.
    mutable std::mutex end_mutex_;
    std::optional<platform::Process> process_;
    bool closed_ = false;  // under end_mutex_
    std::filesystem::path program_;
    std::string model_;  // the one the engine has loaded
    int served_ = 0;
    int loads_ = 0;

    // The idle watch: ends the engine once it has not been used for `keep_`,
    // and reaps it if it ends on its own. Lock order: end_mutex_ before
    // idle_mutex_, never the other way.
    mutable std::mutex idle_mutex_;
    std::condition_variable idle_changed_;
    std::optional<std::chrono::milliseconds> keep_ = default_keep_ready;
    std::string loaded_;  // model_, readable without waiting for a call
    bool running_ = false;  // an engine process runs, as far as we know
    std::chrono::steady_clock::time_point last_use_;
    std::uint64_t changes_ = 0;  // counts uses, keep-ready times and starts
    bool quitting_ = false;
    std::thread idle_watch_;
};

// The work of the command `prepare_engine`: when `executable` is the shipped
// whisper-cli and `model` names a file, has the warm engine load the model
// now, so that the next transcription finds it loaded. Blocks until it is;
// the page is answered before. Nothing is reported: whatever went wrong, the
// next transcription runs whisper-cli and says so in its own words.
std::expected<void, std::string> prepare_engine(WarmEngine& warm, const std::string& executable,
                                                const std::string& model);

}  // namespace quenwix
