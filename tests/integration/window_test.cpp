#include "fixture.h"

using harness::window_info;

namespace {

struct Size {
    int width;
    int height;
};

std::ostream& operator<<(std::ostream& out, Size s) { return out << s.width << "x" << s.height; }

}  // namespace

TEST_F(WindowTest, opens_at_860_by_640_titled_quenwix) {
    launch_with("blank.html");
    std::string id = window();
    ASSERT_FALSE(id.empty());

    auto info = window_info(session.display(), id);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->viewable);
    EXPECT_EQ(info->width, 860);
    EXPECT_EQ(info->height, 640);
    EXPECT_EQ(harness::window_name(session.display(), id), "Quenwix");
}

TEST_F(WindowTest, cannot_be_made_smaller_than_520_by_480) {
    launch_with("blank.html");
    std::string id = window();
    ASSERT_FALSE(id.empty());

    // Each request changes the size, so that waiting for the change shows the
    // window manager has dealt with it.
    const struct {
        Size asked;
        Size expected;
    } cases[] = {
        {{300, 300}, {520, 480}},
        {{100, 700}, {520, 700}},
        {{900, 200}, {900, 480}},
        {{600, 500}, {600, 500}},
    };
    Size current{860, 640};
    for (auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "asked for " << c.asked);
        harness::run_command(session.display(), "xdotool windowsize " + id + " " + std::to_string(c.asked.width) +
                                                    " " + std::to_string(c.asked.height));
        harness::WindowInfo info;
        bool changed = harness::wait_until([&] {
            auto now = window_info(session.display(), id);
            if (now) info = *now;
            return now && (now->width != current.width || now->height != current.height);
        }, 10s);
        EXPECT_TRUE(changed) << "the size stayed " << current;
        EXPECT_EQ(info.width, c.expected.width);
        EXPECT_EQ(info.height, c.expected.height);
        current = {info.width, info.height};
    }
}

// The page of a development build comes from the development server, and its
// developer may open the inspector; a build that carries its page has none
// (embedded_page_test.cpp).
TEST_F(WindowTest, a_development_page_can_open_the_inspector) {
    launch_with("inspector.html");
    auto outcome = report("inspector", 60s);
    EXPECT_EQ(outcome["asked"]["ok"], true) << outcome.dump();
    EXPECT_LT(outcome["after"], outcome["before"]) << "the inspector did not open: " << outcome.dump();
}

// No X server and no Wayland: the shell cannot start.
TEST(StartupTest, without_a_display_writes_one_line_and_exits_101) {
    ASSERT_TRUE(std::filesystem::exists(harness::app_binary())) << harness::app_binary() << " is not built";
    harness::App app;
    auto started = app.start({.display = "", .extra_env = {}});
    ASSERT_TRUE(started) << started.error();

    auto status = app.process().wait(harness::default_timeout);
    ASSERT_TRUE(status) << "still running without a display";
    EXPECT_EQ(*status, 101);

    std::string text = app.stderr_text();
    EXPECT_TRUE(text.starts_with("Failed to start Quenwix: ")) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_TRUE(text.ends_with("\n")) << text;
}
