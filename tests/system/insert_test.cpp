// The insertion job with a clipboard and a keyboard of the test's own, and the
// command's hand-over of the focus through the dispatcher.
#include "app/src/insert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "../unit/fake_app.h"
#include "app/src/lib.h"
#include "posix_env.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

// A clipboard of text only (or nothing), counting its changes as the system
// does.
class FakeClipboard : public platform::Clipboard {
public:
    explicit FakeClipboard(std::optional<std::string> content) : content_(std::move(content)) {}

    // Counted together with save_all, so reads() tells how often the content was looked at in
    // either way. The content() helper below leaves the count alone, which lets a test poll it
    // freely.
    std::optional<std::string> read_text() override {
        std::lock_guard lock(mutex_);
        ++reads_;
        return content_;
    }

    // Takes no lock itself: write_text_marked locks mutex_, which is not recursive, so locking
    // here as well would deadlock. A plain write is therefore counted like a marked one and
    // appears in histories() as keep.
    std::expected<void, std::string> write_text(const std::string& text) override {
        auto written = write_text_marked(text, platform::ClipboardHistory::keep);
        if (!written) return std::unexpected(written.error());
        return {};
    }

    // An empty clipboard gives a SavedClipboard without formats, not nullopt, and
    // restore_all_if_holds turns that back into no content. A secret also comes without formats,
    // told apart only by its flag.
    std::optional<platform::SavedClipboard> save_all() override {
        std::lock_guard lock(mutex_);
        ++reads_;
        if (secret_) return platform::SavedClipboard{.secret = true};
        platform::SavedClipboard saved;
        if (content_) saved.formats.push_back({"text", "", 8, *content_});
        return saved;
    }

    // The attempt is counted and its mark recorded before the error is looked at, so a refused
    // write still shows in writes() and histories() but changes neither the content nor the change
    // number. A successful one returns the number it produced: 1 for the first write on a new
    // clipboard.
    std::expected<platform::ClipboardWrite, std::string> write_text_marked(const std::string& text,
                                                                           platform::ClipboardHistory history) override {
        std::lock_guard lock(mutex_);
        ++writes_;
        histories_.push_back(history);
        if (write_error_) return std::unexpected(*write_error_);
        content_ = text;
        return ++changes_;
    }

    // True only while nothing has changed since that write. A later write, a restore or a copy
    // elsewhere each moves the number on, even if the text happens to be the same.
    bool holds(platform::ClipboardWrite write) override {
        std::lock_guard lock(mutex_);
        return changes_ == write;
    }

    std::uint64_t changes() override {
        std::lock_guard lock(mutex_);
        return changes_;
    }

    // Returns at once, since no program ever reads this clipboard and waiting for one would only
    // slow the tests down.
    void await_read(platform::ClipboardWrite, std::chrono::milliseconds) override {}

    // Comparing and putting back happen under one lock, so no copy can slip in between. The
    // restore counts as a change too: after write 1 it moves the number to 2, and a second restore
    // for write 1 gets false and changes nothing.
    std::expected<bool, std::string> restore_all_if_holds(const platform::SavedClipboard& saved,
                                                          platform::ClipboardWrite write) override {
        std::lock_guard lock(mutex_);
        if (changes_ != write) return false;
        ++changes_;
        ++restores_;
        // One format is enough here because save_all never stores more than one.
        content_ = saved.formats.empty() ? std::nullopt : std::optional(saved.formats[0].data);
        return true;
    }

    // What another program copies meanwhile, without counting as our write.
    void copy_elsewhere(std::string text) {
        std::lock_guard lock(mutex_);
        // Makes the number of an earlier write stale: if the insertion wrote change 1, this makes
        // it 2, and a restore asked for write 1 is then refused.
        ++changes_;
        content_ = std::move(text);
    }
    std::optional<std::string> content() {
        std::lock_guard lock(mutex_);
        return content_;
    }
    int reads() {
        std::lock_guard lock(mutex_);
        return reads_;
    }
    int writes() {
        std::lock_guard lock(mutex_);
        return writes_;
    }
    int restores() {
        std::lock_guard lock(mutex_);
        return restores_;
    }
    // How each write was marked, in order.
    std::vector<platform::ClipboardHistory> histories() {
        std::lock_guard lock(mutex_);
        return histories_;
    }
    // Set without the lock, like mark_secret below, so both are to be called before an insertion
    // can use the clipboard from another thread.
    void fail_writes_with(std::string error) { write_error_ = std::move(error); }
    // The content is a password manager's secret.
    void mark_secret() { secret_ = true; }

private:
    bool secret_ = false;
    // Guards the content and the counters, which the test's thread reads while save and restore
    // threads may be changing them.
    std::mutex mutex_;
    std::optional<std::string> content_;
    std::optional<std::string> write_error_;
    // Number of the latest change, from whatever side it came. It doubles as the identity of a
    // write, so it must only ever grow; going back would make an old write look current.
    platform::ClipboardWrite changes_ = 0;
    int reads_ = 0;
    int writes_ = 0;
    int restores_ = 0;
    std::vector<platform::ClipboardHistory> histories_;
};

