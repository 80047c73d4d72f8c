// A build that carries its page: the window loads it from the shell's own
// scheme, with the content security policy as a response header, and calls
// from that origin pass. The page reports through the clipboard, since the
// policy lets it reach nothing but the shell.
#include "fixture.h"

using nlohmann::json;

namespace {

class EmbeddedPageTest : public WindowTest {
protected:
    // The sound server's tone source is the microphone. The variable that
    // once turned on the web view's fake one is set, to show that the program
    // does not read it.
    harness::Session::Options options() override {
        return {.window_manager = true,
                .microphone = true,
                .app_env = {"QUENWIX_MOCK_CAPTURE_DEVICES=1"},
                .app_binary = harness::build_dir() / "quenwix_embedded"};
    }

    // The page's report, once it has put it on the clipboard.
    json clipboard_report() {
        json outcome;
        harness::wait_until(
            [&] {
                auto read = harness::run_command(session.display(),
                                                 "xclip -selection clipboard -o -t UTF8_STRING 2>/dev/null");
                if (read.status != 0) return false;
                outcome = json::parse(read.output, nullptr, false);
                return !outcome.is_discarded() && outcome.is_object();
            },
            60s, 200ms);  // the page watches for an inspector for 10 s
        return outcome;
    }
};

TEST_F(EmbeddedPageTest, serves_the_built_in_page_under_its_policy_and_takes_its_calls) {
    auto launched = session.launch();
    ASSERT_TRUE(launched) << launched.error();

    json outcome = clipboard_report();
    ASSERT_TRUE(outcome.is_object()) << "the page reported nothing; " << session.diagnostics();
    EXPECT_EQ(outcome["origin"], "app://localhost") << outcome.dump();
    EXPECT_EQ(outcome["inline"], false) << "an inline script ran despite the policy header";
    EXPECT_EQ(outcome["style"], "rgb(1, 2, 3)") << "the style sheet did not apply: " << outcome.dump();
    EXPECT_EQ(outcome["own_image"], "1x1") << outcome.dump();
    EXPECT_EQ(outcome["missing_image"], "error") << outcome.dump();
    EXPECT_EQ(outcome["setup"], true) << outcome.dump();
    // The real microphone, granted to the app's own page; never the fake one.
    EXPECT_EQ(outcome["microphone"], 1) << outcome.dump();
    EXPECT_FALSE(outcome["microphone_label"].get<std::string>().starts_with("Mock")) << outcome.dump();
    EXPECT_EQ(session.server().total_requests(), 0) << "the built-in page went to the development server";

    // The page asked for the inspector, which a development page gets
    // (window_test.cpp); this one kept its whole height for 10 s.
    ASSERT_TRUE(outcome["devtools"].is_object()) << outcome.dump();
    EXPECT_EQ(outcome["devtools"]["after"], outcome["devtools"]["before"]) << "the inspector opened";
}

}  // namespace
