// What the tests on every system share: environment variables set for one
// test, the recordings and transcripts they hand the engine runner, the
// stand-in engine's escapes and the test server's download body.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

namespace fs = std::filesystem;

// Sets environment variables for one test and puts the old values back.
// `Env` reads and writes one variable of the system's environment in its own
// string type: `static std::optional<String> get(const String&)` and
// `static void put(const String& name, const String* value)`, null removing it.
template <class Env>
class BasicScopedEnv {
public:
    using String = typename Env::String;

    BasicScopedEnv() = default;
    BasicScopedEnv(const BasicScopedEnv&) = delete;
    BasicScopedEnv& operator=(const BasicScopedEnv&) = delete;
    ~BasicScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
            Env::put(it->first, it->second ? &*it->second : nullptr);
    }
    void set(const String& name, const String& value) {
        save(name);
        Env::put(name, &value);
    }
    void unset(const String& name) {
        save(name);
        Env::put(name, nullptr);
    }

private:
    void save(const String& name) { saved_.emplace_back(name, Env::get(name)); }
    std::vector<std::pair<String, std::optional<String>>> saved_;
};

inline std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Bytes that pass the runner's check of a recording: "RIFF" and "WAVE" where
// a WAV file has them, no sound in between.
inline std::vector<std::uint8_t> recording(std::size_t size = 1000) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    std::copy_n("RIFF", 4, bytes.begin());
    std::copy_n("WAVE", 4, bytes.begin() + 8);
    return bytes;
}

using Outcome = std::expected<std::string, std::string>;

// A result as a test reads it; `.error()` of a success would be undefined.
inline std::string describe(const Outcome& outcome) {
    return outcome ? "transcript \"" + *outcome + "\"" : "error \"" + outcome.error() + "\"";
}

// The stand-in engine's "transcript" instruction takes its text in hex, so
// that any bytes at all (line breaks, invalid UTF-8) can be asked for.
inline std::string hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes) text += {digits[byte >> 4], digits[byte & 15]};
    return text;
}

// An argument as the stand-in engine records it ("arg TEXT"), its escapes of
// backslash, line feed and carriage return undone.
inline std::string unescaped(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char next = text[++i];
        out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
    }
    return out;
}

// The byte at `offset` of every body the test servers generate. The period is
// prime, so a body shifted by any number of bytes that is not a multiple of it
// shows.
inline char body_byte(std::uint64_t offset) { return static_cast<char>(offset % 251); }

// Whether the file holds exactly the server's body of `size` bytes.
inline bool holds_body(const fs::path& path, std::uint64_t size) {
    if (fs::file_size(path) != size) return false;
    constexpr std::size_t block = 1 << 20;
    std::vector<char> expected(block + 251), actual(block);
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = body_byte(i);
    std::ifstream in(path, std::ios::binary);
    for (std::uint64_t offset = 0; offset < size; offset += block) {
        auto count = static_cast<std::size_t>(std::min<std::uint64_t>(block, size - offset));
        if (!in.read(actual.data(), static_cast<std::streamsize>(count))) return false;
        if (std::memcmp(actual.data(), expected.data() + offset % 251, count) != 0) return false;
    }
    return true;
}

}  // namespace test_support
