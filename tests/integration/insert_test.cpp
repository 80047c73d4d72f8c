// Insertion into another application: a target window of its own process holds
// the focus once Quenwix hides, and the tests look at what landed in it, what
// the clipboard holds (through xclip) and which keys the X server sees held.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>

#include "app/src/insert.h"
#include "fixture.h"
#include "target.h"
#include "x11_window.h"

// After GoogleTest: Xlib's macros (None, Bool, Status) would break its headers.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#undef None
#undef Bool
#undef Status

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
using harness::Target;


// One selection, the clipboard unless named ("primary").
class Clipboard {
public:
    explicit Clipboard(std::string selection = "clipboard") : selection_(std::move(selection)) {}

    void use_display(std::string display) { display_ = std::move(display); }

    // Like another program copying: xclip owns the selection until someone else
    // takes it.
    void copy(const std::string& data, const std::string& type = "UTF8_STRING") {
        const fs::path file = dir_.path() / ("copy" + std::to_string(copies_++));
        std::ofstream(file, std::ios::binary) << data;
        harness::run_command(display_, "xclip -selection " + selection_ + " -t " + type + " -i '" + file.string() +
                                           "' >/dev/null 2>&1");
    }

    // The clipboard's text; nothing when it offers none, or when its owner
    // does not answer (xclip would wait for ever).
    std::optional<std::string> text() const {
        auto result = harness::run_command(display_, "timeout 5 xclip -selection " + selection_ + " -o -t UTF8_STRING 2>/dev/null");
        if (result.status != 0) return std::nullopt;
        return result.output;
    }

    // The formats the clipboard's owner offers, one a line.
    std::string targets() const {
        return harness::run_command(display_, "timeout 5 xclip -selection " + selection_ + " -o -t TARGETS 2>/dev/null").output;
    }

    // The data of one target; nothing when it is not on offer.
    std::optional<std::string> get(const std::string& target) const {
        auto result = harness::run_command(display_, "timeout 5 xclip -selection " + selection_ + " -o -t '" + target + "' 2>/dev/null");
        if (result.status != 0) return std::nullopt;
        return result.output;
    }

    // Like a program that offers several formats at once; no targets leave
    // the clipboard empty. Returns once the content is on offer.
    bool own(const std::vector<std::pair<std::string, std::string>>& content) {
        std::string command = harness::shell_quoted(harness::build_dir() / "tests" / "clipboard_owner");
        for (const auto& [target, data] : content) {
            const fs::path file = dir_.path() / ("copy" + std::to_string(copies_++));
            std::ofstream(file, std::ios::binary) << data;
            command += " '" + target + "' " + harness::shell_quoted(file);
        }
        if (content.empty()) return harness::run_command(display_, command).status == 0 && targets().empty();
        harness::run_command(display_, "(" + command + " >/dev/null 2>&1 &)");
        return harness::wait_until([&] { return get(content.front().first) == content.front().second; }, 10s);
    }

private:
    std::string selection_;
    std::string display_;
    harness::TempDir dir_;
    int copies_ = 0;
};

// A program from the system's packages as the target, known by its window's
// title once it has the focus.
class Program {
public:
    std::expected<void, std::string> start(const std::string& display, std::vector<std::string> argv,
                                           std::string title) {
        display_ = display;
        title_ = std::move(title);
        auto child = harness::Child::spawn({
            .argv = std::move(argv),
            .env = {"PATH=/usr/bin:/bin", "HOME=" + dir_.path().string(), "XDG_RUNTIME_DIR=" + dir_.path().string(),
                    "DISPLAY=" + display, "LANG=C.UTF-8", "LC_ALL=C.UTF-8", "NO_AT_BRIDGE=1"},
            .stdout_path = {},
            .stderr_path = dir_.path() / "stderr.txt",
        });
        if (!child) return std::unexpected(child.error());
        child_ = std::move(*child);
        if (!harness::wait_until([&] { return focused(); }, 30s))
            return std::unexpected(title_ + " never got the focus: " +
                                   harness::read_text_file(dir_.path() / "stderr.txt"));
        return {};
    }

    bool focused() const {
        return harness::run_command(display_, "xdotool getactivewindow getwindowname 2>/dev/null")
                   .output.find(title_) != std::string::npos;
    }

    fs::path file(const std::string& name) const { return dir_.path() / name; }

private:
    harness::TempDir dir_;
    std::string display_;
    std::string title_;
    harness::Child child_;
};

