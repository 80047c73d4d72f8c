// The Debian package as a user installs it: unpacked into a fresh root, its
// program started with an empty home and a PATH that holds no speech engine,
// and a whole dictation made through its built-in page, from the shortcut to
// the text in the editor. Only the engine the package carries can have
// written that text.
#include <unistd.h>

#include "fixture.h"
#include "target.h"

namespace fs = std::filesystem;

namespace {

// What `make package` built, if it did.
std::optional<fs::path> built_deb() {
    const fs::path packages = harness::source_dir() / "build" / "release" / "packages";
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(packages, error))
        if (entry.path().extension() == ".deb" && entry.path().filename().string().starts_with("quenwix_"))
            return entry.path();
    return std::nullopt;
}

class InstalledPackageTest : public WindowTest {
protected:
    void SetUp() override {
        deb = built_deb();
        if (!deb) GTEST_SKIP() << "no quenwix_*.deb in build/release/packages; make package builds it";
        auto unpacked = harness::run_command("", "dpkg-deb -x " + harness::shell_quoted(*deb) + " " +
                                                     harness::shell_quoted(root.path()));
        ASSERT_EQ(unpacked.status, 0) << unpacked.output;
        WindowTest::SetUp();
    }

    // The package's own program, by the path users start it from; the
    // tone of the sound server is the microphone (a package has no fake one).
    harness::Session::Options options() override {
        return {.window_manager = true,
                .microphone = true,
                .app_env = {std::string("PATH=") + bare_path},
                .app_binary = root.path() / "usr" / "bin" / "quenwix"};
    }

    std::string x(const std::string& command) {
        auto result = harness::run_command(session.display(), command);
        while (!result.output.empty() && result.output.back() == '\n') result.output.pop_back();
        return result.output;
    }

    static constexpr const char* bare_path = "/usr/bin:/bin";
    std::optional<fs::path> deb;
    harness::TempDir root;
};

TEST_F(InstalledPackageTest, dictates_with_the_engine_it_carries) {
    const fs::path engine = root.path() / "usr" / "lib" / "quenwix" / "speech" / "whisper-cli";
    ASSERT_TRUE(fs::exists(engine)) << "the package carries no engine at /usr/lib/quenwix/speech/whisper-cli";
    for (const char* dir : {"/usr/bin", "/bin"})
        for (const char* name : {"whisper-cli", "main"})
            ASSERT_FALSE(fs::exists(fs::path(dir) / name)) << dir << "/" << name << " would be found before no engine";

    // The model where a download puts it, in the user's data folder.
    const std::string phrase = "Dictated with the packaged engine.";
    const fs::path models = session.app().home() / "data" / "com.quenwix.desktop" / "speech";
    fs::create_directories(models);
    ASSERT_TRUE(harness::make_phrase_model(models / "ggml-base.bin", phrase));

    harness::Target target;
    auto started = target.start(session.display());
    ASSERT_TRUE(started) << started.error();
    auto launched = session.launch();
    ASSERT_TRUE(launched) << launched.error();
    const std::string quenwix = window();
    ASSERT_FALSE(quenwix.empty());
    // The built-in page loads and asks for the speech setup before a press
    // can reach it; it has no observer to say when.
    std::this_thread::sleep_for(10s);

    const std::string editor = x("xdotool search --onlyvisible --name '^Target$' | head -n 1");
    ASSERT_FALSE(editor.empty());
    x("xdotool windowfocus --sync " + editor);
    std::this_thread::sleep_for(1s);
    x("xdotool key --clearmodifiers ctrl+shift+space");
    ASSERT_TRUE(harness::wait_until([&] { return x("xdotool getwindowfocus") == quenwix; }, 10s))
        << "the shortcut did not bring Quenwix forward; " << session.diagnostics();
    // The microphone opens, and the tone plays for a while; the second press ends it.
    std::this_thread::sleep_for(4s);
    x("xdotool key --clearmodifiers ctrl+shift+space");

    const std::string pasted = target.wait_content(phrase, 90s);
    if (pasted != phrase) {
        const fs::path shot = fs::temp_directory_path() / ("quenwix-package-" + std::to_string(getpid()) + ".png");
        x("import -window root '" + shot.string() + "'");
        ADD_FAILURE() << "the editor holds \"" << pasted << "\"; the screen is in " << shot << "; "
                      << session.diagnostics();
    }
}

}  // namespace
