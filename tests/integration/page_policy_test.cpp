#include "fixture.h"

using nlohmann::json;

namespace {
const std::string refused_version = "Command plugin:app|version not allowed by ACL";
}

TEST_F(WindowTest, page_of_another_origin_cannot_call_commands) {
    launch_with("navigate.html");
    json outcome = report("other-origin");
    ASSERT_FALSE(outcome.is_null());
    EXPECT_EQ(outcome["origin"], "http://127.0.0.1:1420");
    EXPECT_EQ(outcome["ok"], false) << outcome.dump();
    EXPECT_EQ(outcome["error"], refused_version) << outcome.dump();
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

TEST_F(MicrophoneTest, page_of_another_origin_does_not_get_the_microphone) {
    launch_with("media_away.html");

    json audio = report("audio");
    EXPECT_EQ(audio["origin"], "http://127.0.0.1:1420");
    EXPECT_EQ(audio["ok"], false) << audio.dump();
    EXPECT_EQ(audio["name"], "NotAllowedError") << audio.dump();
}