// The keycodes the X server currently sees held down.
std::vector<int> keys_down(const std::string& display) {
    std::vector<int> down;
    Display* connection = XOpenDisplay(display.c_str());
    if (!connection) return {-1};
    char keys[32];
    XQueryKeymap(connection, keys);
    for (int code = 0; code < 256; ++code)
        if (keys[code / 8] & (1 << (code % 8))) down.push_back(code);
    XCloseDisplay(connection);
    return down;
}

// The X server's time now, learnt from a change to a window of our own.
unsigned long server_time(const std::string& display) {
    Display* connection = XOpenDisplay(display.c_str());
    if (!connection) return 0;
    const Window window = XCreateSimpleWindow(connection, DefaultRootWindow(connection), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(connection, window, PropertyChangeMask);
    const Atom property = XInternAtom(connection, "QUENWIX_TEST_TIME", False);
    const unsigned char nothing = 0;
    XChangeProperty(connection, window, property, XA_STRING, 8, PropModeReplace, &nothing, 0);
    XEvent event;
    do XNextEvent(connection, &event);
    while (event.type != PropertyNotify);
    XCloseDisplay(connection);
    return event.xproperty.time;
}

// The time the clipboard's owner says it took the clipboard at; 0 when it
// says nothing.
unsigned long clipboard_taken_at(const std::string& display) {
    Display* connection = XOpenDisplay(display.c_str());
    if (!connection) return 0;
    const Window window = XCreateSimpleWindow(connection, DefaultRootWindow(connection), 0, 0, 1, 1, 0, 0, 0);
    const Atom property = XInternAtom(connection, "QUENWIX_TEST_TIMESTAMP", False);
    XConvertSelection(connection, XInternAtom(connection, "CLIPBOARD", False),
                      XInternAtom(connection, "TIMESTAMP", False), property, window, CurrentTime);
    XEvent event;
    do XNextEvent(connection, &event);
    while (event.type != SelectionNotify);
    unsigned long taken = 0;
    if (event.xselection.property != 0) {
        Atom type = 0;
        int unit = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(connection, window, property, 0, 1, True, AnyPropertyType, &type, &unit, &items, &after,
                           &data);
        if (data && items == 1) taken = *reinterpret_cast<unsigned long*>(data);
        if (data) XFree(data);
    }
    XCloseDisplay(connection);
    return taken;
}

// A clipboard manager that takes the clipboard over from a program about to
// exit, when asked to; it logs each save.
class ClipboardManager {
public:
    std::expected<void, std::string> start(const std::string& display) {
        auto child = harness::Child::spawn({
            .argv = {(harness::build_dir() / "tests" / "clipboard_manager").string()},
            .env = {"DISPLAY=" + display},
            .stdout_path = log(),
            .stderr_path = dir_.path() / "stderr.txt",
        });
        if (!child) return std::unexpected(child.error());
        child_ = std::move(*child);
        if (!harness::wait_until([&] { return harness::read_text_file(log()).starts_with("ready"); }, 10s))
            return std::unexpected("the clipboard manager did not start: " +
                                   harness::read_text_file(dir_.path() / "stderr.txt"));
        return {};
    }

    // Its saves, one a line, each with the targets it kept.
    std::string saves() const { return harness::read_text_file(log()).substr(6); }

private:
    std::filesystem::path log() const { return dir_.path() / "log.txt"; }

    harness::TempDir dir_;
    harness::Child child_;
};

constexpr unsigned char one_pixel_png[] = {
    0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00,
    0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00,
    0x00, 0x00, 0x0A, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01,
    0x0D, 0x0A, 0x2D, 0xB4, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

// The page runs the test's steps one after another: step N is the script
// /step-N.js, which the page keeps asking for until the test puts it there.
constexpr const char* steps_script = R"(
(function () {
  let n = 0;
  window.timed = function (id, command, payload) {
    const start = performance.now();
    return invokeSettled(command, payload).then((outcome) => {
      outcome.ms = performance.now() - start;
      report(id, outcome);
    });
  };
  function next() {
    const script = document.createElement("script");
    script.src = "/step-" + n + ".js";
    script.onload = () => { script.remove(); n++; next(); };
    script.onerror = () => { script.remove(); setTimeout(next, 50); };
    document.body.appendChild(script);
  }
  report("ready", true);
  next();
})();
)";

constexpr const char* steps_page = R"(<!doctype html>
<html><head><meta charset="utf-8"></head>
<body><p>Insertion</p><script src="/report.js"></script><script src="/steps.js"></script></body></html>
)";

