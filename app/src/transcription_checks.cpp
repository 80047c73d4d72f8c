// The runner's checks of its inputs and the engine's command line. They need
// nothing of the system, so they build and are tested on every platform.
#include "transcription.h"

#include <algorithm>
#include <array>

#include "platform/utf8.h"

namespace quenwix {

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

// Spelled out as ASCII ranges, so the answer does not depend on the locale and a byte above 0x7F
// is simply no letter.
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Checks no bounds itself: the caller must know that `bytes` reaches `offset` plus the marker's
// length.
bool has_marker(std::span<const std::uint8_t> bytes, std::size_t offset, std::string_view marker) {
    return std::equal(marker.begin(), marker.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                      [](char expected, std::uint8_t byte) { return static_cast<std::uint8_t>(expected) == byte; });
}

// A non-empty run of characters up to the next separator or the end.
std::size_t component_length(std::string_view text) {
    std::size_t length = 0;
    while (length < text.size() && !is_separator(text[length])) ++length;
    return length;
}

// The language codes whisper-cli 1.9.1 knows, in its own order. It ends with an
// error of its own on any other, after loading the model.
constexpr std::array<std::string_view, 100> language_codes = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue",
};

// The match is exact and case-sensitive: "en" passes, "EN" and an empty string do not. "auto" is
// not in the table, hence its own test.
bool is_engine_language(std::string_view language) {
    return language == automatic_language ||
           std::find(language_codes.begin(), language_codes.end(), language) != language_codes.end();
}

// The first `count` characters of UTF-8 `text`; a malformed byte counts as one.
std::string_view first_characters(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t taken = 0; taken < count && at < text.size(); ++taken) {
        // A negative length marks a malformed sequence; its size is still the step forward, so the
        // cut falls between sequences and not inside a character.
        auto length = platform::utf8_detail::sequence_at(text.substr(at));
        at += static_cast<std::size_t>(length < 0 ? -length : length);
    }
    return text.substr(0, at);
}

// Counts the bytes that are not continuation bytes (10xxxxxx), which equals the code points only
// in valid UTF-8. "é" is C3 A9: C3 counts, A9 does not, giving 1.
std::size_t character_count(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

// The language is judged before the prompt, and the first failure is the one reported.
std::optional<std::string> refuse_options(const TranscriptionOptions& options) {
    if (!is_engine_language(options.language))
        return std::string(unsupported_language_prefix) +
               std::string(first_characters(options.language, shown_language_length));
    if (!options.prompt) return std::nullopt;
    const std::string& prompt = *options.prompt;
    if (!platform::is_valid_utf8(prompt)) return std::string(prompt_not_utf8_message);
    // NUL is valid UTF-8, so the check above lets it through, yet a program argument ends at its
    // first NUL.
    if (prompt.find('\0') != std::string::npos) return std::string(prompt_has_nul_message);
    // Needs the UTF-8 check to have passed. Exactly 1000 characters are accepted.
    if (character_count(prompt) > longest_prompt) return std::string(prompt_too_long_message);
    return std::nullopt;
}

std::vector<std::string> engine_arguments(const std::string& model, const TranscriptionOptions& options,
                                          const std::string& transcript_base, const std::string& recording,
                                          std::optional<int> threads) {
    std::vector<std::string> arguments = {"-m", model, "-l", options.language};
    if (options.translate) arguments.push_back("-tr");
    // Presence decides, not content: an empty prompt is still passed, as an empty argument.
    if (options.prompt) {
        arguments.push_back("--prompt");
        arguments.push_back(*options.prompt);
    }
    for (auto tail : {"-nt", "-otxt", "-of"}) arguments.push_back(tail);
    // Goes without an extension: the engine adds ".txt", and `transcribe_audio` reads the file
    // under that name.
    arguments.push_back(transcript_base);
    arguments.push_back("-f");
    arguments.push_back(recording);
    if (threads) {
        arguments.push_back("-t");
        arguments.push_back(std::to_string(*threads));
    }
    return arguments;
}

std::optional<int> engine_threads(int physical_cores, int hardware_threads) {
    // A core count of 0 or less becomes 1, and 16 becomes 8.
    const int chosen = std::clamp(physical_cores, 1, most_engine_threads);
    // `hardware_concurrency` may report 0 for unknown; `chosen` is at least 1, so the two then
    // differ and the count is passed explicitly.
    const int whisper_cli_default = std::min(4, hardware_threads);
    // With 4 cores and 8 hardware threads both are 4, so nothing is returned; with 2 cores and 4
    // hardware threads it is 2 against 4, so 2 is.
    if (chosen == whisper_cli_default) return std::nullopt;
    return chosen;
}

bool is_acceptable_recording(std::span<const std::uint8_t> wav) {
    // Must come before the marker checks, which read up to byte 11. Both limits are themselves
    // accepted.
    if (wav.size() < smallest_recording || wav.size() > largest_recording) return false;
    return has_marker(wav, 0, "RIFF") && has_marker(wav, 8, "WAVE");
}

bool is_absolute_windows_path(std::string_view path) {
    if (path.size() >= 3 && is_ascii_letter(path[0]) && path[1] == ':' && is_separator(path[2])) return true;
    if (path.size() < 2 || !is_separator(path[0]) || !is_separator(path[1])) return false;

    auto rest = path.substr(2);
    // "\\.\COM1", "\\?\C:\x": the device namespace and verbatim paths.
    if (rest.size() >= 2 && (rest[0] == '.' || rest[0] == '?') && is_separator(rest[1])) return true;
    // "\\server\share": both parts must be there.
    auto server = component_length(rest);
    // Also guarantees a separator at `rest[server]`, so the `substr` below cannot start past the
    // end.
    if (server == 0 || server == rest.size()) return false;
    // For "\\server\" the remainder is empty, so the length is 0 and the path is refused.
    return component_length(rest.substr(server + 1)) > 0;
}

bool is_absolute_posix_path(std::string_view path) { return !path.empty() && path[0] == '/'; }

}  // namespace quenwix
