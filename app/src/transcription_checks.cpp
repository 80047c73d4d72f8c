// The runner's checks of its inputs. They need nothing of the system, so they
// build and are tested on every platform.
#include "transcription.h"

#include <algorithm>

namespace quenwix {

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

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

}  // namespace

bool is_acceptable_recording(std::span<const std::uint8_t> wav) {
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
    if (server == 0 || server == rest.size()) return false;
    return component_length(rest.substr(server + 1)) > 0;
}

bool is_absolute_posix_path(std::string_view path) { return !path.empty() && path[0] == '/'; }

}  // namespace quenwix