class InsertTest : public WindowTest {
protected:
    // The target first, so that the focus goes back to it when Quenwix hides;
    // then Quenwix, which takes the focus as its window opens.
    void start_target_and_app() {
        auto started = target.start(session.display());
        ASSERT_TRUE(started) << started.error();
        start_app([&] { return target.focused(); });
    }

    void start_app(const std::function<bool()>& target_focused) {
        session.server().put("/steps.js", steps_script, "text/javascript");
        session.server().put("/", steps_page, "text/html; charset=utf-8");
        auto launched = session.launch();
        ASSERT_TRUE(launched) << launched.error();
        ASSERT_TRUE(report("ready") == true);
        window_id = window();
        ASSERT_FALSE(window_id.empty());
        ASSERT_TRUE(harness::wait_until([&] { return !target_focused(); }, 10s))
            << "Quenwix's window never took the focus from the target";
    }

    // Runs `script` in the page as the next step.
    void step(const std::string& script) {
        session.server().put("/step-" + std::to_string(steps++) + ".js", script, "text/javascript");
    }

    // Calls insert_text_into_app with the text that the JavaScript expression
    // `text_expression` gives; the outcome as the page saw it.
    json insert(const std::string& id, const std::string& text_expression) {
        step("timed(" + json(id).dump() + ", \"insert_text_into_app\", {text: " + text_expression + "});");
        return report(id);
    }

    bool window_viewable() {
        auto info = harness::window_info(session.display(), window_id);
        return info && info->viewable;
    }

    void expect_refused(const json& outcome, const std::string& message) {
        EXPECT_EQ(outcome["ok"], false) << outcome.dump();
        EXPECT_EQ(outcome["error"], message) << outcome.dump();
    }

    void expect_inserted(const json& outcome) {
        EXPECT_EQ(outcome["ok"], true) << outcome.dump() << "; " << session.diagnostics();
        EXPECT_TRUE(outcome.contains("value") && outcome["value"].is_null()) << outcome.dump();
    }

    Target target;
    Clipboard clipboard;
    std::string window_id;
    int steps = 0;

    void SetUp() override {
        WindowTest::SetUp();
        clipboard.use_display(session.display());
    }
};

}  // namespace

TEST_F(InsertTest, pastes_the_text_exactly_and_puts_the_old_clipboard_text_back) {
    const std::string text = "  Gr\u00fc\u00dfe, \u4e16\u754c \u2713 \u2014 dictated\n";
    clipboard.copy("text copied before");
    start_target_and_app();

    expect_inserted(insert("paste", json(text).dump()));
    EXPECT_EQ(target.wait_content(text), text);
    EXPECT_FALSE(window_viewable()) << "the window did not stay hidden";

    std::optional<std::string> now;
    EXPECT_TRUE(harness::wait_until([&] { return (now = clipboard.text()) == "text copied before"; }, 5s))
        << "the clipboard holds " << now.value_or("no text");
    EXPECT_TRUE(session.app().process().running()) << session.diagnostics();
}

// A terminal takes Control+V as a character for its shell (xterm types
// U+0016) and pastes on Shift+Insert, xterm from PRIMARY; an editor pastes on
// Control+V. The dictation lands exactly in both, and both selections hold
// what they held before.
TEST_F(InsertTest, lands_exactly_in_a_terminal_and_in_an_editor) {
    Clipboard primary("primary");
    primary.use_display(session.display());
    clipboard.copy("clipboard before");
    primary.copy("primary before");
    const auto selections_back = [&] {
        std::optional<std::string> now_clipboard, now_primary;
        const bool back = harness::wait_until(
            [&] {
                return (now_clipboard = clipboard.text()) == "clipboard before" &&
                       (now_primary = primary.text()) == "primary before";
            },
            5s);
        EXPECT_TRUE(back) << "the clipboard holds " << now_clipboard.value_or("no text") << "; PRIMARY holds "
                          << now_primary.value_or("no text");
    };

    Program terminal;
    const fs::path typed = terminal.file("typed.txt");
    auto started = terminal.start(session.display(),
                                  {"xterm", "-u8", "-T", "Terminal target", "-e", "sh", "-c",
                                   "exec cat > " + harness::shell_quoted(typed)},
                                  "Terminal target");
    ASSERT_TRUE(started) << started.error();
    start_app([&] { return terminal.focused(); });

    const std::string command = "echo Gr\u00fc\u00dfe \u2014 \u4e16\u754c \u2713\nzweite Zeile\n";
    expect_inserted(insert("terminal", json(command).dump()));
    std::string now;
    EXPECT_TRUE(harness::wait_until([&] { return (now = harness::read_text_file(typed)) == command; }, 10s))
        << "the terminal's program read \"" << now << "\"";
    selections_back();

    Program editor;
    const fs::path document = editor.file("document.txt");
    std::ofstream(document).flush();
    started = editor.start(session.display(), {"dbus-run-session", "--", "mousepad", document.string()}, "Mousepad");
    ASSERT_TRUE(started) << started.error();

    const std::string prose = "Gr\u00fc\u00dfe aus dem Editor \u2713\n";
    expect_inserted(insert("editor", json(prose).dump()));
    // The editor keeps the text to itself until it saves it.
    EXPECT_TRUE(harness::wait_until(
        [&] {
            harness::run_command(session.display(), "xdotool key --clearmodifiers ctrl+s");
            return (now = harness::read_text_file(document)) == prose;
        },
        15s, 500ms))
        << "the editor saved \"" << now << "\"";
    selections_back();
    EXPECT_TRUE(session.app().process().running()) << session.diagnostics();
}