// What the keyboard double saw, and what it still held when it was closed.
struct KeyLog {
    std::vector<std::string> events;
    // Kept in the order of pressing, which is also the order in which closing reports them:
    // "Control" before "v".
    std::vector<std::string> held;
    int opened = 0;
    int closed = 0;
};

// Gives the words used in the event lists and in fail_at. A character key is named by the
// character itself, cut down to one char, which fits the plain "v" these tests send.
std::string name_of(platform::Key key) {
    switch (key.kind) {
    case platform::Key::Kind::control: return "Control";
    case platform::Key::Kind::shift: return "Shift";
    case platform::Key::Kind::insert: return "Insert";
    case platform::Key::Kind::character: break;
    }
    return std::string(1, static_cast<char>(key.character));
}

// Fails the step named `fail_at` ("press v", "release Control", ...) with
// `error`; closing releases whatever is still held, as the real service does.
class FakeKeyboard : public platform::Keyboard {
public:
    FakeKeyboard(KeyLog& log, std::string fail_at, std::string error)
        : log_(log), fail_at_(std::move(fail_at)), error_(std::move(error)) {}

    // Runs when the job lets go of its keyboard. The log belongs to the test and outlives the
    // keyboard, so the releases written here can still be checked afterwards.
    ~FakeKeyboard() override {
        for (auto& key : log_.held) log_.events.push_back("close releases " + key);
        log_.held.clear();
        ++log_.closed;
    }

    std::expected<void, std::string> press(platform::Key key) override { return step("press", name_of(key)); }
    std::expected<void, std::string> release(platform::Key key) override { return step("release", name_of(key)); }

private:
    // A failing step is neither logged nor does it change what is held. When "release v" fails,
    // "v" therefore stays in held and shows up as released by the closing.
    std::expected<void, std::string> step(const std::string& action, const std::string& key) {
        if (action + " " + key == fail_at_) return std::unexpected(error_);
        log_.events.push_back(action + " " + key);
        if (action == "press") {
            log_.held.push_back(key);
        } else {
            std::erase(log_.held, key);
        }
        return {};
    }

    KeyLog& log_;
    std::string fail_at_;
    std::string error_;
};

// The doubles of one test and the services built on them. The service functions capture this
// object's address, so it must stay in place and alive for as long as an insertion may call them.
struct Doubles {
    std::shared_ptr<FakeClipboard> clipboard;
    KeyLog keys;
    // Left unset it matches no step, because a step's name always has an action, a space and a
    // key. It is copied into the keyboard at opening, so it has to be set before that.
    std::string fail_at;
    std::string key_error = "key refused";
    std::optional<std::string> open_error;
    // Counts restore threads that were started, not restores that took place; those are counted by
    // the clipboard.
    int restores_started = 0;
    bool restore_thread_fails = false;

    explicit Doubles(std::optional<std::string> clipboard_text)
        : clipboard(std::make_shared<FakeClipboard>(std::move(clipboard_text))),
          keeper(std::make_shared<quenwix::ClipboardKeeper>(clipboard)) {}

    // Must stay declared after clipboard: members are initialised in order of declaration, and the
    // keeper is made from the clipboard. All calls of services() hand out this one keeper, so
    // insertions made one after the other share what is still to be put back.
    std::shared_ptr<quenwix::ClipboardKeeper> keeper;

    quenwix::InsertServices services() {
        return {
            .clipboard = keeper,
            .open_keyboard = [this]() -> std::expected<std::unique_ptr<platform::Keyboard>, std::string> {
                // Fails before the count goes up, so opened tells only of keyboards that were
                // really handed out. The error is read at the time of the call and may be set
                // after services().
                if (open_error) return std::unexpected(*open_error);
                ++keys.opened;
                return std::make_unique<FakeKeyboard>(keys, fail_at, key_error);
            },
            .start_detached =
                [this](std::function<void()> work) {
                    // The same kind of exception std::thread throws when the system has no thread
                    // to give. It comes before the count, so restores_started stays at 0.
                    if (restore_thread_fails) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
                    ++restores_started;
                    std::thread(std::move(work)).detach();
                },
        };
    }
};

// The modifier encloses the key: Control goes down first and up last, otherwise the window would
// receive a plain "v".
const std::vector<std::string> paste_keystroke = {"press Control", "press v", "release v", "release Control"};

