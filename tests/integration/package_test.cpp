// The Debian package as a user installs it: unpacked into a fresh root, its
// program started with an empty home and a PATH that holds no speech engine,
// and a whole dictation made through its built-in page, from the shortcut to
// the text in the editor. Only the engine the package carries can have
// written that text.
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
    // The built-in page has no observer to say when it listens for the
    // shortcut: the sound server says when it records. A press that came
    // before the page listened is made again, as a user would.
    std::this_thread::sleep_for(5s);
    press_shortcut_from_the_editor(quenwix);
    if (HasFatalFailure()) return;
    if (!harness::wait_until([&] { return session.sound().recording(); }, 30s)) {
        x("xdotool key --clearmodifiers ctrl+shift+space");
        ASSERT_TRUE(harness::wait_until([&] { return session.sound().recording(); }, 30s))
            << "the microphone never opened; " << session.diagnostics();
    }
    // The tone plays for a while; the second press ends the recording.
    std::this_thread::sleep_for(3s);
    x("xdotool key --clearmodifiers ctrl+shift+space");
    expect_pasted(target, phrase);
}

}  // namespace