namespace {

using Content = std::vector<std::pair<std::string, std::string>>;  // target, data

const std::string png(reinterpret_cast<const char*>(one_pixel_png), sizeof one_pixel_png);

struct Before {
    const char* name;
    Content content;
    bool secret = false;  // a password manager's: not put back, the dictated text stays
};

const Before befores[] = {
    {"a text", {{"UTF8_STRING", "the user's text"}}},
    {"an image", {{"image/png", png}}},
    {"HTML with its text", {{"text/html", "<b>bold</b> words"}, {"UTF8_STRING", "bold words"}}},
    {"nothing", {}},
    {"a password with its hint", {{"UTF8_STRING", "correct horse"}, {"x-kde-passwordManagerHint", "secret"}}, true},
};

struct During {
    const char* name;
    Content content;  // what the user copies; nothing: copies nothing
};

const During durings[] = {
    {"nothing copied", {}},
    {"a text copied", {{"UTF8_STRING", "copied meanwhile"}}},
    {"an image copied", {{"image/png", png}}},
};

}  // namespace

// Whatever the clipboard held before, it holds again once the insertion is
// over, unless the user copied something newer meanwhile, which stays; two
// insertions that overlap each paste their own text and give back what was
// there before the first.
TEST_F(InsertTest, the_clipboard_ends_with_the_users_newest_content) {
    start_target_and_app();
    std::string pasted;
    int row = 0;
    for (const Before& before : befores) {
        for (const During& during : durings) {
            for (int insertions : {1, 2}) {
                SCOPED_TRACE(std::string("before: ") + before.name + "; during: " + during.name + "; " +
                             std::to_string(insertions) + " insertion(s)");
                const std::string id = "row " + std::to_string(row++);
                ASSERT_TRUE(clipboard.own(before.content)) << "the clipboard did not take the content before";

                const std::string one = id + " one\n";
                const std::string two = id + " two\n";
                if (insertions == 1) {
                    expect_inserted(insert(id, json(one).dump()));
                } else {
                    step("timed(" + json(id + " a").dump() + ", \"insert_text_into_app\", {text: " + json(one).dump() +
                         "}); timed(" + json(id + " b").dump() + ", \"insert_text_into_app\", {text: " +
                         json(two).dump() + "});");
                    expect_inserted(report(id + " a"));
                    expect_inserted(report(id + " b"));
                }
                // The target: each text once, in the order of the keystrokes.
                const std::string in_order = pasted + one + (insertions == 2 ? two : "");
                const std::string reversed = pasted + two + one;
                std::string now;
                EXPECT_TRUE(harness::wait_until(
                    [&] { return (now = target.content()) == in_order || (insertions == 2 && now == reversed); }, 10s))
                    << "the target holds \"" << now.substr(pasted.size()) << "\"";
                pasted = now;
                // Once the paste has landed, well within the restore delay.
                if (!during.content.empty()) clipboard.copy(during.content[0].second, during.content[0].first);

                // The clipboard 1 s after the answer.
                std::this_thread::sleep_for(1s);
                // A secret stays replaced by what was dictated (with two
                // insertions, the second puts back the first one's text).
                if (before.secret && during.content.empty()) {
                    std::optional<std::string> got;
                    EXPECT_TRUE(harness::wait_until([&] { return (got = clipboard.text()) == one || got == two; }, 4s))
                        << "the clipboard holds " << got.value_or("no text");
                    continue;
                }
                const Content& expected = during.content.empty() ? before.content : during.content;
                if (expected.empty()) {
                    EXPECT_TRUE(harness::wait_until([&] { return clipboard.targets().empty(); }, 4s))
                        << "the clipboard offers " << clipboard.targets();
                }
                for (const auto& [format, data] : expected) {
                    std::optional<std::string> got;
                    EXPECT_TRUE(harness::wait_until([&] { return (got = clipboard.get(format)) == data; }, 4s))
                        << format << ": " << (got ? "\"" + got->substr(0, 40) + "\"" : "not on offer");
                }
            }
        }
    }
    EXPECT_TRUE(session.app().process().running()) << session.diagnostics();
}

