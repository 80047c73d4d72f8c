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
#include <vector>

#include "../common/test_support.h"
#include "../unit/fake_app.h"
#include "app/src/speech.h"
#include "platform/dirs.h"
#include "posix_env.h"
#include "shell/app.h"

namespace speech_fixture {

namespace fs = std::filesystem;

using posix_env::ScopedEnv;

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

    static std::string read(const fs::path& path) { return test_support::read_all(path); }

    fs::path root;
    ScopedEnv env;
};

using test::InlineLoop;

// An application handle with the shell's path services in the sandbox and a
// task runtime, and no window.
class WindowlessApp : public test::FakeApp {
public:
    explicit WindowlessApp(const Sandbox& sandbox) {
        data_dir = sandbox.data_dir();
        resources = sandbox.resource_dir();
    }
};

}  // namespace speech_fixture
