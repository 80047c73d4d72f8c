// Ctrl+Shift+Space on a real X server: it brings the hidden or minimised window
// back with the keyboard focus, a held key presses once, and an instance that
// cannot have the combination says so and runs on.
#include <cstdlib>
#include <sstream>

#include "fixture.h"

using harness::run_command;
using harness::wait_until;

namespace {

// Counts what the page can see of a press (its window becoming visible and
// focused, or hidden and blurred), reports each count, and inserts text when
// the user types "i" into it.
constexpr const char* page_html = R"(<!doctype html>
<html>
  <head><meta charset="utf-8"></head>
  <body>
    <p>Dictation shortcut</p>
    <script src="/report.js"></script>
    <script src="/shortcut.js"></script>
  </body>
</html>
)";

constexpr const char* page_js = R"(
(function () {
  const counts = { visible: 0, hidden: 0, focus: 0, blur: 0 };
  const note = (kind) => { counts[kind] += 1; report(kind, counts[kind]); };
  document.addEventListener("visibilitychange", () => note(document.visibilityState));
  window.addEventListener("focus", () => note("focus"));
  window.addEventListener("blur", () => note("blur"));
  document.addEventListener("keydown", (event) => {
    if (event.key !== "i") return;
    invokeSettled("insert_text_into_app", { text: "dictated words" }).then((outcome) => report("inserted", outcome));
  });
  invokeSettled("plugin:app|version").then((outcome) => report("version", outcome));
})();
)";

constexpr const char* refused_line =
    "Could not register global shortcut: Control+Shift+Space is already in use by another application";

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// The lines of `text` that begin with `prefix`.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(prefix)) found.push_back(line);
    return found;
}

std::vector<std::string> tool_env(const std::string& display) {
    const char* path = std::getenv("PATH");
    return {std::string("PATH=") + (path ? path : "/usr/bin:/bin"), "DISPLAY=" + display, "GDK_BACKEND=x11",
            "NO_AT_BRIDGE=1", "HOME=/tmp"};
}

class ShortcutTest : public WindowTest {
protected:
    void launch_counting_page() {
        session.server().put("/", page_html);
        session.server().put("/shortcut.js", page_js);
        auto launched = session.launch();
        ASSERT_TRUE(launched) << launched.error();
        id = window();
        ASSERT_FALSE(id.empty());
        ASSERT_TRUE(report("version")["ok"] == true) << session.diagnostics();
    }

    std::string x(const std::string& command) { return trimmed(run_command(session.display(), command).output); }

    void press() { x("xdotool key ctrl+shift+space"); }
    std::string focused() { return x("xdotool getwindowfocus"); }
    bool viewable(const std::string& window) {
        auto info = harness::window_info(session.display(), window);
        return info && info->viewable;
    }
    bool shown_and_focused() { return viewable(id) && focused() == id; }

    // Hides the window behind the application's back, as another program could.
    void unmap(const std::string& window) {
        x("xdotool windowunmap --sync " + window);
        ASSERT_TRUE(wait_until([&] { return !viewable(window); }, 10s)) << "the window stays on screen";
    }

    // How many `kind` events the page has reported so far.
    size_t count_of(const std::string& kind) {
        size_t n = 0;
        while (session.server().wait_reports(kind, n + 1, 0ms)) ++n;
        return n;
    }

    // The page's count of `kind` events is exactly `count`, now and for a moment after.
    void expect_count(const std::string& kind, size_t count) {
        if (count > 0) {
            EXPECT_TRUE(session.server().wait_reports(kind, count, 10s)) << "fewer than " << count << " " << kind;
        }
        EXPECT_FALSE(session.server().wait_reports(kind, count + 1, 500ms)) << "more than " << count << " " << kind;
    }

    harness::Child start_tool(const std::string& name, std::vector<std::string> args,
                              const std::filesystem::path& out, const std::filesystem::path& err) {
        harness::Child::Options options;
        options.argv = {(harness::build_dir() / "tests" / name).string()};
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        options.env = tool_env(session.display());
        options.stdout_path = out;
        options.stderr_path = err;
        auto child = harness::Child::spawn(options);
        EXPECT_TRUE(child) << child.error();
        return child ? std::move(*child) : harness::Child();
    }

