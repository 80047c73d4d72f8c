// One whole dictation as a user makes it: another program has the focus, the
// shortcut brings Quenwix forward, the page records from the (fake) microphone
// until Enter, the real engine transcribes, and the text lands in the program
// that had the focus.
#include <unistd.h>

#include "built_page.h"
#include "fixture.h"
#include "target.h"

namespace fs = std::filesystem;

namespace {

class DictationTest : public WindowTest {
protected:
    harness::Session::Options options() override {
        return {.window_manager = true,
                .microphone = false,
                .app_env = {"QUENWIX_WHISPER_CLI=" + harness::cached_whisper_cli().string(),
                            "QUENWIX_WHISPER_MODEL=" + model.string()},
                .app_binary = harness::test_app_binary()};
    }

    // The page as built, plus an observer that reports each state it shows, so
    // that the test acts when a user would.
    void launch_the_built_page(const std::string& phrase) {
        ASSERT_TRUE(fs::exists(dist / "index.html")) << dist << " is not built; make page builds it";
        ASSERT_TRUE(harness::make_phrase_model(model, phrase));
        harness::serve_built_page(session.server());
        auto launched = session.launch();
        ASSERT_TRUE(launched) << launched.error();
        quenwix = window();
        ASSERT_FALSE(quenwix.empty());
        // A press before the page's scripts run would reach no listener.
        ASSERT_TRUE(session.server().wait_report("page-ready", 30s)) << "the page did not get ready; " << states_seen();
    }

    std::string states_seen() { return harness::states_seen(session.server()) + "; " + session.diagnostics(); }

    harness::TempDir scratch;
    const fs::path model = scratch.path() / "phrase.bin";
    const fs::path dist = harness::built_page_dir();
    std::string quenwix;
};

TEST_F(DictationTest, the_shortcut_records_transcribes_and_pastes_into_the_focused_program) {
    if (!fs::exists(harness::cached_whisper_cli()))
        GTEST_SKIP() << "no whisper-cli at " << harness::cached_whisper_cli() << "; scripts/whisper-cli builds it";
    const std::string phrase = "Dictated straight into the editor.";
    launch_the_built_page(phrase);
    if (HasFatalFailure()) return;

    // The user goes to work in another program; Quenwix waits behind it.
    harness::Target target;
    auto started = target.start(session.display());
    ASSERT_TRUE(started) << started.error();

    press_shortcut_from_the_editor(quenwix);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(session.server().wait_report("state:Listening…", 30s)) << "recording did not start; " << states_seen();
    // Speak for a moment, then Enter ends the recording.
    std::this_thread::sleep_for(2s);
    x("xdotool key Return");

    expect_pasted(target, phrase);
    EXPECT_TRUE(harness::wait_until([&] { return target.focused(); }, 10s)) << "the focus did not go back";
}

// The new user's first try: Quenwix has just started and has the focus, so no
// window comes forward; the keyboard alone starts, stops and holds.
TEST_F(DictationTest, with_the_window_already_in_front_a_press_starts_a_second_press_stops_and_a_hold_talks) {
    if (!fs::exists(harness::cached_whisper_cli()))
        GTEST_SKIP() << "no whisper-cli at " << harness::cached_whisper_cli() << "; scripts/whisper-cli builds it";
    const std::string phrase = "Spoken without the mouse.";
    // The editor is open first; Quenwix starts after it and has the focus.
    harness::Target target;
    auto started = target.start(session.display());
    ASSERT_TRUE(started) << started.error();
    launch_the_built_page(phrase);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(harness::wait_until([&] { return x("xdotool getwindowfocus") == quenwix; }, 10s));
    std::this_thread::sleep_for(1s);
    ASSERT_FALSE(session.server().wait_reports("state:Listening…", 1, 0ms)) << "a recording started by itself";

    x("xdotool key --clearmodifiers ctrl+shift+space");
    ASSERT_TRUE(session.server().wait_report("state:Listening…", 30s))
        << "the press did not start a recording; " << session.diagnostics();
    std::this_thread::sleep_for(2s);
    x("xdotool key --clearmodifiers ctrl+shift+space");
    expect_pasted(target, phrase);
    ASSERT_TRUE(harness::wait_until([&] { return target.focused(); }, 10s)) << "the focus did not go back";
    ASSERT_TRUE(session.server().wait_reports("state:Inserted into the app you were in", 1, 10s));

    // Hold to talk, from the editor.
    x("xdotool keydown ctrl+shift+space");
    ASSERT_TRUE(session.server().wait_reports("state:Listening…", 2, 30s))
        << "the held press did not start a recording; " << session.diagnostics();
    std::this_thread::sleep_for(1500ms);
    x("xdotool keyup space");
    x("xdotool keyup ctrl+shift");
    expect_pasted(target, phrase + phrase);
    EXPECT_TRUE(harness::wait_until([&] { return target.focused(); }, 10s)) << "the focus did not go back";
    // One recording per press: two transcriptions, no third.
    EXPECT_FALSE(session.server().wait_reports("state:Listening…", 3, 1s));
}

}  // namespace
