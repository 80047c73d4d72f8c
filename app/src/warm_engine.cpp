#include "warm_engine.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "engine_frames.h"
#include "platform/env.h"
#include "platform/files.h"

namespace quenwix {

namespace {

namespace fs = std::filesystem;

std::string program_name(std::string_view base) {
    std::string name(base);
    if (platform::native_path_convention == platform::PathConvention::windows) name += ".exe";
    return name;
}

bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code error;
    return fs::equivalent(a, b, error) && !error;
}

}  // namespace

WarmEngine::WarmEngine(std::vector<fs::path> shipped_folders)
    : shipped_folders_(std::move(shipped_folders)), idle_watch_([this] { watch_idle(); }) {}

WarmEngine::~WarmEngine() {
    {
        std::lock_guard lock(idle_mutex_);
        quitting_ = true;
    }
    idle_changed_.notify_all();
    idle_watch_.join();
    stop();
}

void WarmEngine::used() {
    {
        std::lock_guard lock(idle_mutex_);
        last_use_ = std::chrono::steady_clock::now();
        ++changes_;
    }
    idle_changed_.notify_all();
}

// Sleeps until the engine may have been idle long enough, or until the next
// look at whether it has ended on its own; any use, start or new keep-ready
// time wakes it, even one that happened while it was busy ending the engine
// (the count of changes tells). A transcription or a load under way counts as
// use: the engine is ended only between calls.
void WarmEngine::watch_idle() {
    std::unique_lock lock(idle_mutex_);
    // The changes_ at the last try to end the engine: one try per use, since a
    // call that held the engine then marks its end with another use.
    std::optional<std::uint64_t> tried;
    while (!quitting_) {
        const auto now = std::chrono::steady_clock::now();
        std::optional<std::chrono::steady_clock::time_point> wake;
        const bool idle_watched = keep_ && tried != changes_;
        if (idle_watched) wake = last_use_ + *keep_;
        if (running_) wake = std::min(wake.value_or(now + engine_reap_interval), now + engine_reap_interval);
        const auto seen = changes_;
        const auto changed = [&] { return quitting_ || changes_ != seen; };
        if (!wake) {
            idle_changed_.wait(lock, changed);
            continue;
        }
        if (idle_changed_.wait_until(lock, *wake, changed)) continue;
        const bool idle_due = idle_watched && std::chrono::steady_clock::now() >= last_use_ + *keep_;
        if (idle_due) tried = changes_;
        lock.unlock();
        if (idle_due) {
            std::unique_lock call(call_mutex_, std::try_to_lock);
            std::unique_lock process(process_mutex_, std::try_to_lock);
            if (call && process) end_process();
        }
        reap();
        lock.lock();
    }
}

void WarmEngine::reap() {
    // A call under way notices an ended engine itself.
    std::unique_lock process(process_mutex_, std::try_to_lock);
    if (!process) return;
    {
        std::lock_guard lock(end_mutex_);
        if (!process_) return;
        auto ended = process_->try_wait();
        if (ended && !*ended) return;
    }
    end_process();
}

void WarmEngine::keep_ready(std::optional<std::chrono::milliseconds> time) {
    {
        std::lock_guard lock(idle_mutex_);
        if (keep_ == time) return;
        keep_ = time;
        ++changes_;
    }
    idle_changed_.notify_all();
}

bool WarmEngine::kept() const {
    std::lock_guard lock(idle_mutex_);
    return !keep_ || keep_->count() > 0;
}

std::optional<fs::path> WarmEngine::engine_for(const std::string& executable) const {
    if (executable.find('\0') != std::string::npos) return std::nullopt;
    const fs::path given = platform::path_from_text(executable);
    for (const auto& folder : shipped_folders_) {
        if (!same_file(given, folder / program_name("whisper-cli"))) continue;
        fs::path engine = folder / program_name("quenwix-engine");
        if (platform::is_found(engine)) return engine;
    }
    return std::nullopt;
}

bool WarmEngine::ensure_started(const fs::path& engine) {
    {
        std::lock_guard lock(end_mutex_);
        if (closed_) return false;
        if (process_ && program_ == engine) {
            auto ended = process_->try_wait();
            if (ended && !*ended) return true;
        }
    }
    end_process();
    auto started = platform::Process::start_piped(platform::path_text(engine), {});
    if (!started) return false;
    std::lock_guard lock(end_mutex_);
    process_ = std::move(*started);
    program_ = engine;
    set_running(true);
    // Quenwix began to exit while the engine started.
    if (closed_) (void)process_->terminate();
    return !closed_;
}

