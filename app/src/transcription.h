// The speech engine runner: turns a WAV recording into text by running
// whisper-cli once in a private work directory under a time limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quenwix {

class WarmEngine;

// Recordings are judged by their size and two markers only; whether the audio
// is something the engine can read is the engine's business.
constexpr std::size_t smallest_recording = 44;  // a bare WAV header
constexpr std::size_t largest_recording = 20'000'000;
// Counted from the engine's start; a long recording on a slow machine still fits.
constexpr auto engine_time_limit = std::chrono::seconds(180);
// The longest the runner waits on the engine before it looks at the clock again.
constexpr auto engine_poll_bound = std::chrono::milliseconds(100);

constexpr std::string_view invalid_recording_message = "Invalid or oversized WAV recording";
constexpr std::string_view engine_settings_message =
    "Choose an absolute whisper-cli path and an existing Whisper model in Settings";
constexpr std::string_view engine_start_prefix = "Cannot start local speech engine: ";
constexpr std::string_view engine_failed_message = "Speech engine failed. Check model and audio compatibility.";
constexpr std::string_view engine_timed_out_message = "Transcription timed out. Try a shorter recording.";
constexpr std::string_view invalid_transcript_message = "stream did not contain valid UTF-8";

// The engine detects the language itself unless the page names one.
constexpr std::string_view automatic_language = "auto";
constexpr std::string_view unsupported_language_prefix = "Unsupported language: ";
// Of the refused value, so that a page sending a whole text gets a short message.
constexpr std::size_t shown_language_length = 40;
// The engine's initial prompt is cut to its text context (a few hundred
// tokens); a vocabulary longer than this would be dropped silently.
constexpr std::size_t longest_prompt = 1000;  // characters (code points)
constexpr std::string_view prompt_too_long_message = "The vocabulary is longer than 1000 characters.";
constexpr std::string_view prompt_not_utf8_message = "The vocabulary is not valid UTF-8 text.";
constexpr std::string_view prompt_has_nul_message = "The vocabulary cannot contain a NUL character.";

// What the page may ask of the engine besides the recording. Left at their
// defaults, the engine's command line is the plain one.
struct TranscriptionOptions {
    std::string language = std::string(automatic_language);
    bool translate = false;            // into English
    std::optional<std::string> prompt;  // names and terms the engine should expect
};

// How long the engine may run and how long one wait on it may last.
struct EngineWatch {
    std::chrono::milliseconds time_limit = engine_time_limit;
    std::chrono::milliseconds poll_bound = engine_poll_bound;
};

// The work of the command `transcribe_audio`: checks the recording and the two
// paths, runs `executable` on the recording with `model`, and returns the
// transcript without white space at its ends, or the message for the page.
// Blocks for as long as the engine runs (at most a little over the limit).
std::expected<std::string, std::string> transcribe_audio(std::vector<std::uint8_t> wav, std::string executable,
                                                         std::string model);

// The same with the page's options.
std::expected<std::string, std::string> transcribe_audio(std::vector<std::uint8_t> wav, std::string executable,
                                                         std::string model, TranscriptionOptions options);

// The same with the time limit and poll bound chosen by the caller.
std::expected<std::string, std::string> transcribe_audio(std::vector<std::uint8_t> wav, std::string executable,
                                                         std::string model, EngineWatch watch,
                                                         TranscriptionOptions options = {});

// The same, the recording handed to `warm`'s engine when `executable` is the
// shipped whisper-cli; any other program, or a call the warm engine cannot
// serve, runs `executable` as above.
std::expected<std::string, std::string> transcribe_audio(std::vector<std::uint8_t> wav, std::string executable,
                                                         std::string model, EngineWatch watch,
                                                         TranscriptionOptions options, WarmEngine* warm);

// Why the engine cannot be given these options, as the page's message; nothing
// when it can.
std::optional<std::string> refuse_options(const TranscriptionOptions& options);

// The engine's arguments after the program, in order; `-t threads` last when given.
std::vector<std::string> engine_arguments(const std::string& model, const TranscriptionOptions& options,
                                          const std::string& transcript_base, const std::string& recording,
                                          std::optional<int> threads = std::nullopt);

// More threads than this gain whisper.cpp little and take cores from the desktop.
constexpr int most_engine_threads = 8;

// The threads the engine is told to use: one a physical core, at most 8;
// nothing when that is the count whisper-cli takes by itself (the hardware
// threads, at most 4), so that its command line stays the plain one.
std::optional<int> engine_threads(int physical_cores, int hardware_threads);

// A recording worth handing to the engine: 44 to 20,000,000 bytes, "RIFF" at
// byte 0 and "WAVE" at byte 8.
bool is_acceptable_recording(std::span<const std::uint8_t> wav);

// Windows' rule for an absolute path: a drive letter, a colon and a separator
// ("C:\x", "c:/x"); a UNC path ("\\server\share\x"); a device or verbatim path
// ("\\.\x", "\\?\x"). Either slash is a separator. "C:x", "\x" and "x" are not
// absolute.
bool is_absolute_windows_path(std::string_view path);

// The POSIX rule: the path starts with "/".
bool is_absolute_posix_path(std::string_view path);

}  // namespace quenwix
