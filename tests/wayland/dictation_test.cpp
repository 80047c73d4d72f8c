// One whole dictation on a Wayland desktop, as a sway user makes it: the
// shortcut bound in sway's configuration runs the shortcut program, which
// brings Quenwix forward with the focus; the page records from the (fake)
// microphone until Enter; the real engine transcribes; the text lands in the
// program that had the focus through the compositor's virtual keyboard, and
// the clipboard holds again what the user had copied.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "../integration/built_page.h"
#include "../integration/target.h"
#include "sway_session.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The focused window in sway's tree: its title and application id.
struct Focused {
    std::string name;
    std::string app_id;
};

std::optional<Focused> focused_window(const wayland::SwaySession& sway) {
    auto tree = nlohmann::json::parse(sway.run("swaymsg -r -t get_tree").output, nullptr, false);
    if (tree.is_discarded()) return std::nullopt;
    std::optional<Focused> found;
    auto walk = [&](auto& self, const nlohmann::json& node) -> void {
        if (node.value("focused", false) && node.value("type", "") == "con")
            found = Focused{node.value("name", ""), node["app_id"].is_string() ? node["app_id"].get<std::string>() : ""};
        for (const char* children : {"nodes", "floating_nodes"})
            if (node.contains(children))
                for (const auto& child : node[children]) self(self, child);
    };
    walk(walk, tree);
    return found;
}

class WaylandDictationTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = wayland::SwaySession::unavailable()) GTEST_SKIP() << *reason;
        for (const fs::path& needed : {harness::test_app_binary(), harness::target_binary(), shortcut_program()})
            ASSERT_TRUE(fs::exists(needed)) << needed << " is not built";
        ASSERT_TRUE(fs::exists(harness::built_page_dir() / "index.html")) << "the page is not built; make page builds it";
        if (!fs::exists(harness::cached_whisper_cli()))
            GTEST_SKIP() << "no whisper-cli at " << harness::cached_whisper_cli() << "; scripts/whisper-cli builds it";
        harness::isolate_network();
        auto served = server.start("127.0.0.1", harness::dev_port);
        ASSERT_TRUE(served) << served.error();
        // What the test user runs, where that user may run it.
        test_app = sway.carry(harness::test_app_binary());
        editor = sway.carry(harness::target_binary());
        // sway runs the shortcut program on the press and on the release, as
        // Settings tells a sway user to bind it.
        const std::string program = sway.carry(shortcut_program()).string();
        auto started = sway.start({"bindsym ctrl+shift+space exec " + program,
                                   "bindsym --release ctrl+shift+space exec " + program + " --release"});
        ASSERT_TRUE(started) << started.error();
    }

    void TearDown() override {
        app.stop();
        target.stop();
        sway.stop();
        server.stop();
    }

    static fs::path shortcut_program() { return harness::build_dir() / "quenwix-shortcut"; }

    // The engine and its model where the test user can read them.
    void prepare_engine(const std::string& phrase) {
        engine = sway.carry(harness::cached_whisper_cli());
        ASSERT_TRUE(harness::make_phrase_model(model, phrase));
        fs::permissions(model, fs::perms(0644));
    }

    void launch_quenwix() {
        harness::serve_built_page(server);
        auto started = sway.spawn_as_user({test_app.string()},
                                          {"-u", "GDK_BACKEND", "QUENWIX_WHISPER_CLI=" + engine.string(),
                                           "QUENWIX_WHISPER_MODEL=" + model.string()},
                                          sway.shared_dir() / "quenwix.stderr");
        ASSERT_TRUE(started) << started.error();
        app = std::move(*started);
        ASSERT_TRUE(server.wait_report("page-ready", 60s)) << "the page did not get ready; " << diagnostics();
    }

    // The editor the user works in: a GTK window of its own on sway.
    void open_editor() {
        auto started = sway.spawn_as_user({editor.string(), "Target", editor_file().string()}, {},
                                          sway.shared_dir() / "target.stderr");
        ASSERT_TRUE(started) << started.error();
        target = std::move(*started);
        ASSERT_TRUE(harness::wait_until([&] { return editor_focused(); }, 30s))
            << "the editor never got the focus; " << diagnostics();
    }

    fs::path editor_file() const { return sway.runtime_dir() / "editor"; }
    bool editor_focused() const {
        return harness::read_text_file(editor_file().string() + ".focus") == "focused";
    }

    bool quenwix_focused() {
        auto focused = focused_window(sway);
        return focused && focused->app_id == "com.quenwix.desktop";
    }

    void press(const std::string& keys) {
        auto pressed = sway.run(sway.seat_keyboard() + " press " + keys);
        ASSERT_EQ(pressed.status, 0) << pressed.output;
    }

    std::string clipboard() {
        auto pasted = sway.run("wl-paste -n");
        return pasted.status == 0 ? pasted.output : "(nothing: " + pasted.output + ")";
    }

    std::string diagnostics() {
        auto focused = focused_window(sway);
        return harness::states_seen(server) + "; sway's focus: " +
               (focused ? focused->name + " (" + focused->app_id + ")" : std::string("none")) +
               "; Quenwix's standard error:\n" + harness::read_text_file(sway.shared_dir() / "quenwix.stderr");
    }

    wayland::SwaySession sway;
    harness::PageServer server;
    harness::Child app;
    harness::Child target;
    fs::path test_app;
    fs::path editor;
    fs::path engine;
    const fs::path model = sway.shared_dir() / "phrase.bin";
};

