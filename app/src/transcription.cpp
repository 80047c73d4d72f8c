#include "transcription.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/cpu.h"
#include "platform/dirs.h"
#include "platform/env.h"
#include "platform/expected.h"
#include "platform/files.h"
#include "platform/utf8.h"
#include "platform/process.h"
#include "platform/tempdir.h"
#include "text.h"
#include "warm_engine.h"

namespace quenwix {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view work_directory_prefix = ".tmp";
constexpr std::size_t work_directory_random_length = 6;
constexpr int work_directory_attempts = 65'536;
constexpr std::string_view recording_file_name = "recording.wav";
constexpr std::string_view transcript_base_name = "transcript";
constexpr std::string_view transcript_extension = ".txt";

// A path as it appears between quotes in a message: quotes, backslashes and
// control characters escaped, so the message stays one readable line.
std::string quoted(const fs::path& path) {
    std::string text = "\"";
    for (char c : platform::path_text(path)) {
        switch (c) {
        case '"': text += "\\\""; break;
        case '\\': text += "\\\\"; break;
        case '\n': text += "\\n"; break;
        case '\r': text += "\\r"; break;
        case '\t': text += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                char escaped[16];
                std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(c));
                text += escaped;
            } else {
                text += c;
            }
        }
    }
    return text + "\"";
}

std::string random_name() {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string name(work_directory_prefix);
    for (std::size_t i = 0; i < work_directory_random_length; ++i) name += alphabet[pick(generator)];
    return name;
}

// One call's directory under the system's temporary directory. It is removed
// with everything in it when the owner goes, whichever way the call ends; a
// failure to remove it is ignored.
class WorkDirectory {
public:
    static std::expected<WorkDirectory, std::string> create() {
        const fs::path parent = platform::temp_dir();
        for (int attempt = 0; attempt < work_directory_attempts; ++attempt) {
            fs::path candidate = parent / random_name();
            auto made = platform::create_private_directory(candidate);
            if (!made) return fail(made.error() + " at path " + quoted(candidate));
            if (*made == platform::NewDirectory::created) return WorkDirectory(std::move(candidate));
        }
        return fail("too many temporary files exist at path " + quoted(parent));
    }

    WorkDirectory(WorkDirectory&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    WorkDirectory& operator=(WorkDirectory&&) = delete;
    ~WorkDirectory() {
        if (path_.empty()) return;
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }

    const fs::path& path() const { return path_; }

private:
    explicit WorkDirectory(fs::path path) : path_(std::move(path)) {}
    fs::path path_;
};

bool names_existing_file(const std::string& path) {
    // A path with a NUL in it would be cut short by the system and name some
    // other file.
    if (path.find('\0') != std::string::npos) return false;
    return platform::is_found(platform::path_from_text(path));
}

bool is_absolute_program_path(std::string_view path) {
    return platform::native_path_convention == platform::PathConvention::windows ? is_absolute_windows_path(path)
                                                                                 : is_absolute_posix_path(path);
}

// Ends an engine that is still running and reaps it; used on the failure paths,
// whose own message is what the caller reports.
void stop(platform::Process& engine) {
    (void)engine.terminate();
    (void)engine.wait();
}

// Watches the engine until it ends or overstays. Waiting on the process itself
// (not sleeping between looks) lets the runner see the engine's exit at once;
// the clock is consulted only while the engine still runs, so an engine that
// has ended is never reported as timed out.
std::expected<void, std::string> supervise(platform::Process& engine, EngineWatch watch) {
    const auto started = std::chrono::steady_clock::now();
    auto ended = engine.try_wait();
    for (;;) {
        if (!ended) {
            stop(engine);
            return fail(std::move(ended.error()));
        }
        if (*ended) {
            if (**ended != 0) return fail(engine_failed_message);
            return {};
        }
        if (std::chrono::steady_clock::now() - started > watch.time_limit) {
            stop(engine);
            return fail(engine_timed_out_message);
        }
        ended = engine.wait_for(watch.poll_bound);
    }
}

// The transcript as the page gets it, from the text the engine wrote.
std::expected<std::string, std::string> page_transcript(std::string_view written) {
    if (!platform::is_valid_utf8(written)) return fail(invalid_transcript_message);
    return std::string(trim_white_space(written));
}

}  // namespace

std::expected<std::string, std::string> transcribe_audio(std::vector<std::uint8_t> wav, std::string executable,
                                                         std::string model) {
    return transcribe_audio(std::move(wav), std::move(executable), std::move(model), EngineWatch{});
}

std::expected<std::string, std::string> transcribe_audio(std::vector<std::uint8_t> wav, std::string executable,
                                                         std::string model, TranscriptionOptions options) {
    return transcribe_audio(std::move(wav), std::move(executable), std::move(model), EngineWatch{},
                            std::move(options));
}

std::expected<std::string, std::string> transcribe_audio(std::vector<std::uint8_t> wav, std::string executable,
                                                         std::string model, EngineWatch watch,
                                                         TranscriptionOptions options) {
    return transcribe_audio(std::move(wav), std::move(executable), std::move(model), watch, std::move(options),
                            nullptr);
}

std::expected<std::string, std::string> transcribe_audio(std::vector<std::uint8_t> wav, std::string executable,
                                                         std::string model, EngineWatch watch,
                                                         TranscriptionOptions options, WarmEngine* warm) {
    if (!is_acceptable_recording(wav)) return fail(invalid_recording_message);
    if (!is_absolute_program_path(executable) || !names_existing_file(model))
        return fail(engine_settings_message);
    if (auto refused = refuse_options(options)) return fail(std::move(*refused));

    const auto threads =
        engine_threads(platform::physical_core_count(), static_cast<int>(std::thread::hardware_concurrency()));
    if (auto engine = warm ? warm->engine_for(executable) : std::nullopt) {
        if (auto served = warm->transcribe(*engine, model, options, wav, threads, watch.time_limit)) {
            if (!*served) return fail(std::move(served->error()));
            return page_transcript(**served);
        }
    }

    const WorkDirectory work = TRY(WorkDirectory::create());

    const fs::path recording = work.path() / recording_file_name;
    TRY(platform::write_file(recording, wav));
    // The recording is on disk; up to 20 MB need not stay in memory while the engine runs.
    std::vector<std::uint8_t>().swap(wav);

    // Declared after the work directory, so it is reaped before the directory goes.
    auto engine = platform::Process::start(
        executable, engine_arguments(model, options, platform::path_text(work.path() / transcript_base_name),
                                     platform::path_text(recording), threads));
    if (!engine) return fail(std::string(engine_start_prefix) + engine.error());
    TRY(supervise(*engine, watch));

    // The engine may exit 0 without writing its transcript (unreadable audio,
    // an unwritable folder); that is the missing file's error, not empty text.
    fs::path transcript_path = work.path() / transcript_base_name;
    transcript_path += transcript_extension;
    const auto transcript = TRY(platform::read_file(transcript_path));
    return page_transcript(transcript);
}

}  // namespace quenwix