    // The dictation loop: the user types into the window, an insertion hides it,
    // another window takes the focus, and the shortcut brings the window back. The
    // user's earlier typing gives the toolkit an older input time than the other
    // window's focus change: a focus request carrying that time would be ignored.
    void brings_the_window_back_after_an_insertion(bool window_manager) {
        auto& server = session.server();
        harness::Child target = start_tool("target_window", {"Target", (files.path() / "target.txt").string()}, {},
                                             files.path() / "target-stderr.txt");
        std::string target_id;
        ASSERT_TRUE(wait_until([&] {
            target_id = x("xdotool search --onlyvisible --name '^Target$' | head -n 1");
            return !target_id.empty();
        })) << "the target window did not open";

        x("xdotool windowfocus --sync " + id);
        x("xdotool key i");
        auto inserted = server.wait_report("inserted");
        ASSERT_TRUE(inserted) << "the page got no reply to its insertion; " << session.diagnostics();
        EXPECT_EQ(nlohmann::json::parse(*inserted)["ok"], true) << *inserted;
        ASSERT_TRUE(wait_until([&] { return !viewable(id); }, 10s)) << "the insertion did not hide the window";
        x("xdotool windowfocus --sync " + target_id);
        ASSERT_EQ(focused(), target_id);

        press();
        EXPECT_TRUE(wait_until([&] { return shown_and_focused(); }, 10s))
            << "viewable " << viewable(id) << ", focus on " << focused() << " rather than " << id << "; "
            << session.diagnostics();
        if (window_manager) {
            EXPECT_EQ(x("xdotool getactivewindow"), id);
        }
        // The page learns of the press only by being shown.
        EXPECT_TRUE(server.wait_reports("visible", 1, 10s));
        EXPECT_TRUE(session.app().process().running());
    }

    std::string id;
    harness::TempDir files;
};

// The same fixture on a bare X server: no window manager hands out the focus.
template <class Fixture>
class WithoutWindowManager : public Fixture {
protected:
    harness::Session::Options options() override {
        harness::Session::Options o;
        o.window_manager = false;
        return o;
    }
};

using ShortcutWithoutWindowManagerTest = WithoutWindowManager<ShortcutTest>;

}  // namespace

TEST_F(ShortcutTest, brings_the_window_back_after_an_insertion_with_the_keyboard_focus) {
    launch_counting_page();
    if (HasFatalFailure()) return;
    brings_the_window_back_after_an_insertion(true);
}

TEST_F(ShortcutWithoutWindowManagerTest, brings_the_window_back_after_an_insertion_with_the_keyboard_focus) {
    launch_counting_page();
    if (HasFatalFailure()) return;
    brings_the_window_back_after_an_insertion(false);
}

TEST_F(ShortcutTest, restores_a_minimised_window_and_focuses_it) {
    launch_counting_page();
    if (HasFatalFailure()) return;
    x("xdotool windowminimize --sync " + id);
    ASSERT_TRUE(wait_until([&] { return !viewable(id); }, 10s)) << "the window did not minimise";
    ASSERT_NE(x("xprop -id " + id + " _NET_WM_STATE").find("_NET_WM_STATE_HIDDEN"), std::string::npos);

    press();
    EXPECT_TRUE(wait_until([&] { return shown_and_focused(); }, 10s))
        << "viewable " << viewable(id) << ", focus on " << focused() << "; " << session.diagnostics();
    EXPECT_EQ(x("xprop -id " + id + " _NET_WM_STATE").find("_NET_WM_STATE_HIDDEN"), std::string::npos);
    EXPECT_EQ(x("xdotool getactivewindow"), id);
}

// The X server tells the focused window that a grabbed key took the focus
// away until its release: the page must not see that as a blur and a focus.
TEST_F(ShortcutTest, leaves_a_window_already_in_front_as_it_is) {
    launch_counting_page();
    if (HasFatalFailure()) return;
    x("xdotool windowactivate --sync " + id);
    ASSERT_TRUE(wait_until([&] { return shown_and_focused(); }, 10s));
    // Let the page's events of the start settle, then count from there.
    std::this_thread::sleep_for(1s);
    const size_t focus = count_of("focus"), blur = count_of("blur"), hidden = count_of("hidden");
    const std::string geometry = x("xdotool getwindowgeometry " + id);

    press();
    press();
    expect_count("focus", focus);
    expect_count("blur", blur);
    expect_count("hidden", hidden);
    EXPECT_TRUE(shown_and_focused());
    EXPECT_EQ(x("xdotool getwindowgeometry " + id), geometry);
}

// ...but when the focus really goes to another window while the keys are down,
// the page hears of it.
TEST_F(ShortcutTest, focus_taken_while_the_keys_are_down_reaches_the_page) {
    harness::Child other = start_tool("target_window", {"Other", (files.path() / "other.txt").string()}, {}, {});
    launch_counting_page();
    if (HasFatalFailure()) return;
    std::string other_id;
    ASSERT_TRUE(wait_until([&] {
        other_id = x("xdotool search --onlyvisible --name '^Other$' | head -n 1");
        return !other_id.empty();
    }));
    x("xdotool windowactivate --sync " + id);
    ASSERT_TRUE(wait_until([&] { return shown_and_focused(); }, 10s));
    std::this_thread::sleep_for(1s);
    const size_t blur_before = count_of("blur");
    x("xdotool keydown ctrl+shift+space");
    std::this_thread::sleep_for(300ms);
    x("xdotool windowfocus --sync " + other_id);
    x("xdotool keyup space");
    x("xdotool keyup ctrl+shift");
    EXPECT_EQ(focused(), other_id);
    EXPECT_TRUE(session.server().wait_reports("blur", blur_before + 1, 10s))
        << "the page still thinks it has the focus";
}

