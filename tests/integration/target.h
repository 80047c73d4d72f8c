// The test's stand-ins for the rest of the desktop: a window of another
// program to paste into, and the real speech engine with a model that always
// hears one phrase.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "harness.h"

namespace harness {

namespace fs = std::filesystem;

inline fs::path target_binary() { return harness::build_dir() / "tests" / "target_window"; }

// The multi-line text field of tests/tools/target_window.cpp, in a process of its own.
class Target {
public:
    std::expected<void, std::string> start(const std::string& display) {
        if (!fs::exists(target_binary())) return std::unexpected(target_binary().string() + " is not built");
        auto child = harness::Child::spawn({
            .argv = {target_binary().string(), "Target", content_path().string()},
            .env = {"PATH=/usr/bin:/bin", "HOME=" + dir_.path().string(), "DISPLAY=" + display, "GDK_BACKEND=x11",
                    "NO_AT_BRIDGE=1", "LANG=C.UTF-8"},
            .stdout_path = {},
            .stderr_path = dir_.path() / "stderr.txt",
            .pass_fd = -1,
        });
        if (!child) return std::unexpected(child.error());
        child_ = std::move(*child);
        if (!harness::wait_until([&] { return focused(); }))
            return std::unexpected("the target window never got the focus: " +
                                   harness::read_text_file(dir_.path() / "stderr.txt"));
        return {};
    }

    std::string content() const { return harness::read_text_file(content_path()); }
    bool focused() const { return harness::read_text_file(content_path().string() + ".focus") == "focused"; }

    // Waits until the field holds `expected`; the content it holds at the end.
    std::string wait_content(const std::string& expected, std::chrono::milliseconds timeout = 10s) const {
        std::string now;
        harness::wait_until([&] { return (now = content()) == expected; }, timeout);
        return now;
    }

private:
    fs::path content_path() const { return dir_.path() / "content.txt"; }

    harness::TempDir dir_;
    harness::Child child_;
};

// The whisper-cli that scripts/whisper-cli builds and caches.
inline fs::path cached_whisper_cli() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    fs::path base = cache && *cache ? fs::path(cache) : fs::path(home ? home : "/") / ".cache";
    return base / "quenwix" / "whisper-cli-1.9.1" / "whisper-cli";
}

// `path` quoted for a POSIX shell command line.
inline std::string shell_quoted(const fs::path& path) {
    std::string text = "'";
    for (char c : path.string()) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}

// Writes a small model whose transcript is always `phrase`, made by the shared
// test kit beside the source tree; false when that fails.
inline bool make_phrase_model(const fs::path& model, const std::string& phrase) {
    const fs::path maker = fs::path(QUENWIX_SOURCE_DIR) / "tests" / "tools" / "make-test-model.py";
    return std::system(("python3 " + shell_quoted(maker) + " " + shell_quoted(model) + " --phrase " + shell_quoted(phrase) +
                        " >/dev/null")
                           .c_str()) == 0;
}

}  // namespace harness