std::optional<std::expected<std::string, std::string>> WarmEngine::exchange(
    const std::string& request, std::chrono::steady_clock::time_point deadline) {
    auto overstayed = [this]() -> std::optional<std::expected<std::string, std::string>> {
        end_process();
        return std::unexpected(std::string(engine_timed_out_message));
    };
    auto lost = [this]() -> std::optional<std::expected<std::string, std::string>> {
        end_process();
        return std::nullopt;
    };

    if (auto written = process_->write_input(request, deadline); !written)
        return written.error() == platform::pipe_timed_out ? overstayed() : lost();

    std::string received;
    std::optional<std::size_t> size;
    while (!size || received.size() < *size) {
        auto more = process_->read_output(deadline);
        if (!more) return more.error() == platform::pipe_timed_out ? overstayed() : lost();
        if (more->empty()) return lost();  // the engine ended
        received += *more;
        size = engine_frame_size(received);
    }
    if (received.size() != *size) return lost();  // more than one reply: it is not our engine
    auto reply = parse_engine_reply(received);
    if (!reply) return lost();
    // A refusal is the engine's word on this request only; it stays for the next.
    if (reply->refusal) return std::nullopt;
    loads_ = reply->loads;
    return std::move(reply->body);
}

std::optional<std::expected<std::string, std::string>> WarmEngine::transcribe(
    const fs::path& engine, const std::string& model, const TranscriptionOptions& options,
    std::span<const std::uint8_t> wav, std::optional<int> threads, std::chrono::milliseconds time_limit) {
    // Quenwix is exiting: nothing more starts, whisper-cli included.
    const auto closing = [] { return std::unexpected(std::string(engine_failed_message)); };
    if (closed()) return closing();
    if (!kept()) return std::nullopt;
    std::unique_lock call(call_mutex_, std::try_to_lock);
    if (!call) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + time_limit;
    // Waits for a load that prepare began: the model is about ready.
    std::lock_guard lock(process_mutex_);
    if (!ensure_started(engine)) {
        if (closed()) return closing();
        return std::nullopt;
    }
    expect_model(model);
    auto outcome = exchange(engine_transcribe_request(model, options, threads, wav), deadline);
    if (closed()) return closing();
    if (outcome && *outcome) {
        ++served_;
        model_ = model;
        set_loaded(model);
    }
    used();
    return outcome;
}

void WarmEngine::prepare(const fs::path& engine, const std::string& model, std::chrono::milliseconds time_limit) {
    if (!kept()) return;
    const auto deadline = std::chrono::steady_clock::now() + time_limit;
    std::lock_guard lock(process_mutex_);
    if (!ensure_started(engine)) return;
    if (model_ != model) {
        expect_model(model);
        auto outcome = exchange(engine_load_request(model), deadline);
        if (outcome && *outcome) {
            model_ = model;
            set_loaded(model);
        }
    }
    used();
}

void WarmEngine::expect_model(const std::string& model) {
    if (model == model_) return;
    model_.clear();
    set_loaded({});
}

void WarmEngine::stop() {
    std::lock_guard lock(process_mutex_);
    end_process();
}

void WarmEngine::close() {
    std::lock_guard lock(end_mutex_);
    closed_ = true;
    // The call under way, if any, finds its engine gone and ends it in turn.
    if (process_) (void)process_->terminate();
}

bool WarmEngine::closed() const {
    std::lock_guard lock(end_mutex_);
    return closed_;
}

void WarmEngine::end_process() {
    std::optional<platform::Process> ending;
    {
        std::lock_guard lock(end_mutex_);
        ending.swap(process_);
        set_running(false);
    }
    ending.reset();  // ends it and waits for it
    model_.clear();
    set_loaded({});
}

void WarmEngine::set_loaded(std::string model) {
    std::lock_guard lock(idle_mutex_);
    loaded_ = std::move(model);
}

void WarmEngine::set_running(bool running) {
    {
        std::lock_guard lock(idle_mutex_);
        if (running_ == running) return;
        running_ = running;
        ++changes_;
    }
    idle_changed_.notify_all();
}

std::optional<std::string> WarmEngine::loaded_model() const {
    std::lock_guard lock(idle_mutex_);
    if (loaded_.empty()) return std::nullopt;
    return loaded_;
}

int WarmEngine::served() const {
    std::lock_guard lock(process_mutex_);
    return served_;
}

int WarmEngine::loads() const {
    std::lock_guard lock(process_mutex_);
    return loads_;
}

std::optional<int> WarmEngine::engine_id() const {
    std::lock_guard lock(end_mutex_);
    if (!process_) return std::nullopt;
    return process_->id();
}

std::expected<void, std::string> prepare_engine(WarmEngine& warm, const std::string& executable,
                                                const std::string& model) {
    auto engine = warm.engine_for(executable);
    if (!engine || model.find('\0') != std::string::npos || !platform::is_found(platform::path_from_text(model)))
        return {};
    warm.prepare(*engine, model, engine_time_limit);
    return {};
}

}  // namespace quenwix