TEST_F(WaylandDictationTest, the_shortcut_program_brings_quenwix_forward_and_the_text_lands_in_the_editor) {
    const std::string phrase = "Dictated on Wayland.";
    prepare_engine(phrase);
    if (HasFatalFailure()) return;
    launch_quenwix();
    if (HasFatalFailure()) return;
    open_editor();
    if (HasFatalFailure()) return;

    // What the user had copied, served by another program as long as the test runs.
    const std::string copied = "copied before dictating";
    auto copier = harness::Child::spawn({.argv = {"sh", "-c", "printf %s " + harness::shell_quoted(copied) +
                                                               " | wl-copy --foreground"},
                                         .env = {harness::path_variable(), "WAYLAND_DISPLAY=" + sway.variable("WAYLAND_DISPLAY"),
                                                 "XDG_RUNTIME_DIR=" + sway.shared_dir().string()},
                                         .stdout_path = {},
                                         .stderr_path = {}});
    ASSERT_TRUE(copier) << copier.error();
    ASSERT_TRUE(harness::wait_until([&] { return clipboard() == copied; }, 10s)) << clipboard();
    // As a user would: the clipboard is the editor's by the time the shortcut is pressed.
    std::this_thread::sleep_for(500ms);

    press("Control_L Shift_L space");
    ASSERT_TRUE(harness::wait_until([&] { return quenwix_focused(); }, 20s))
        << "the shortcut did not bring Quenwix forward; " << diagnostics();
    ASSERT_TRUE(server.wait_report("state:Listening…", 30s)) << "recording did not start; " << diagnostics();
    // Speak for a moment, then Enter ends the recording.
    std::this_thread::sleep_for(2s);
    press("Return");

    std::string pasted;
    harness::wait_until([&] { return (pasted = harness::read_text_file(editor_file())) == phrase; }, 90s);
    EXPECT_EQ(pasted, phrase) << diagnostics();
    EXPECT_TRUE(harness::wait_until([&] { return editor_focused(); }, 10s)) << "the focus did not go back";
    EXPECT_TRUE(harness::wait_until([&] { return clipboard() == copied; }, 10s))
        << "the clipboard holds " << clipboard() << "; " << diagnostics();
    copier->stop();
}

}  // namespace
