// Headless sway for a test, run by tests/wayland/run-sway as an unprivileged
// user with a session bus of that user's own: the application and the programs
// sway starts from a key binding run as that user, and the test (root) watches
// through sway's socket, the Wayland display and the files they write.
#pragma once

#include <unistd.h>

#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../integration/harness.h"

namespace wayland {

namespace fs = std::filesystem;

inline fs::path run_sway() { return fs::path(QUENWIX_SOURCE_DIR) / "tests" / "wayland" / "run-sway"; }

class SwaySession {
public:
    // The session's folder lies in /tmp, which every user may enter, whatever
    // the temporary folder of the test's own environment is.
    SwaySession() : scratch_("/tmp") { fs::permissions(scratch_.path(), fs::perms(0755)); }
    ~SwaySession() { stop(); }

    // Why sway cannot run here: it needs a user of its own, which only root
    // can create and switch to.
    static std::optional<std::string> unavailable() {
        if (::geteuid() != 0) return "headless sway runs as a user of its own, which only root can set up";
        return std::nullopt;
    }

    // Starts sway with a keyboard on its seat and `config` lines added.
    std::expected<void, std::string> start(const std::vector<std::string>& config) {
        std::string command = harness::shell_quoted(run_sway()) + " start " + harness::shell_quoted(dir()) + " --keyboard";
        for (const auto& line : config) command += " --config " + harness::shell_quoted(line);
        auto result = harness::run_command("", command);
        if (result.status != 0) return std::unexpected("run-sway start failed: " + result.output);
        started_ = true;
        std::ifstream env(dir() / "env");
        for (std::string line; std::getline(env, line);)
            if (auto equals = line.find('='); equals != std::string::npos)
                env_[line.substr(0, equals)] = line.substr(equals + 1);
        return {};
    }

    void stop() {
        if (!started_) return;
        started_ = false;
        harness::run_command("", harness::shell_quoted(run_sway()) + " stop " + harness::shell_quoted(dir()));
    }

    // A folder the test user can read and the test writes, for what the user's
    // programs need (the engine, its model).
    fs::path shared_dir() const { return scratch_.path(); }

    // A copy of `file` in the shared folder, which the test user may read and
    // run: the tests' own files (the build, the cache in root's home) may lie
    // in folders only their owner can enter.
    fs::path carry(const fs::path& file) const {
        const fs::path copy = shared_dir() / file.filename();
        fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
        fs::permissions(copy, fs::perms(0755));
        return copy;
    }
    // The user's runtime folder, where its programs write.
    fs::path runtime_dir() const { return dir() / "run"; }
    std::string variable(const std::string& name) const {
        auto found = env_.find(name);
        return found == env_.end() ? std::string() : found->second;
    }

    // Runs `argv` as the test user with the session's environment and `env`.
    std::expected<harness::Child, std::string> spawn_as_user(const std::vector<std::string>& argv,
                                                            const std::vector<std::string>& env,
                                                            const fs::path& stderr_path) const {
        std::vector<std::string> full = {run_sway().string(), "as-user", dir().string(), "env"};
        full.insert(full.end(), env.begin(), env.end());
        full.insert(full.end(), argv.begin(), argv.end());
        return harness::Child::spawn(
            {.argv = full, .env = {harness::path_variable()}, .stdout_path = {}, .stderr_path = stderr_path});
    }

    // A command run as root against the session: swaymsg, wl-paste, the seat keyboard.
    harness::CommandResult run(const std::string& command) const {
        std::string prefix;
        for (const char* name : {"WAYLAND_DISPLAY", "SWAYSOCK", "XDG_RUNTIME_DIR"})
            prefix += std::string(name) + "=" + harness::shell_quoted(variable(name)) + " ";
        return harness::run_command("", "env " + prefix + command);
    }

    std::string seat_keyboard() const { return harness::shell_quoted(dir() / "seat_keyboard"); }

private:
    fs::path dir() const { return scratch_.path() / "sway"; }

    harness::TempDir scratch_;
    std::map<std::string, std::string> env_;
    bool started_ = false;
};

}  // namespace wayland
