#include "fixture.h"

using nlohmann::json;

namespace {
const std::string refused_version = "Command plugin:app|version not allowed by ACL";
}

// The window shows the application's page and nothing else: whatever the
// page's script tries, the page stays, its address unchanged, and answers on;
// nothing of another origin is even asked for.
TEST_F(WindowTest, the_page_cannot_take_the_window_elsewhere) {
    launch_with("leave.html");
    const json home = report("loaded");
    ASSERT_EQ(home, "http://localhost:1420/");

    for (const char* attempt : {"href", "link", "blank-link", "window-open", "form", "ipc-form", "file"}) {
        SCOPED_TRACE(attempt);
        json outcome = report(attempt);
        if (outcome.is_null()) break;  // the page was replaced: the later ones never ran
        EXPECT_EQ(outcome["href"], home) << outcome.dump();
        EXPECT_EQ(outcome["answers"], true) << outcome.dump();
    }
    EXPECT_EQ(session.server().requests("/other.html"), 0) << "another origin's page was asked for";
    EXPECT_FALSE(session.server().wait_reports("loaded", 2, 0ms)) << "the page was loaded again";
    // The form's call was never run: its text is not on the clipboard.
    auto clipboard = harness::run_command(session.display(), "xclip -selection clipboard -o");
    EXPECT_NE(clipboard.output, "posted by a form");
    EXPECT_TRUE(session.app().process().running()) << session.diagnostics();
}

// A browser that records the links it is given instead of showing them.
class LinkTest : public WindowTest {
protected:
    harness::Session::Options options() override { return {.app_binary = harness::test_app_binary()}; }

};

// A web link the user clicks opens in the browser, also one that asks for a
// new window; a link to anything else does nothing. The page stays either way.
TEST_F(LinkTest, a_clicked_web_link_goes_to_the_browser_and_the_page_stays) {
    launch_with("click_away.html");
    const json home = report("ready");
    ASSERT_EQ(home, "http://localhost:1420/");
    const std::string id = window();
    ASSERT_FALSE(id.empty());
    auto size = harness::window_info(session.display(), id);
    ASSERT_TRUE(size);

    struct Click {
        const char* link;
        double across;  // where in the window's width
        const char* browser_gets;  // nullptr: nothing
    };
    for (const Click& click : {Click{"web", 1.0 / 6, "http://127.0.0.1:1420/other.html?clicked"},
                               Click{"blank", 3.0 / 6, "https://example.com/blank"},
                               Click{"file", 5.0 / 6, nullptr}}) {
        SCOPED_TRACE(click.link);
        x("xdotool mousemove --window " + id + " " + std::to_string(int(size->width * click.across)) + " " +
          std::to_string(size->height / 2) + " click 1");
        json outcome = report(std::string("after-") + click.link);
        EXPECT_EQ(outcome["href"], home) << outcome.dump();
        EXPECT_EQ(outcome["answers"], true) << outcome.dump();
        if (click.browser_gets) {
            EXPECT_NE(session.app().stderr_text().find(std::string("browser: ") + click.browser_gets + "\n"),
                      std::string::npos)
                << session.diagnostics();
        }
    }
    // Only the two web links reached the browser.
    const std::string errors = session.app().stderr_text();
    std::size_t opened = 0;
    for (auto at = errors.find("browser: "); at != std::string::npos; at = errors.find("browser: ", at + 1)) ++opened;
    EXPECT_EQ(opened, 2u) << errors;
    EXPECT_EQ(session.server().requests("/other.html"), 0);
}

TEST_F(WindowTest, frame_of_another_origin_cannot_call_commands) {
    launch_with("iframe.html");
    json outcome = report("iframe");
    ASSERT_FALSE(outcome.is_null());
    RecordProperty("refused_by", outcome["refused"].is_string() ? outcome["refused"].get<std::string>() : "nothing");
    ASSERT_NE(outcome["ok"], true) << "the frame's call went through: " << outcome.dump();
    if (outcome["refused"] == "csp") {
        EXPECT_EQ(outcome["directive"].get<std::string>().substr(0, 9), "frame-src") << outcome.dump();
    } else {
        EXPECT_EQ(outcome["refused"], "origin") << outcome.dump();
        EXPECT_EQ(outcome["error"], refused_version) << outcome.dump();
    }
}

TEST_F(WindowTest, policy_blocks_inline_scripts_eval_and_fetch_to_other_origins) {
    // Something does answer on the other origin, so a refusal is the policy's.
    harness::PageServer other;
    auto started = other.start("127.0.0.1", 1421, 0ms);
    ASSERT_TRUE(started) << started.error();
    launch_with("csp.html");

    json scripts = report("scripts");
    EXPECT_EQ(scripts["inline"], false) << "an inline script ran";
    EXPECT_EQ(scripts["eval"], false) << "eval ran";

    json fetched = report("fetch");
    EXPECT_EQ(fetched["ok"], false) << fetched.dump();
    EXPECT_EQ(other.total_requests(), 0) << "the fetch reached the other origin";
}

// A PulseAudio tone source stands in for a microphone, so the real capture
// path and the application's permission decision are both exercised.
class MicrophoneTest : public WindowTest {
protected:
    harness::Session::Options options() override { return {.window_manager = true, .microphone = true, .app_env = {}}; }
};

TEST_F(MicrophoneTest, own_page_gets_the_microphone_without_a_prompt_but_not_the_camera) {
    launch_with("media.html");

    json audio = report("audio");
    EXPECT_EQ(audio["origin"], "http://localhost:1420");
    EXPECT_EQ(audio["ok"], true) << audio.dump() << "\n" << session.diagnostics();
    EXPECT_EQ(audio["kinds"], json::array({"audio"})) << audio.dump();
    EXPECT_EQ(audio["live"], true) << audio.dump();

    json video = report("video");
    EXPECT_EQ(video["ok"], false) << video.dump();
    // Without a camera the request fails before anyone is asked.
    if (video.is_object() && video.value("cameras", 0) > 0) {
        EXPECT_EQ(video["name"], "NotAllowedError") << video.dump();
    }
}

// The other origin's page never comes into the window, so it never gets as
// far as asking for the microphone.
TEST_F(MicrophoneTest, page_of_another_origin_does_not_get_the_microphone) {
    launch_with("media_away.html");

    json stayed = report("stayed");
    EXPECT_EQ(stayed["origin"], "http://localhost:1420") << stayed.dump();
    EXPECT_EQ(session.server().requests("/media.html"), 0) << "the other origin's page was loaded";
    EXPECT_FALSE(session.server().wait_report("audio", 0ms)) << "a page asked for the microphone";
}