// Above the limit of what is kept in memory, only the text comes back.
TEST_F(InsertTest, a_huge_format_on_the_clipboard_keeps_only_its_text) {
    struct Case {
        const char* target;
        std::size_t size;
    };
    const Case cases[] = {
        {"application/x-huge", platform::saved_clipboard_limit + 1024 * 1024},
        // Sent in pieces: given up on at the size it announces.
        {"image/png", 300'000'000},
    };
    start_target_and_app();
    std::string pasted;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        std::string command = harness::shell_quoted(harness::build_dir() / "tests" / "clipboard_owner") +
                              " UTF8_STRING bytes:12 " + c.target + " bytes:" + std::to_string(c.size);
        harness::run_command(session.display(), "(" + command + " >/dev/null 2>&1 &)");
        ASSERT_TRUE(harness::wait_until([&] { return clipboard.targets().find(c.target) != std::string::npos; }, 10s));
        ASSERT_EQ(clipboard.text(), "xxxxxxxxxxxx");

        const std::string text = std::string("over ") + c.target + "\n";
        expect_inserted(insert(c.target, json(text).dump()));
        pasted += text;
        EXPECT_EQ(target.wait_content(pasted), pasted);
        std::optional<std::string> now;
        EXPECT_TRUE(harness::wait_until([&] { return (now = clipboard.text()) == "xxxxxxxxxxxx"; }, 5s))
            << "the clipboard holds " << now.value_or("no text");
        EXPECT_EQ(clipboard.targets().find(c.target), std::string::npos) << clipboard.targets();
    }
    EXPECT_TRUE(session.app().process().running()) << session.diagnostics();
}

// An owner that stops answering while its content is read (a program that
// hangs, or exits halfway through a large picture) holds the insertion up for
// a few seconds, not for the half minute GTK would wait; the text still lands.
// The content goes back as its text alone when the owner still gives that.
TEST_F(InsertTest, an_owner_that_stops_answering_does_not_hold_the_insertion_up) {
    struct Case {
        const char* name;
        const char* content;
        bool text_back;
    };
    const Case cases[] = {
        {"an owner that hangs", "UTF8_STRING bytes:12 image/png stall:25", false},
        {"a format that never comes while the owner answers the rest", "image/png slow:25 UTF8_STRING bytes:12",
         true},
    };
    start_target_and_app();
    std::string pasted;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string command =
            harness::shell_quoted(harness::build_dir() / "tests" / "clipboard_owner") + " " + c.content;
        harness::run_command(session.display(), "(" + command + " >/dev/null 2>&1 &)");
        ASSERT_TRUE(
            harness::wait_until([&] { return clipboard.targets().find("image/png") != std::string::npos; }, 10s));

        const std::string text = std::string(c.name) + "\n";
        step("timed(" + json(c.name).dump() + ", \"insert_text_into_app\", {text: " + json(text).dump() + "});");
        expect_inserted(report(c.name, 15s));
        pasted += text;
        EXPECT_EQ(target.wait_content(pasted), pasted);
        if (!c.text_back) continue;
        std::optional<std::string> now;
        EXPECT_TRUE(harness::wait_until([&] { return (now = clipboard.text()) == "xxxxxxxxxxxx"; }, 5s))
            << "the clipboard holds " << now.value_or("no text");
        EXPECT_EQ(clipboard.targets().find("image/png"), std::string::npos) << clipboard.targets();
    }
    EXPECT_TRUE(session.app().process().running()) << session.diagnostics();
}