// The length is in bytes: a piece of three bytes repeated 66,667 times makes 200,001.
std::string repeat(std::string_view piece, std::size_t times) {
    std::string text;
    text.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

template <class F>
bool wait_until(F&& condition, std::chrono::milliseconds timeout) {
    // The condition is tried before the clock is looked at, so one that already holds succeeds
    // whatever the timeout, and it is tried at least once.
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

}  // namespace

TEST(InsertText, refuses_empty_and_oversized_texts_without_touching_clipboard_or_keyboard) {
    struct Case {
        const char* name;
        std::string text;
        const char* error;
    };
    // The cases sit just past a limit of 200,000 bytes: 66,667 euro signs of three bytes are
    // 200,001, and one space with 200,000 letters is 200,001 as well. The 70,000 ideographic
    // spaces are 210,000 bytes, yet are refused as empty.
    const std::vector<Case> cases = {
        {"empty", "", "There is no text to insert."},
        {"spaces, tabs and line breaks", " \t\r\n \n", "There is no text to insert."},
        {"Unicode white space only", "\u3000\u00a0\u2028 ", "There is no text to insert."},
        // Empty wins over too long.
        {"white space longer than the limit", repeat(" ", 200'001), "There is no text to insert."},
        {"ideographic spaces longer than the limit", repeat("\u3000", 70'000), "There is no text to insert."},
        {"200,001 bytes", repeat("a", 200'001), "Text is too long to insert."},
        // The limit counts bytes, not characters.
        {"66,667 three-byte characters", repeat("\u20ac", 66'667), "Text is too long to insert."},
        // ...of the untrimmed text.
        {"200,000 bytes after trimming one space", " " + repeat("a", 200'000), "Text is too long to insert."},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Doubles doubles("old");
        auto inserted = quenwix::insert_text(c.text, doubles.services());
        ASSERT_FALSE(inserted);
        EXPECT_EQ(inserted.error(), c.error);
        // Even a look at the clipboard would count here, so the text has to be judged before the
        // save of the old content begins.
        EXPECT_EQ(doubles.clipboard->reads(), 0);
        EXPECT_EQ(doubles.clipboard->writes(), 0);
        EXPECT_EQ(doubles.keys.opened, 0);
    }
}

TEST(InsertText, pastes_texts_up_to_the_limit_exactly_as_given) {
    // The last three are exactly 200,000 bytes each: 200,000 letters, 66,666 times three plus two,
    // and 199,998 plus a space and a line break. White space at either end must arrive too,
    // although trimming decides whether a text is empty.
    const std::vector<std::string> texts = {
        "  two leading spaces, h\u00e9llo \u2603 and a line break\n",
        repeat("a", 200'000),
        repeat("\u20ac", 66'666) + "ab",
        repeat("a", 199'998) + " \n",
    };
    for (auto& text : texts) {
        // Cuts bytes, not characters: 40 bytes of euro signs are 13 whole ones and the first byte
        // of another. The piece only labels a failure.
        SCOPED_TRACE(text.substr(0, 40));
        Doubles doubles(std::nullopt);
        auto inserted = quenwix::insert_text(text, doubles.services());
        ASSERT_TRUE(inserted) << inserted.error();
        EXPECT_EQ(doubles.clipboard->content(), text);
        EXPECT_EQ(doubles.keys.events, paste_keystroke);
        EXPECT_EQ(doubles.keys.closed, 1);
        // The clipboard was empty, and is to be empty again.
        EXPECT_EQ(doubles.restores_started, 1);
    }
}

TEST(InsertText, restores_the_saved_content_after_the_answer_only_over_its_own_text) {
    for (bool copied_meanwhile : {false, true}) {
        SCOPED_TRACE(copied_meanwhile ? "something copied meanwhile" : "nothing copied meanwhile");
        Doubles doubles("old text");
        const auto started = Clock::now();
        auto inserted = quenwix::insert_text("new text", doubles.services());
        const auto answered = Clock::now();
        ASSERT_TRUE(inserted) << inserted.error();
        EXPECT_EQ(doubles.clipboard->content(), "new text");
        EXPECT_EQ(doubles.restores_started, 1);
        if (copied_meanwhile) {
            doubles.clipboard->copy_elsewhere("copied in between");
            // That something does not happen cannot be polled for, so the test sits out the whole
            // delay and a margin of 300 ms in which the restore thread has its turn.
            std::this_thread::sleep_for(quenwix::clipboard_restore_delay + 300ms);
            EXPECT_EQ(doubles.clipboard->content(), "copied in between");
            EXPECT_EQ(doubles.clipboard->restores(), 0);
            continue;
        }
        ASSERT_TRUE(wait_until([&] { return doubles.clipboard->content() == "old text"; }, 5s));
        const auto restored = Clock::now();
        // The answer does not wait for the restore, which waits its full delay.
        EXPECT_GE(restored - answered, quenwix::clipboard_restore_delay - 50ms);
        // The delay begins inside insert_text, after `started` and before `answered`. Measured
        // from `started` it must therefore be complete, while measured from `answered` a little
        // may be missing, for which the check above allows 50 ms.
        EXPECT_GE(restored - started, quenwix::clipboard_restore_delay);
    }
}

// When the application ends, what an insertion has yet to put back goes back
// at once, not after the rest of its delay.
TEST(InsertText, finishing_puts_back_at_once_what_an_insertion_has_yet_to_put_back) {
    Doubles doubles("old text");
    auto inserted = quenwix::insert_text("new text", doubles.services());
    ASSERT_TRUE(inserted) << inserted.error();
    doubles.keeper->finish();
    // Checked without waiting: finish() has to have put the text back by the time it returns, not
    // merely have woken a thread to do it.
    EXPECT_EQ(doubles.clipboard->content(), "old text");
    EXPECT_EQ(doubles.clipboard->restores(), 1);
    // The restore thread, once its delay is over, finds nothing left to do.
    std::this_thread::sleep_for(quenwix::clipboard_restore_delay + 300ms);
    EXPECT_EQ(doubles.clipboard->restores(), 1);
}

// Every write of an insertion, a save begun ahead included, is marked to stay
// out of the clipboard history unless the services keep it in.
TEST(InsertText, marks_its_writes_as_the_services_say) {
    using platform::ClipboardHistory;
    for (const ClipboardHistory history : {ClipboardHistory::leave_out, ClipboardHistory::keep}) {
        for (const bool write_while_focused : {false, true}) {
            SCOPED_TRACE(std::string(history == ClipboardHistory::keep ? "kept" : "left out") +
                         (write_while_focused ? ", written ahead" : ""));
            Doubles doubles("old text");
            auto services = doubles.services();
            services.write_while_focused = write_while_focused;
            // Set only when it is to be kept. In the other round the field is left alone, so that
            // round also proves that leaving out is the default.
            if (history == ClipboardHistory::keep) services.history = history;
            auto inserted = quenwix::insert_text("new text", services, quenwix::prepare_insertion(services, "new text"));
            ASSERT_TRUE(inserted) << inserted.error();
            // Exactly one entry, whether the text was written ahead or during the insertion. The
            // later restore adds none, because restore_all_if_holds records no mark.
            EXPECT_EQ(doubles.clipboard->histories(), std::vector<ClipboardHistory>{history});
        }
    }
}

// A secret the password manager will clear must not come back after the
// paste: the dictated text takes its place and stays.
TEST(InsertText, a_password_managers_secret_is_not_put_back) {
    Doubles doubles("hunter2");
    // From here on save_all returns the secret flag and no formats. Putting that back would empty
    // the clipboard, so the dictated text still being there after the delay shows that no restore
    // ran.
    doubles.clipboard->mark_secret();
    auto inserted = quenwix::insert_text("dictated", doubles.services());
    ASSERT_TRUE(inserted) << inserted.error();
    EXPECT_EQ(doubles.clipboard->content(), "dictated");
    std::this_thread::sleep_for(quenwix::clipboard_restore_delay + 300ms);
    EXPECT_EQ(doubles.clipboard->content(), "dictated");
    EXPECT_EQ(doubles.clipboard->restores(), 0);
}

TEST(InsertText, a_save_begun_ahead_is_taken_again_only_when_something_was_copied_before_the_write) {
    for (bool copied_meanwhile : {false, true}) {
        SCOPED_TRACE(copied_meanwhile ? "copied during the hand-over" : "nothing copied");
        Doubles doubles("old text");
        auto services = doubles.services();
        // Without a text there is nothing to write ahead, so this only begins the save.
        auto prepared = quenwix::prepare_insertion(services);
        // The save runs on its own thread; the hand-over would wait here.
        ASSERT_TRUE(wait_until([&] { return doubles.clipboard->reads() == 1; }, 5s));
        if (copied_meanwhile) doubles.clipboard->copy_elsewhere("copied during the hand-over");
        auto inserted = quenwix::insert_text("new text", services, std::move(prepared));
        ASSERT_TRUE(inserted) << inserted.error();
        // One read means the save begun ahead was used. After a copy it is out of date, and using
        // it would later put "old text" over what the user copied last, so a second read is
        // required.
        EXPECT_EQ(doubles.clipboard->reads(), copied_meanwhile ? 2 : 1);
        const std::string user_content = copied_meanwhile ? "copied during the hand-over" : "old text";
        EXPECT_TRUE(wait_until([&] { return doubles.clipboard->content() == user_content; }, 5s))
            << doubles.clipboard->content().value_or("(nothing)");
    }
}

// Some Wayland desktops take the clipboard only from the focused window: the
// text goes onto it before the window hides, once, and the user's content
// comes back only where a hidden window may still write.
TEST(InsertText, where_only_the_focused_window_may_write_the_text_is_on_the_clipboard_before_the_hand_over) {
    for (bool restorable : {true, false}) {
        SCOPED_TRACE(restorable ? "the desktop lets a hidden window write" : "only the focused window writes");
        Doubles doubles("old text");
        auto services = doubles.services();
        services.write_while_focused = true;
        services.restore_clipboard = restorable;
        auto prepared = quenwix::prepare_insertion(services, "new text");
        // The write may run on another thread. Without this wait the checks below, like a window
        // hiding too early, could come before the text is on the clipboard.
        prepared.wait();
        // The window hides now.
        EXPECT_EQ(doubles.clipboard->content(), "new text");
        EXPECT_EQ(doubles.keys.opened, 0);
        auto inserted = quenwix::insert_text("new text", services, std::move(prepared));
        ASSERT_TRUE(inserted) << inserted.error();
        // insert_text has to go on with the write made ahead. Writing again would fail on a
        // desktop where the window, hidden by now, may no longer write.
        EXPECT_EQ(doubles.clipboard->writes(), 1);
        EXPECT_EQ(doubles.keys.events, paste_keystroke);
        // Where a hidden window may not write, a restore could not succeed, so no thread is
        // started for it and the inserted text stays.
        EXPECT_EQ(doubles.restores_started, restorable ? 1 : 0);
        if (restorable) {
            EXPECT_TRUE(wait_until([&] { return doubles.clipboard->content() == "old text"; }, 5s));
        } else {
            std::this_thread::sleep_for(quenwix::clipboard_restore_delay + 300ms);
            EXPECT_EQ(doubles.clipboard->content(), "new text");
        }
    }

    // A text that cannot be inserted never reaches the clipboard.
    Doubles doubles("old text");
    auto services = doubles.services();
    services.write_while_focused = true;
    auto inserted = quenwix::insert_text(" \n", services, quenwix::prepare_insertion(services, " \n"));
    ASSERT_FALSE(inserted);
    EXPECT_EQ(inserted.error(), "There is no text to insert.");
    EXPECT_EQ(doubles.clipboard->writes(), 0);
    EXPECT_EQ(doubles.clipboard->content(), "old text");
}

TEST(InsertText, a_later_insertion_takes_over_the_content_an_earlier_one_has_yet_to_put_back) {
    Doubles doubles("the user's text");
    ASSERT_TRUE(quenwix::insert_text("one", doubles.services()));
    // Within the first one's restore delay.
    ASSERT_TRUE(quenwix::insert_text("two", doubles.services()));
    // At this point the clipboard held "one" when the second insertion began. Had that been saved
    // as the user's content, "one" would come back below instead of the user's text.
    EXPECT_EQ(doubles.clipboard->content(), "two");
    ASSERT_TRUE(wait_until([&] { return doubles.clipboard->content() == "the user's text"; }, 5s));
    // Gives a second restore time to show itself; without this wait the count below could be taken
    // too early.
    std::this_thread::sleep_for(quenwix::clipboard_restore_delay);
    // Put back once, by the later insertion; the earlier one's restore gave way.
    EXPECT_EQ(doubles.clipboard->restores(), 1);
    EXPECT_EQ(doubles.clipboard->content(), "the user's text");
}

// The keys follow the focused window's class; a terminal gets the text in
// PRIMARY too, and PRIMARY gets its own content back as the clipboard does.
TEST(InsertText, pastes_into_a_terminal_with_shift_insert_through_both_selections) {
    struct Case {
        const char* name;
        // What the focused_window service answers; nullopt stands for a desktop that does not
        // tell, where the keys fall back to Control and v.
        std::optional<platform::WindowClass> focused;
        bool has_primary;
        std::vector<std::string> keys;
        bool primary_written;
    };
    const std::vector<std::string> shift_insert = {"press Shift", "press Insert", "release Insert", "release Shift"};
    const std::vector<Case> cases = {
        {"xterm", platform::WindowClass{"xterm", "XTerm"}, true, shift_insert, true},
        {"mintty, where there is no PRIMARY", platform::WindowClass{"mintty", "mintty"}, false, shift_insert, false},
        {"an editor", platform::WindowClass{"mousepad", "Mousepad"}, true, paste_keystroke, false},
        {"no window told", std::nullopt, true, paste_keystroke, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Doubles doubles("clipboard before");
        auto primary = std::make_shared<FakeClipboard>("primary before");
        auto services = doubles.services();
        // Otherwise the service stays unset. The fake PRIMARY exists in every case, so the checks
        // below also show that it was left alone where it was not handed over.
        if (c.has_primary) services.primary = std::make_shared<quenwix::ClipboardKeeper>(primary);
        services.focused_window = [&] { return c.focused; };

        auto inserted = quenwix::insert_text("dictated", services);
        ASSERT_TRUE(inserted) << inserted.error();
        EXPECT_EQ(doubles.keys.events, c.keys);
        EXPECT_EQ(doubles.clipboard->content(), "dictated");
        EXPECT_EQ(primary->content(), c.primary_written ? "dictated" : "primary before");
        EXPECT_TRUE(wait_until([&] { return doubles.clipboard->content() == "clipboard before"; }, 5s));
        // Where PRIMARY was never written this holds at the first try; for xterm it waits for a
        // restore of its own, separate from the clipboard's.
        EXPECT_TRUE(wait_until([&] { return primary->content() == "primary before"; }, 5s));
    }
}

TEST(InsertText, a_failed_keystroke_keeps_the_text_on_the_clipboard_and_holds_no_key) {
    struct Case {
        std::string fail_at;
        std::vector<std::string> sent;
    };
    // What was sent before the failure, then what closing let go. With "release v" failing,
    // Control and v are both still down, so both are released by the closing, in the order they
    // were pressed.
    const std::vector<Case> cases = {
        {"press Control", {}},
        {"press v", {"press Control", "close releases Control"}},
        {"release v", {"press Control", "press v", "close releases Control", "close releases v"}},
        {"release Control", {"press Control", "press v", "release v", "close releases Control"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.fail_at);
        Doubles doubles("old text");
        doubles.fail_at = c.fail_at;
        doubles.key_error = "The keyboard layout in use has no key that types \"v\".";
        auto inserted = quenwix::insert_text("dictated", doubles.services());
        ASSERT_FALSE(inserted);
        EXPECT_EQ(inserted.error(), doubles.key_error);  // the service's words, unprefixed
        EXPECT_EQ(doubles.keys.events, c.sent);
        EXPECT_THAT(doubles.keys.held, IsEmpty());
        EXPECT_EQ(doubles.keys.closed, 1);
        // The clipboard is written before the first key is sent, so the text is there whichever
        // step fails.
        EXPECT_EQ(doubles.clipboard->content(), "dictated");
        EXPECT_EQ(doubles.restores_started, 0);  // the old text is given up
    }
}

TEST(InsertText, clipboard_and_keyboard_services_that_cannot_start_are_named_in_the_answer) {
    {
        Doubles doubles("old text");
        doubles.clipboard->fail_writes_with(
            "The native clipboard is not accessible due to being held by another party.");
        auto inserted = quenwix::insert_text("dictated", doubles.services());
        ASSERT_FALSE(inserted);
        EXPECT_EQ(inserted.error(),
                  "Could not copy text: The native clipboard is not accessible due to being held by another party.");
        // The write comes before the keyboard is opened: pasting after a refused write would
        // insert the old content.
        EXPECT_EQ(doubles.keys.opened, 0);
        EXPECT_EQ(doubles.restores_started, 0);
        EXPECT_EQ(doubles.clipboard->content(), "old text");
    }
    {
        Doubles doubles("old text");
        doubles.open_error = "there is no X display to send keys to (DISPLAY is not set)";
        auto inserted = quenwix::insert_text("dictated", doubles.services());
        ASSERT_FALSE(inserted);
        EXPECT_EQ(inserted.error(), "Text copied to clipboard, but input permission is unavailable: there is no X "
                                    "display to send keys to (DISPLAY is not set)");
        // By the time opening fails the write is done, which is why the message says the text was
        // copied. The old text is not put back, or that message would stop being true.
        EXPECT_EQ(doubles.clipboard->content(), "dictated");
        EXPECT_EQ(doubles.restores_started, 0);
    }
}

TEST(InsertText, a_restore_thread_that_cannot_start_ends_the_job_abnormally_after_the_paste) {
    Doubles doubles("old text");
    doubles.restore_thread_fails = true;
    shell::TaskRuntime runtime(2);
    std::promise<std::expected<std::monostate, std::string>> done;
    runtime.spawn_blocking<std::monostate>(
        "insert_text_into_app",
        [&]() -> std::expected<std::monostate, std::string> {
            // An ordinary failure would arrive as its bare message. The "task ... panicked"
            // wording expected below can only come from an exception leaving this function, which
            // the runtime turns into an error.
            if (auto inserted = quenwix::insert_text("dictated", doubles.services()); !inserted)
                return std::unexpected(inserted.error());
            return std::monostate{};
        },
        [&](std::expected<std::monostate, std::string> outcome) { done.set_value(std::move(outcome)); });
    // Blocks until the completion callback has set the promise, so the checks below run after the
    // job has ended.
    auto outcome = done.get_future().get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "task insert_text_into_app panicked with message \"failed to spawn thread\"");
    // The whole keystroke is there: the thread is started only after the paste, and its failure
    // takes back neither the keys nor the text.
    EXPECT_EQ(doubles.keys.events, paste_keystroke);
    EXPECT_EQ(doubles.clipboard->content(), "dictated");
}

namespace {

// Keys of several connections in one log, each step taking a moment, as a
// real keystroke does.
struct SharedKeyLog {
    // Needed because both insertions log from threads of their own.
    std::mutex mutex;
    std::vector<std::string> events;
};

class SlowKeyboard : public platform::Keyboard {
public:
    SlowKeyboard(SharedKeyLog& log, std::string who) : log_(log), who_(std::move(who)) {}
    std::expected<void, std::string> press(platform::Key key) override { return step("press " + name_of(key)); }
    std::expected<void, std::string> release(platform::Key key) override { return step("release " + name_of(key)); }

private:
    std::expected<void, std::string> step(std::string event) {
        {
            std::lock_guard lock(log_.mutex);
            log_.events.push_back(who_ + ": " + event);
        }
        // The lock is already released, so for 5 ms after each step the other connection could log
        // a key in between, if nothing kept the two pastes apart.
        std::this_thread::sleep_for(5ms);
        return {};
    }
    SharedKeyLog& log_;
    std::string who_;
};

}  // namespace

TEST(InsertText, overlapping_insertions_send_their_keystrokes_one_after_the_other) {
    SharedKeyLog log;
    auto clipboard = std::make_shared<FakeClipboard>(std::nullopt);
    auto keeper = std::make_shared<quenwix::ClipboardKeeper>(clipboard);
    // `who` is captured by value because the opener runs after this lambda has returned. The
    // restore work is dropped unrun: only the order of the keys matters here.
    auto services_for = [&](std::string who) {
        return quenwix::InsertServices{
            .clipboard = keeper,
            .open_keyboard = [&log, who]() -> std::expected<std::unique_ptr<platform::Keyboard>, std::string> {
                return std::make_unique<SlowKeyboard>(log, who);
            },
            .start_detached = [](std::function<void()>) {},
        };
    };
    // With launch::async both really run at the same time. A deferred call would run only inside
    // get(), one after the other, and the test would pass without proving anything.
    auto first = std::async(std::launch::async, [&] { return quenwix::insert_text("one", services_for("A")); });
    auto second = std::async(std::launch::async, [&] { return quenwix::insert_text("two", services_for("B")); });
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());

    // Interleaved keys would release one paste's Control under the other's "v".
    ASSERT_EQ(log.events.size(), 8u);
    // Either insertion may come first, so the order is read from the log: "B: press Control" gives
    // "B", and then all four keys of B are expected before the first of A.
    const std::string who_first = log.events[0].substr(0, 1);
    const std::string who_second = who_first == "A" ? "B" : "A";
    std::vector<std::string> expected;
    for (auto& who : {who_first, who_second})
        for (auto& key : paste_keystroke) expected.push_back(who + ": " + key);
    EXPECT_EQ(log.events, expected);
}

// --- the command through the dispatcher --------------------------------------

namespace {

// Records when it was hidden, and reports itself hidden from then on.
class HidingWindow : public test::FakeWindow {
public:
    // Notes the time and then reports a failure, so one double shows both that hiding was asked
    // for and that its failure does not end the command.
    std::expected<void, std::string> hide() override {
        std::lock_guard lock(mutex_);
        hidden_at_ = Clock::now();
        return std::unexpected(std::string("the window is gone"));  // to be ignored
    }
    shell::WindowState state() const override {
        auto state = test::FakeWindow::state();
        // Follows the hide request although that reported an error, so code that waits for the
        // window to disappear sees it gone.
        state.visible = !hidden_at();
        return state;
    }

    std::optional<Clock::time_point> hidden_at() const {
        std::lock_guard lock(mutex_);
        return hidden_at_;
    }

private:
    // Mutable because the const readers must lock as well: the command may hide the window on
    // another thread than the test's.
    mutable std::mutex mutex_;
    std::optional<Clock::time_point> hidden_at_;
};

class AppWithWindow : public test::FakeApp {
public:
    std::shared_ptr<HidingWindow> main = std::make_shared<HidingWindow>();
    std::shared_ptr<shell::Window> window(std::string_view label) override {
        if (label == "main") return main;
        return nullptr;
    }
};

struct Answer {
    shell::Reply reply;
    // Taken inside the responder, so it is the time of the answer and not the later time at which
    // the test collects it.
    Clock::time_point at;
};

// Calls `insert_text_into_app` with `payload_json` and returns the future answer.
std::future<Answer> call_insert(shell::AppHandle& app, std::string payload_json) {
    quenwix::Backend backend;
    // Shared with the responder, because the answer may come after this function has returned and
    // the promise must live until then.
    auto answer = std::make_shared<std::promise<Answer>>();
    auto future = answer->get_future();
    shell::Invocation call{
        .command = "insert_text_into_app",
        .payload = {shell::Payload::Kind::json, std::move(payload_json)},
        .window_label = "main",
        .responder = shell::Responder([answer](shell::Reply reply) { answer->set_value({std::move(reply), Clock::now()}); }),
    };
    // True says only that the command is known. Bad arguments also give true and are reported
    // through the answer.
    EXPECT_TRUE(quenwix::dispatch_command(app, call, backend));
    return future;
}

}  // namespace

TEST(InsertTextIntoApp, refuses_a_missing_text_before_touching_the_window) {
    AppWithWindow app;
    auto answer = call_insert(app, "{}");
    // A bounded wait, so that a lost answer fails the test instead of leaving it stuck in get().
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    auto reply = answer.get().reply;
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.body,
              "invalid args `text` for command `insert_text_into_app`: command insert_text_into_app missing "
              "required key text");
    EXPECT_FALSE(app.main->hidden_at());
}

TEST(InsertTextIntoApp, refuses_white_space_only_after_hiding_the_window_and_handing_over_the_focus) {
    AppWithWindow app;
    const auto called = Clock::now();
    auto answer = call_insert(app, R"({"text": " \t\n"})");
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    auto [reply, at] = answer.get();
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.body, "There is no text to insert.");
    // The failed hide request does not stop the command.
    auto hidden = app.main->hidden_at();
    ASSERT_TRUE(hidden);
    EXPECT_GE(*hidden, called);
    // The refusal comes no sooner than the hand-over wait after the hiding, so the text is judged
    // only after the focus has been given away, unlike a missing one, which is refused at once.
    EXPECT_GE(at - *hidden, quenwix::focus_hand_over_wait);
}

TEST(InsertTextIntoApp, without_a_window_still_waits_and_overlapping_calls_each_answer) {
    test::FakeApp app;  // no window "main"
    const auto called = Clock::now();
    // Both calls are begun before either answer is collected, so their waits overlap. The second
    // also carries a key the command does not know, which must not disturb it.
    auto first = call_insert(app, R"({"text": ""})");
    auto second = call_insert(app, R"({"text": "\n", "extra": 1})");
    for (auto* answer : {&first, &second}) {
        ASSERT_EQ(answer->wait_for(5s), std::future_status::ready);
        auto [reply, at] = answer->get();
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.body, "There is no text to insert.");
        // No window was hidden that could give a starting time, so the wait is measured from
        // before the first call; this is a lower bound for both.
        EXPECT_GE(at - called, quenwix::focus_hand_over_wait);
    }
}

// --- opening the keyboard service ---------------------------------------------

TEST(Keyboard, cannot_open_without_a_display_and_says_why) {
    struct Case {
        const char* display;
        const char* wayland;
        const char* error;
    };
    // A null pointer leaves the variable unset, and an empty DISPLAY must count as unset too. The
    // third case relies on no X server running as display 97 on the test machine.
    const Case cases[] = {
        {nullptr, nullptr, "there is no X display to send keys to (DISPLAY is not set)"},
        {"", nullptr, "there is no X display to send keys to (DISPLAY is not set)"},
        {":97", nullptr, "cannot connect to the X server at \":97\""},
        // Wayland: the compositor's virtual keyboard, else the desktop portal.
        {":97", "/nonexistent/wayland-0",
         "cannot connect to the Wayland compositor at \"/nonexistent/wayland-0\", and this desktop offers no remote "
         "desktop portal to type with"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.error);
        // Made anew for each case, so that each one sets up its variables from the start.
        posix_env::ScopedEnv environment;
        environment.unset("GDK_BACKEND");
        // No desktop portal to be found on a session bus.
        environment.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
        // Both variables are handled in every case, even the unset ones: a display inherited from
        // the developer's desktop would otherwise let the keyboard open.
        for (auto [name, value] : {std::pair{"DISPLAY", c.display}, std::pair{"WAYLAND_DISPLAY", c.wayland}}) {
            if (value)
                environment.set(name, value);
            else
                environment.unset(name);
        }
        // The real service, not a double, so a success here would mean that an actual display had
        // been reached.
        auto keyboard = platform::open_keyboard();
        ASSERT_FALSE(keyboard);
        EXPECT_EQ(keyboard.error(), c.error);
    }
}