// Held keys repeat their press in the X server. The first press shows the
// window; if a repeat counted as a press, the window hidden during the hold
// would come back. The release does nothing either.
TEST_F(ShortcutWithoutWindowManagerTest, holding_the_keys_presses_once) {
    launch_counting_page();
    if (HasFatalFailure()) return;
    unmap(id);
    if (HasFatalFailure()) return;

    x("xdotool keydown ctrl+shift+space");
    EXPECT_TRUE(wait_until([&] { return viewable(id); }, 10s)) << "the first press did not show the window";
    unmap(id);
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(viewable(id)) << "a repeated press showed the window again";
    x("xdotool keyup space");
    x("xdotool keyup ctrl+shift");
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(viewable(id)) << "lifting the keys showed the window";

    // After the release the next press counts again.
    press();
    EXPECT_TRUE(wait_until([&] { return shown_and_focused(); }, 10s)) << session.diagnostics();
}

TEST_F(ShortcutTest, a_second_instance_runs_without_the_shortcut) {
    launch_counting_page();
    if (HasFatalFailure()) return;

    harness::App second;
    auto started = second.start({.display = session.display(), .extra_env = {}});
    ASSERT_TRUE(started) << started.error();
    auto second_id = second.wait_window();
    ASSERT_TRUE(second_id) << "the second instance opened no window: " << second.stderr_text();
    ASSERT_NE(*second_id, id);

    // Both answer the page's calls: two replies to the same page's call.
    auto versions = session.server().wait_reports("version", 2, harness::default_timeout);
    ASSERT_TRUE(versions) << "the second instance answered no call: " << second.stderr_text();
    EXPECT_EQ(nlohmann::json::parse(versions->at(1))["ok"], true) << versions->at(1);

    const std::string prefix = "Could not register global shortcut: ";
    EXPECT_TRUE(wait_until([&] { return !lines_starting(second.stderr_text(), prefix).empty(); }, 10s));
    EXPECT_EQ(lines_starting(second.stderr_text(), prefix), std::vector<std::string>{refused_line});
    EXPECT_TRUE(lines_starting(session.app().stderr_text(), prefix).empty()) << session.diagnostics();

    // The keys still belong to the first instance.
    unmap(id);
    unmap(*second_id);
    if (HasFatalFailure()) return;
    press();
    EXPECT_TRUE(wait_until([&] { return shown_and_focused(); }, 10s)) << session.diagnostics();
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(viewable(*second_id));
    EXPECT_TRUE(second.process().running());
    second.stop();
}

TEST_F(ShortcutTest, runs_on_when_another_program_holds_the_keys) {
    const auto grab_out = files.path() / "grab-stdout.txt";
    const auto grab_err = files.path() / "grab-stderr.txt";
    harness::Child grabber = start_tool("grab_shortcut", {}, grab_out, grab_err);
    ASSERT_TRUE(wait_until([&] { return harness::read_text_file(grab_out) == "grabbed\n"; }, 10s))
        << harness::read_text_file(grab_err);

    launch_counting_page();
    if (HasFatalFailure()) return;
    const std::string prefix = "Could not register global shortcut: ";
    EXPECT_EQ(lines_starting(session.app().stderr_text(), prefix), std::vector<std::string>{refused_line});

    unmap(id);
    if (HasFatalFailure()) return;
    press();
    EXPECT_TRUE(wait_until([&] { return harness::read_text_file(grab_err) == "press\n"; }, 10s))
        << "the other program did not get the press";
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(viewable(id)) << "the press reached the application";
    EXPECT_TRUE(session.app().process().running()) << session.diagnostics();
}

namespace {

// Reports each "dictation-shortcut" message with the page that got it; "n"
// goes to a second page of the same origin, "o" tries a page of another origin
// (the same server under another name), which the window refuses.
constexpr const char* events_js = R"(
(function () {
  const page = location.pathname;
  document.addEventListener("keydown", (event) => {
    if (event.key === "n") location.href = "/second";
    if (event.key === "o") location.href = "http://127.0.0.1:1420/third";
  });
  const listening = (ok, error) => report("listening", { page, ok, error });
  if (!window.quenwix || typeof window.quenwix.listen !== "function") return listening(false, "no listen");
  window.quenwix.listen("dictation-shortcut", (message) => report("event", { page, payload: message.payload }))
    .then(() => listening(true), (error) => listening(false, String(error)));
})();
)";

