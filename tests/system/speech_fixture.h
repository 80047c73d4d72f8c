// What the speech setup and download tests share: a private directory tree
// standing in for the user's folders, the environment pointed at it, and an
// application handle without a window.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/src/speech.h"
#include "platform/dirs.h"
#include "shell/app.h"

namespace speech_fixture {

namespace fs = std::filesystem;

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }
    void set(const std::string& name, const std::string& value) {
        save(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        save(name);
        ::unsetenv(name.c_str());
    }

private:
    void save(const std::string& name) {
        const char* value = ::getenv(name.c_str());
        saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A fresh directory tree with HOME, XDG_DATA_HOME and PATH pointing into it
// and the engine and model variables unset.
class Sandbox {
public:
    Sandbox() {
        std::string pattern = (fs::temp_directory_path() / "quenwix-speech-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a test directory");
        root = pattern;
        fs::create_directories(root / "home");
        fs::create_directories(root / "path");
        env.set("HOME", (root / "home").string());
        env.set("XDG_DATA_HOME", (root / "data").string());
        env.set("PATH", (root / "path").string());
        env.unset("QUENWIX_WHISPER_CLI");
        env.unset("QUENWIX_WHISPER_MODEL");
    }
    ~Sandbox() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // The application data directory as the application resolves it.
    fs::path data_dir() const { return *platform::user_data_dir() / "com.quenwix.desktop"; }
    fs::path model_dir() const { return data_dir() / "speech"; }
    fs::path resource_dir() const { return root / "resources"; }
    fs::path executable() const { return root / "bin" / "quenwix"; }

    quenwix::SpeechPlaces places() const {
        return {
            .app_data_dir = [this]() -> quenwix::PathOrError { return data_dir(); },
            .resource_dir = [this]() -> quenwix::PathOrError { return resource_dir(); },
            .executable_path = [this]() -> quenwix::PathOrError { return executable(); },
        };
    }

    // Writes `content` to `path`, making its directories.
    static void write(const fs::path& path, const std::string& content = "x") {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }

    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path root;
    ScopedEnv env;
};

class InlineLoop : public shell::EventLoop {
public:
    void post(std::function<void()> work) override { work(); }
    bool on_loop_thread() const override { return true; }
};

// An application handle with the shell's path services and a task runtime,
// and no window.
class WindowlessApp : public shell::AppHandle {
public:
    explicit WindowlessApp(const Sandbox& sandbox) : sandbox_(sandbox) {}
    const shell::Config& config() const override { return config_; }
    std::shared_ptr<shell::Window> window(std::string_view) override { return nullptr; }
    shell::TaskRuntime& runtime() override { return runtime_; }
    shell::EventLoop& loop() override { return loop_; }
    std::expected<fs::path, std::string> app_data_dir() const override { return sandbox_.data_dir(); }
    std::expected<fs::path, std::string> resource_dir() const override { return sandbox_.resource_dir(); }

protected:
    std::vector<std::unique_ptr<shell::Plugin>>& plugins() override { return plugins_; }

private:
    const Sandbox& sandbox_;
    shell::Config config_;
    std::vector<std::unique_ptr<shell::Plugin>> plugins_;
    shell::TaskRuntime runtime_{2};
    InlineLoop loop_;
};

}  // namespace speech_fixture
