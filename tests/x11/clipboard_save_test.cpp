// Saving the clipboard another program owns, as an insertion does before it
// pastes: each format whole, or only the text when the whole would pass the
// limit or a format does not come in time; never a part that passes for the
// whole.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "platform/clipboard.h"

using namespace std::chrono_literals;

namespace {

std::string display() { return std::getenv("DISPLAY"); }

std::string offered_targets() {
    return harness::run_command(display(), "xclip -selection clipboard -o -t TARGETS 2>/dev/null").output;
}

// Another program owning the clipboard with `content` (clipboard_owner's
// targets and sources), from the time it is on offer until the test stops
// it; no content leaves the clipboard empty.
std::expected<harness::Child, std::string> own_clipboard(const std::vector<std::string>& content) {
    std::vector<std::string> argv = {(harness::build_dir() / "tests" / "clipboard_owner").string()};
    argv.insert(argv.end(), content.begin(), content.end());
    auto owner = harness::Child::spawn(
        {.argv = argv,
         .env = {harness::path_variable(), "DISPLAY=" + display(), "GDK_BACKEND=x11", "NO_AT_BRIDGE=1"},
         .stdout_path = {},
         .stderr_path = {}});
    if (!owner) return owner;
    if (content.empty()) {
        if (owner->wait(10s) != 0) return std::unexpected(std::string("clipboard_owner did not empty the clipboard"));
        return owner;
    }
    if (!harness::wait_until([&] { return offered_targets().find(content.front()) != std::string::npos; }, 10s))
        return std::unexpected("clipboard_owner never offered " + content.front());
    return owner;
}

std::string bytes(std::size_t count) { return "bytes:" + std::to_string(count); }

// Runs `work` on the GTK loop and waits for it.
void on_loop(std::function<void()> work) {
    struct Call {
        std::function<void()> work;
        std::promise<void> done;
    } call{std::move(work), {}};
    auto done = call.done.get_future();
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
            auto* call = static_cast<Call*>(data);
            call->work();
            call->done.set_value();
            return G_SOURCE_REMOVE;
        },
        &call);
    done.wait();
}

}  // namespace

TEST(ClipboardSave, keeps_every_format_whole_or_only_the_text) {
    using Kept = std::vector<std::pair<std::string, std::size_t>>;  // target, size: all "x"
    struct Case {
        const char* name;
        std::vector<std::string> owner;
        Kept kept;
        bool text_only = false;
        bool secret = false;
        bool fails = false;
    };
    constexpr std::size_t limit = platform::saved_clipboard_limit;
    const std::vector<Case> cases = {
        {"a text beside HTML", {"text/html", "bytes:20", "UTF8_STRING", "bytes:12"}, {{"text/html", 20}, {"UTF8_STRING", 12}}},
        {"a target listed twice", {"UTF8_STRING", "bytes:12", "UTF8_STRING", "bytes:5"}, {{"UTF8_STRING", 12}}},
        {"an image sent in pieces", {"image/png", bytes(20'000'000)}, {{"image/png", 20'000'000}}},
        {"formats that fill the limit exactly",
         {"application/x-big", bytes(limit - 12), "UTF8_STRING", "bytes:12"},
         {{"application/x-big", limit - 12}, {"UTF8_STRING", 12}}},
        {"formats one byte over the limit",
         {"application/x-big", bytes(limit - 11), "UTF8_STRING", "bytes:12"},
         {{"UTF8_STRING", 12}},
         true},
        {"a 300 MB image beside its text",
         {"UTF8_STRING", "bytes:12", "image/png", bytes(300'000'000)},
         {{"UTF8_STRING", 12}},
         true},
        {"a format that does not come in time, before the text",
         {"image/png", "slow:30", "UTF8_STRING", "bytes:12"},
         {{"UTF8_STRING", 12}},
         true},
        {"a format that does not come in time, after the text",
         {"UTF8_STRING", "bytes:12", "image/png", "slow:30"},
         {{"UTF8_STRING", 12}},
         true},
        {"an owner that stops answering altogether",
         {"UTF8_STRING", "bytes:12", "image/png", "stall:30"},
         {},
         false,
         false,
         true},
        {"a password manager's secret",
         {"UTF8_STRING", "bytes:12", "x-kde-passwordManagerHint", "bytes:6"},
         {},
         false,
         true},
        {"an empty clipboard", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto owner = own_clipboard(c.owner);
        ASSERT_TRUE(owner) << owner.error();

        auto saved = platform::system_clipboard().save_all();
        if (c.fails) {
            EXPECT_FALSE(saved);
            continue;
        }
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->text_only, c.text_only);
        EXPECT_EQ(saved->secret, c.secret);
        EXPECT_LE(saved->size(), limit);
        Kept kept;
        for (const auto& format : saved->formats) {
            kept.emplace_back(format.name, format.data.size());
            EXPECT_EQ(format.data.find_first_not_of('x'), std::string::npos) << format.name;
            // clipboard_owner sends its text as UTF8_STRING, the rest as the
            // type its target names.
            EXPECT_EQ(format.type, format.name == "UTF8_STRING" ? "UTF8_STRING" : format.name);
            EXPECT_EQ(format.unit, 8);
        }
        EXPECT_EQ(kept, c.kept);
    }
}

// The page's own copy: a window of ours owns the selection, with no offer of
// the service behind it. Only our loop answers for it, also to a save made on
// that loop.
TEST(ClipboardSave, a_copy_in_our_own_window_is_saved_even_by_a_call_on_the_loop) {
    std::optional<platform::SavedClipboard> saved;
    on_loop([&] {
        gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "copied in the page", -1);
        saved = platform::system_clipboard().save_all();
    });
    ASSERT_TRUE(saved);
    EXPECT_FALSE(saved->text_only);
    const auto text = std::ranges::find(saved->formats, "UTF8_STRING", &platform::ClipboardFormat::name);
    ASSERT_NE(text, saved->formats.end());
    EXPECT_EQ(text->data, "copied in the page");
}