// The dictated text carries the mark clipboard managers honour, and stays out
// of their history, unless the page keeps dictations in it. A password
// manager's secret before the dictation keeps the text on the clipboard after
// it, where its marks can be read.
TEST_F(InsertTest, the_dictated_text_stays_out_of_the_clipboard_history_unless_kept_in_it) {
    start_target_and_app();
    struct Row {
        const char* name;
        const char* arguments;
        std::optional<std::string> mark;
    };
    const Row rows[] = {
        {"by default", "", "secret"},
        {"kept out", ", keepInClipboardHistory: false", "secret"},
        {"kept in", ", keepInClipboardHistory: true", std::nullopt},
    };
    std::string pasted;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(clipboard.own({{"UTF8_STRING", "correct horse"}, {"x-kde-passwordManagerHint", "secret"}}));
        const std::string text = std::string(row.name) + "\n";
        step("timed(" + json(row.name).dump() + ", \"insert_text_into_app\", {text: " + json(text).dump() +
             row.arguments + "});");
        expect_inserted(report(row.name));
        pasted += text;
        EXPECT_EQ(target.wait_content(pasted), pasted);
        std::optional<std::string> got;
        EXPECT_TRUE(harness::wait_until([&] { return (got = clipboard.text()) == text; }, 4s))
            << "the clipboard holds " << got.value_or("no text");
        EXPECT_EQ(clipboard.get("x-kde-passwordManagerHint"), row.mark) << clipboard.targets();
    }
}

// Where a clipboard manager runs, the user's content outlives Quenwix: closing
// the window puts back at once what an insertion has yet to put back, and
// hands the clipboard to the manager. The program that held the content
// before has gone by then (it exits once it loses the clipboard).
class ClipboardAtExitTest : public InsertTest {
protected:
    void dictate_then_close(bool wait_for_the_restore) {
        auto managed = manager.start(session.display());
        ASSERT_TRUE(managed) << managed.error();
        const std::string html = "<b>USER-COPY-A</b>";
        ASSERT_TRUE(clipboard.own({{"UTF8_STRING", "USER-COPY-A"}, {"text/html", html}}));
        start_target_and_app();

        expect_inserted(insert("dictation", "\"dictated\""));
        if (wait_for_the_restore)
            ASSERT_TRUE(harness::wait_until([&] { return clipboard.text() == "USER-COPY-A"; }, 5s));
        close_window(session.display(), window_id);
        EXPECT_EQ(session.app().process().wait(20s), 0) << session.diagnostics();
        EXPECT_EQ(target.wait_content("dictated"), "dictated");

        EXPECT_EQ(clipboard.text(), "USER-COPY-A") << "the manager saved: " << manager.saves();
        EXPECT_EQ(clipboard.get("text/html"), html) << "the manager saved: " << manager.saves();
    }

    ClipboardManager manager;
};

TEST_F(ClipboardAtExitTest, closed_after_the_restore) { dictate_then_close(true); }

TEST_F(ClipboardAtExitTest, closed_while_the_restore_waits) { dictate_then_close(false); }

// The content goes back at the time Quenwix wrote the text, not at the time it
// goes back: the X server ignores it if another program took the clipboard in
// between, however close to the restore, so nothing newer is overwritten.
TEST_F(InsertTest, puts_the_content_back_at_the_time_of_its_own_write) {
    ASSERT_TRUE(clipboard.own({{"UTF8_STRING", "copied before"}}));
    start_target_and_app();
    expect_inserted(insert("timed", "\"dictated\""));
    // After the write; the restore comes well after this.
    const unsigned long answered = server_time(session.display());
    ASSERT_TRUE(harness::wait_until([&] { return clipboard.text() == "copied before"; }, 5s));
    const unsigned long restored_at = clipboard_taken_at(session.display());
    EXPECT_NE(restored_at, 0u);
    EXPECT_LT(restored_at, answered) << "the content went back at its own time, not at the write's";
}