class ShortcutEventsTest : public ShortcutTest {
protected:
    void launch_listening_page() {
        const std::string html = std::string(page_html);
        const std::string events_html =
            html.substr(0, html.find("/shortcut.js")) + "/events.js" + html.substr(html.find("/shortcut.js") + 12);
        for (const char* path : {"/", "/second", "/third"}) session.server().put(path, events_html, "text/html");
        session.server().put("/events.js", events_js);
        auto launched = session.launch();
        ASSERT_TRUE(launched) << launched.error();
        id = window();
        ASSERT_FALSE(id.empty());
        expect_listening(1, "/", true);
    }

    void expect_listening(size_t count, const std::string& page, bool ok) {
        auto reports = session.server().wait_reports("listening", count, harness::default_timeout);
        ASSERT_TRUE(reports) << "page " << page << " did not report; " << session.diagnostics();
        auto last = nlohmann::json::parse(reports->back());
        ASSERT_EQ(last["page"], page) << last;
        ASSERT_EQ(last["ok"], ok) << last;
    }

    // Exactly `count` events so far, now and for a moment after: the pages and
    // states of the last `fresh` of them.
    std::vector<std::string> events_so_far(size_t count, size_t fresh) {
        std::vector<std::string> seen;
        if (count > 0) {
            auto reports = session.server().wait_reports("event", count, 10s);
            EXPECT_TRUE(reports) << "fewer than " << count << " events; " << session.diagnostics();
            if (!reports) return seen;
            for (size_t i = reports->size() - fresh; i < reports->size(); ++i) {
                auto value = nlohmann::json::parse(reports->at(i));
                seen.push_back(value["page"].get<std::string>() + " " + value["payload"].dump());
            }
        }
        EXPECT_FALSE(session.server().wait_reports("event", count + 1, 700ms)) << "more than " << count << " events";
        return seen;
    }

    void bring_forward(bool window_manager) {
        x(std::string(window_manager ? "xdotool windowactivate --sync " : "xdotool windowfocus --sync ") + id);
        ASSERT_TRUE(wait_until([&] { return shown_and_focused(); }, 10s));
    }

    // The window is already in front: a press changes nothing the page could
    // see but the event, and a held key gives one press and one release.
    void reports_presses_and_releases_to_a_window_in_front(bool window_manager) {
        launch_listening_page();
        if (HasFatalFailure()) return;
        bring_forward(window_manager);
        if (HasFatalFailure()) return;
        const std::vector<std::string> press_and_release = {R"(/ {"state":"pressed"})", R"(/ {"state":"released"})"};

        press();
        EXPECT_EQ(events_so_far(2, 2), press_and_release);

        x("xdotool keydown ctrl+shift+space");
        std::this_thread::sleep_for(1s);
        x("xdotool keyup space");
        x("xdotool keyup ctrl+shift");
        EXPECT_EQ(events_so_far(4, 2), press_and_release);
        EXPECT_TRUE(shown_and_focused());
    }
};

using ShortcutEventsWithoutWindowManagerTest = WithoutWindowManager<ShortcutEventsTest>;

}  // namespace

TEST_F(ShortcutEventsTest, a_window_in_front_hears_one_press_and_one_release_per_press) {
    reports_presses_and_releases_to_a_window_in_front(true);
}

TEST_F(ShortcutEventsWithoutWindowManagerTest, a_window_in_front_hears_one_press_and_one_release_per_press) {
    reports_presses_and_releases_to_a_window_in_front(false);
}

TEST_F(ShortcutEventsTest, reach_the_pages_of_the_own_origin) {
    launch_listening_page();
    if (HasFatalFailure()) return;
    bring_forward(true);
    if (HasFatalFailure()) return;

    // A second page of the application's origin gets them, and the first page's
    // listener is gone with it.
    x("xdotool key n");
    expect_listening(2, "/second", true);
    if (HasFatalFailure()) return;
    press();
    EXPECT_EQ(events_so_far(2, 2),
              (std::vector<std::string>{R"(/second {"state":"pressed"})", R"(/second {"state":"released"})"}));

    // A page of another origin never gets into the window, so it has nothing
    // to listen with; the application's page stays and keeps hearing them.
    x("xdotool key o");
    EXPECT_FALSE(session.server().wait_reports("listening", 3, 3s)) << "another origin's page loaded";
    press();
    EXPECT_EQ(events_so_far(4, 2),
              (std::vector<std::string>{R"(/second {"state":"pressed"})", R"(/second {"state":"released"})"}));
    EXPECT_TRUE(shown_and_focused());
}