TEST_F(InsertTest, counts_the_limit_in_bytes_of_the_untrimmed_text) {
    clipboard.copy("text copied before");
    start_target_and_app();

    expect_refused(insert("200,001 bytes", "\"a\".repeat(200001)"), "Text is too long to insert.");
    expect_refused(insert("66,667 euro signs", "\"\\u20ac\".repeat(66667)"), "Text is too long to insert.");
    expect_refused(insert("white space beyond the limit", "\" \".repeat(200001)"), "There is no text to insert.");
    EXPECT_EQ(clipboard.text(), "text copied before") << "a refused text touched the clipboard";
    EXPECT_EQ(target.content(), "");

    std::string at_limit;
    for (int i = 0; i < 66'666; ++i) at_limit += "\u20ac";
    at_limit += "ab";
    expect_inserted(insert("200,000 bytes", "\"\\u20ac\".repeat(66666) + \"ab\""));
    EXPECT_TRUE(target.wait_content(at_limit, 30s) == at_limit)
        << "the target holds " << target.content().size() << " bytes";
}

TEST_F(InsertTest, refuses_empty_and_white_space_only_texts_after_hiding_the_window) {
    clipboard.copy("text copied before");
    start_target_and_app();

    for (const char* text : {"\"\"", "\" \\t\\n  \\r\\n\""}) {
        SCOPED_TRACE(text);
        json outcome = insert(text, text);
        expect_refused(outcome, "There is no text to insert.");
        EXPECT_GE(outcome["ms"].get<double>(), 200.0) << "answered before the focus hand-over wait";
        EXPECT_FALSE(window_viewable()) << "the window was not hidden";
    }
    EXPECT_EQ(clipboard.text(), "text copied before");
    EXPECT_EQ(target.content(), "");
}

TEST_F(InsertTest, a_layout_without_v_answers_the_keyboard_text_and_holds_no_key) {
    clipboard.copy("text copied before");
    auto switched = harness::run_command(session.display(), "setxkbmap -layout ru");
    ASSERT_EQ(switched.status, 0) << switched.output;
    start_target_and_app();

    expect_refused(insert("no v", "\"dictated\""), "The keyboard layout in use has no key that types \"v\".");
    EXPECT_EQ(keys_down(session.display()), std::vector<int>{});
    EXPECT_EQ(clipboard.text(), "dictated");
    // The old text is given up after a failed keystroke.
    std::this_thread::sleep_for(quenwix::clipboard_restore_delay + 900ms);
    EXPECT_EQ(clipboard.text(), "dictated");
    EXPECT_EQ(target.content(), "");
}

TEST_F(InsertTest, overlapping_insertions_both_answer) {
    clipboard.copy("text copied before");
    start_target_and_app();

    step("timed(\"first\", \"insert_text_into_app\", {text: \"one \"});"
         "timed(\"second\", \"insert_text_into_app\", {text: \"two \"});");
    expect_inserted(report("first"));
    expect_inserted(report("second"));
    // Each keystroke pastes whichever text was on the clipboard at the time.
    std::string content;
    EXPECT_TRUE(harness::wait_until([&] { return (content = target.content()).size() == 8; }, 10s)) << content;
    EXPECT_TRUE(content.starts_with("one ") || content.starts_with("two ")) << content;
    EXPECT_TRUE(content.ends_with("one ") || content.ends_with("two ")) << content;
}

// --- the keyboard service and the job on a real X server, without Quenwix ---

namespace {

// DISPLAY for this process while the test runs.
class DisplayVariable {
public:
    explicit DisplayVariable(const std::string& display) {
        if (const char* old = std::getenv("DISPLAY")) old_ = old;
        setenv("DISPLAY", display.c_str(), 1);
    }
    ~DisplayVariable() {
        if (old_) {
            setenv("DISPLAY", old_->c_str(), 1);
        } else {
            unsetenv("DISPLAY");
        }
    }

private:
    std::optional<std::string> old_;
};

class MemoryClipboard : public platform::Clipboard {
public:
    std::optional<std::string> read_text() override { return text; }
    std::expected<void, std::string> write_text(const std::string& t) override {
        text = t;
        return {};
    }
    std::optional<platform::SavedClipboard> save_all() override {
        platform::SavedClipboard saved;
        if (text) saved.formats.push_back({"text", "", 8, *text});
        return saved;
    }
    std::expected<platform::ClipboardWrite, std::string> write_text_marked(const std::string& t, platform::ClipboardHistory) override {
        text = t;
        return ++writes;
    }
    bool holds(platform::ClipboardWrite write) override { return write == writes; }
    std::uint64_t changes() override { return writes; }
    void await_read(platform::ClipboardWrite, std::chrono::milliseconds) override {}
    std::expected<bool, std::string> restore_all_if_holds(const platform::SavedClipboard&,
                                                          platform::ClipboardWrite) override {
        return false;
    }
    std::optional<std::string> text;
    platform::ClipboardWrite writes = 0;
};

std::string key_name(platform::Key key) {
    return key.kind == platform::Key::Kind::control ? "Control" : std::string(1, static_cast<char>(key.character));
}

// The real keyboard, broken off at one step ("press v", "release Control", ...).
class BreakingKeyboard : public platform::Keyboard {
public:
    BreakingKeyboard(std::unique_ptr<platform::Keyboard> real, std::string fail_at)
        : real_(std::move(real)), fail_at_(std::move(fail_at)) {}
    std::expected<void, std::string> press(platform::Key key) override {
        if ("press " + key_name(key) == fail_at_) return std::unexpected(std::string("the key jammed"));
        return real_->press(key);
    }
    std::expected<void, std::string> release(platform::Key key) override {
        if ("release " + key_name(key) == fail_at_) return std::unexpected(std::string("the key jammed"));
        return real_->release(key);
    }

private:
    std::unique_ptr<platform::Keyboard> real_;
    std::string fail_at_;
};

class KeyboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = x.start();
        ASSERT_TRUE(started) << started.error();
        auto managed = wm.start(x.display());
        ASSERT_TRUE(managed) << managed.error();
        display.emplace(x.display());
    }

    std::unique_ptr<platform::Keyboard> open() {
        auto keyboard = platform::open_keyboard();
        EXPECT_TRUE(keyboard) << keyboard.error();
        return keyboard ? std::move(*keyboard) : nullptr;
    }

    harness::XServer x;
    harness::WindowManager wm;
    std::optional<DisplayVariable> display;
};

}  // namespace

TEST_F(KeyboardTest, types_characters_with_the_keys_of_the_layout_in_force) {
    Target target;
    auto started = target.start(x.display());
    ASSERT_TRUE(started) << started.error();

    auto keyboard = open();
    ASSERT_TRUE(keyboard);
    for (char32_t c : {U'v', U'V', U'1', U'!'}) {
        auto clicked = keyboard->click(platform::Key::typing(c));
        EXPECT_TRUE(clicked) << clicked.error();
    }
    EXPECT_EQ(target.wait_content("vV1!"), "vV1!");
    auto missing = keyboard->click(platform::Key::typing(U'\u4e2d'));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "The keyboard layout in use has no key that types \"\u4e2d\".");

    // The layout is looked up afresh for each key: with a Russian layout the
    // key that typed "v" types "м", and "v" has no key at all.
    auto switched = harness::run_command(x.display(), "setxkbmap -layout ru");
    ASSERT_EQ(switched.status, 0) << switched.output;
    auto no_v = keyboard->click(platform::Key::typing(U'v'));
    ASSERT_FALSE(no_v);
    EXPECT_EQ(no_v.error(), "The keyboard layout in use has no key that types \"v\".");
    EXPECT_TRUE(keyboard->click(platform::Key::typing(U'\u043c')));
    EXPECT_EQ(target.wait_content("vV1!\u043c"), "vV1!\u043c");
    EXPECT_EQ(keys_down(x.display()), std::vector<int>{});
}

TEST_F(KeyboardTest, closing_the_connection_releases_every_key_still_held) {
    auto keyboard = open();
    ASSERT_TRUE(keyboard);
    ASSERT_TRUE(keyboard->press(platform::Key::control()));
    ASSERT_TRUE(keyboard->press(platform::Key::typing(U'V')));  // Shift and the v key
    EXPECT_EQ(keys_down(x.display()).size(), 3u);
    keyboard.reset();
    EXPECT_EQ(keys_down(x.display()), std::vector<int>{});
}

TEST_F(KeyboardTest, a_keystroke_broken_off_leaves_the_text_on_the_clipboard_and_no_key_held) {
    for (const char* fail_at : {"press v", "release v", "release Control"}) {
        SCOPED_TRACE(fail_at);
        auto clipboard = std::make_shared<MemoryClipboard>();
        clipboard->text = "text copied before";
        int restores = 0;
        quenwix::InsertServices services{
            .clipboard = std::make_shared<quenwix::ClipboardKeeper>(clipboard),
            .open_keyboard = [fail_at]() -> std::expected<std::unique_ptr<platform::Keyboard>, std::string> {
                auto real = platform::open_keyboard();
                if (!real) return std::unexpected(real.error());
                return std::make_unique<BreakingKeyboard>(std::move(*real), fail_at);
            },
            .start_detached = [&restores](std::function<void()>) { ++restores; },
        };
        auto inserted = quenwix::insert_text("dictated", services);
        ASSERT_FALSE(inserted);
        EXPECT_EQ(inserted.error(), "the key jammed");
        EXPECT_EQ(clipboard->text, "dictated");
        EXPECT_EQ(restores, 0);
        EXPECT_EQ(keys_down(x.display()), std::vector<int>{});
    }
}
