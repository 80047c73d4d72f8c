// Text insertion on the Windows services: the clipboard, simulated keys, and a
// paste into the EDIT control of another process.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/src/insert.h"
#include "desktop.h"
#include "platform/clipboard.h"
#include "platform/keyboard.h"
#include "platform/wide_win32.h"

namespace {

using namespace std::chrono_literals;

constexpr const wchar_t* privacy_marks[] = {
    L"ExcludeClipboardContentFromMonitorProcessing",
    L"CanIncludeInClipboardHistory",
    L"CanUploadToCloudClipboard",
};

// Opens the clipboard for a test's own raw work, waiting out a restore
// thread that may have it open for a moment. With a window of its own: Wine
// tells openers apart by window only.
class RawClipboard {
public:
    RawClipboard()
        : window_(CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr)) {
        open_ = window_ && desktop::wait_until([this] { return OpenClipboard(window_) != 0; }, 5s);
    }
    ~RawClipboard() {
        if (open_) CloseClipboard();
        if (window_) DestroyWindow(window_);
    }
    bool open() const { return open_; }

private:
    HWND window_;
    bool open_;
};

void place(UINT format, const void* data, std::size_t size) {
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, size);
    std::memcpy(GlobalLock(memory), data, size);
    GlobalUnlock(memory);
    SetClipboardData(format, memory);
}

// A text with the marks that keep it out of the history, the cloud clipboard
// and (from the first mark on) clipboard monitors, as a password manager
// leaves a secret.
void put_marked_text(const std::wstring& text, std::size_t first_mark = 0) {
    RawClipboard clipboard;
    ASSERT_TRUE(clipboard.open());
    EmptyClipboard();
    place(CF_UNICODETEXT, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    const DWORD no = 0;
    for (std::size_t i = first_mark; i < std::size(privacy_marks); ++i)
        place(RegisterClipboardFormatW(privacy_marks[i]), &no, sizeof no);
}

// Privacy marks with their DWORD values.
using Marks = std::vector<std::pair<std::wstring, DWORD>>;

// Which privacy marks the clipboard carries.
Marks marks_on_clipboard() {
    RawClipboard clipboard;
    Marks found;
    for (const wchar_t* mark : privacy_marks) {
        const UINT format = RegisterClipboardFormatW(mark);
        if (!IsClipboardFormatAvailable(format)) continue;
        DWORD value = 0xFFFFFFFF;
        if (HANDLE data = GetClipboardData(format); data && GlobalSize(data) >= sizeof value) {
            std::memcpy(&value, GlobalLock(data), sizeof value);
            GlobalUnlock(data);
        }
        found.emplace_back(mark, value);
    }
    return found;
}

// What a text left out of the history carries: every mark, each a DWORD 0.
const Marks every_mark = {{privacy_marks[0], 0}, {privacy_marks[1], 0}, {privacy_marks[2], 0}};

std::optional<std::string> clipboard_text() { return platform::system_clipboard().read_text(); }

// The system's services with the page's "Keep dictations in the clipboard
// history" on: the dictated text carries no marks.
quenwix::InsertServices history_kept_services() {
    auto services = quenwix::system_insert_services();
    services.history = platform::ClipboardHistory::keep;
    return services;
}

// Who the system takes for the clipboard's owner: the class of a window of
// this process, or what else it is. Windows refuses SetClipboardData after
// EmptyClipboard without an owner; Wine does not, so the owner is checked.
std::string clipboard_owner() {
    HWND owner = GetClipboardOwner();
    if (!owner) return "no owner";
    DWORD process = 0;
    GetWindowThreadProcessId(owner, &process);
    if (process != GetCurrentProcessId()) return "another process's window";
    wchar_t name[64] = {};
    GetClassNameW(owner, name, 64);
    return platform::win32::from_wide(name);
}

// A window of another process with an EDIT control that has the focus.
class PasteTarget {
public:
    // A terminal: a window of the class "mintty" that keeps the focus itself.
    struct Terminal {};

    PasteTarget() : PasteTarget(L"QuenwixPasteTarget", L"EDIT", L"") {}
    explicit PasteTarget(Terminal) : PasteTarget(L"mintty", L"STATIC", L" mintty") {}

    PasteTarget(const wchar_t* window_class, const wchar_t* field_class, const wchar_t* mode)
        : title_(L"Quenwix paste target " + std::to_wstring(GetCurrentProcessId()) + L"-" +
                 std::to_wstring(++count_)),
          tool_(L"\"" + desktop::tool_path(L"paste_target.exe").wstring() + L"\" \"" + title_ + L"\"" + mode),
          focus_on_window_(std::wstring_view(field_class) == L"STATIC") {
        desktop::wait_until([&] {
            window_ = FindWindowW(window_class, title_.c_str());
            if (window_ && !edit_) edit_ = FindWindowExW(window_, nullptr, field_class, nullptr);
            return ready();
        });
    }
    ~PasteTarget() {
        if (window_) PostMessageW(window_, WM_CLOSE, 0, 0);
        tool_.wait(5000);
    }

    // In the foreground with the keyboard focus in its EDIT control.
    bool ready() const {
        GUITHREADINFO info{};
        info.cbSize = sizeof info;
        return edit_ && GetForegroundWindow() == window_ &&
               GetGUIThreadInfo(GetWindowThreadProcessId(window_, nullptr), &info) &&
               info.hwndFocus == (focus_on_window_ ? window_ : edit_);
    }
    // Back in the foreground with the focus, as a user's click would put it.
    bool bring_to_front() {
        if (!ready() && window_) SetForegroundWindow(window_);
        return desktop::wait_until([this] { return ready(); }, 5s);
    }

    std::string text() const {
        DWORD_PTR length = 0;
        if (!SendMessageTimeoutW(edit_, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 5000, &length)) return "<no answer>";
        std::wstring text(length + 1, L'\0');
        DWORD_PTR copied = 0;
        SendMessageTimeoutW(edit_, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()), SMTO_ABORTIFHUNG,
                            5000, &copied);
        text.resize(copied);
        return platform::win32::from_wide(text);
    }

    // Waits for the text to become `expected`; gives what it holds then.
    std::string wait_for(const std::string& expected) const {
        desktop::wait_until([&] { return text() == expected; }, 5s);
        return text();
    }

private:
    static inline int count_ = 0;
    std::wstring title_;
    desktop::Tool tool_;
    bool focus_on_window_;
    HWND window_ = nullptr;
    HWND edit_ = nullptr;
};

TEST(InsertText, pastes_into_the_focused_program_and_puts_the_old_text_back_later) {
    ASSERT_TRUE(platform::system_clipboard().write_text("the user's own clipboard text"));
    EXPECT_EQ(clipboard_owner(), "QuenwixClipboardOwner");
    PasteTarget target;
    ASSERT_TRUE(target.ready()) << "the paste target did not come to the foreground";

    // Untrimmed, with characters well outside ASCII and a line break.
    const std::string text = "  Grüße aus Köln — 日本語 \xF0\x9F\x8E\x99\r\nzweite Zeile\r\n";
    ASSERT_TRUE(quenwix::insert_text(text));

    // Nothing here opens the clipboard until the paste has landed: the target
    // reads it some time after the keystroke, and finding it open, pastes nothing.
    EXPECT_EQ(target.wait_for(text), text);

    EXPECT_TRUE(desktop::wait_until([] { return clipboard_text() == "the user's own clipboard text"; }, 5s))
        << "the clipboard holds " << clipboard_text().value_or("no text");
    EXPECT_EQ(clipboard_owner(), "QuenwixClipboardOwner") << "after the restore";
    EXPECT_TRUE(marks_on_clipboard().empty()) << "an unmarked text comes back unmarked";
}

// When the application ends during the wait before the restore, the old text
// goes back at once: the system keeps what we put on the clipboard after we
// exit, but not what we had yet to put there.
TEST(InsertText, finishing_puts_the_old_text_back_at_once) {
    ASSERT_TRUE(platform::system_clipboard().write_text("copied before the window closed"));
    PasteTarget target;
    ASSERT_TRUE(target.ready()) << "the paste target did not come to the foreground";
    ASSERT_TRUE(quenwix::insert_text("dictated"));
    quenwix::finish_insertions();
    EXPECT_EQ(clipboard_text(), "copied before the window closed");
    EXPECT_EQ(clipboard_owner(), "QuenwixClipboardOwner");
    EXPECT_EQ(target.wait_for("dictated"), "dictated");
}

// A terminal takes Control+V as a character for its shell; it pastes on
// Shift+Insert. Everything else gets Control+V as before.
TEST(InsertText, pastes_into_a_terminal_with_shift_insert_and_elsewhere_with_control_v) {
    for (bool terminal : {true, false}) {
        SCOPED_TRACE(terminal ? "mintty" : "EDIT control");
        ASSERT_TRUE(platform::system_clipboard().write_text("before"));
        std::optional<PasteTarget> target;
        if (terminal) {
            target.emplace(PasteTarget::Terminal{});
        } else {
            target.emplace();
        }
        ASSERT_TRUE(target->ready()) << "the paste target did not come to the foreground";
        const std::string text = "echo Grüße \u2014 dictated";
        ASSERT_TRUE(quenwix::insert_text(text));
        EXPECT_EQ(target->wait_for(text), text);
        EXPECT_TRUE(desktop::wait_until([] { return clipboard_text() == "before"; }, 5s))
            << "the clipboard holds " << clipboard_text().value_or("no text");
    }
}

// The dictated text stays out of the history unless the page's setting keeps
// it there; either way the old text goes back with its own marks, not ours.
TEST(InsertText, marks_the_dictated_text_and_puts_an_old_text_back_with_its_own_marks) {
    const struct {
        const char* setting;
        quenwix::InsertServices services;
        Marks dictated_marks;
    } rows[] = {
        {"left out of the history (the default)", quenwix::system_insert_services(), every_mark},
        {"kept in the history", history_kept_services(), {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.setting);
        put_marked_text(L"kept out of the history", 1);
        ASSERT_TRUE(quenwix::insert_text("dictated words", row.services));
        EXPECT_EQ(clipboard_text(), "dictated words");
        EXPECT_EQ(marks_on_clipboard(), row.dictated_marks) << "on the dictated text";

        ASSERT_TRUE(desktop::wait_until([] { return clipboard_text() == "kept out of the history"; }, 5s));
        const Marks kept_out = {{privacy_marks[1], 0}, {privacy_marks[2], 0}};
        EXPECT_EQ(marks_on_clipboard(), kept_out);
    }
}

// A secret the password manager will clear must not come back after the
// paste: the dictated text takes its place and stays. With the history kept,
// the dictated text has no marks of its own, so a mark left on the clipboard
// would be the secret's.
TEST(InsertText, a_password_managers_secret_is_not_put_back) {
    put_marked_text(L"correct horse battery staple");
    ASSERT_TRUE(quenwix::insert_text("dictated words", history_kept_services()));
    std::this_thread::sleep_for(quenwix::clipboard_restore_delay + 1s);
    EXPECT_EQ(clipboard_text(), "dictated words");
    EXPECT_TRUE(marks_on_clipboard().empty());
}

// The first dictation's text took the secret's place and is the user's
// clipboard now: it carries the secret's mark, being left out of the history,
// and still is no secret.
TEST(InsertText, after_a_secret_a_second_dictation_puts_back_the_first_with_its_marks) {
    put_marked_text(L"correct horse battery staple");
    ASSERT_TRUE(quenwix::insert_text("first dictation"));
    ASSERT_TRUE(quenwix::insert_text("second dictation"));
    EXPECT_TRUE(desktop::wait_until([] { return clipboard_text() == "first dictation"; }, 5s))
        << "the clipboard holds " << clipboard_text().value_or("no text");
    EXPECT_EQ(marks_on_clipboard(), every_mark);
}

TEST(WindowsClipboard, a_write_left_out_of_the_history_carries_every_mark_and_a_kept_one_none) {
    auto& clipboard = platform::system_clipboard();
    // In this order, each kept write follows a marked one: it must not leave
    // that one's marks behind.
    const struct {
        const char* write;
        std::optional<platform::ClipboardHistory> history;  // none: write_text, as the page's copy button
        Marks marks;
    } rows[] = {
        {"left out", platform::ClipboardHistory::leave_out, every_mark},
        {"kept", platform::ClipboardHistory::keep, {}},
        {"left out again", platform::ClipboardHistory::leave_out, every_mark},
        {"the page's copy button", std::nullopt, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.write);
        const std::string text = std::string("Grüße, ") + row.write;
        ASSERT_TRUE(row.history ? clipboard.write_text_marked(text, *row.history).has_value()
                                : clipboard.write_text(text).has_value());
        EXPECT_EQ(clipboard_text(), text);
        EXPECT_EQ(marks_on_clipboard(), row.marks);
        EXPECT_EQ(clipboard_owner(), "QuenwixClipboardOwner");
    }
}

// The same marked text, byte for byte, on the clipboard: a password manager's
// secret when another program put it there; ours is saved like any content and
// goes back with its marks.
TEST(WindowsClipboard, marked_text_is_a_secret_only_when_another_program_put_it_there) {
    auto& clipboard = platform::system_clipboard();
    const struct {
        const char* writer;
        std::function<void()> put;
        bool secret;
    } rows[] = {
        {"Quenwix", [&] { (void)clipboard.write_text_marked("marked words", platform::ClipboardHistory::leave_out); },
         false},
        {"another program", [] { put_marked_text(L"marked words"); }, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.writer);
        row.put();
        ASSERT_EQ(marks_on_clipboard(), every_mark) << "the fixture's text is not marked";
        auto saved = clipboard.save_all();
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->secret, row.secret);
        if (row.secret) {
            EXPECT_TRUE(saved->formats.empty()) << "a secret was read";
            continue;
        }
        auto over = clipboard.write_text_marked("dictated over it", platform::ClipboardHistory::keep);
        ASSERT_TRUE(over);
        EXPECT_EQ(clipboard.restore_all_if_holds(*saved, *over), true);
        EXPECT_EQ(clipboard_text(), "marked words");
        EXPECT_EQ(marks_on_clipboard(), every_mark);
    }
}

// What a program puts on the clipboard: formats and their data.
using Content = std::vector<std::pair<UINT, std::string>>;

std::string wide_bytes(const std::wstring& text) {
    return std::string(reinterpret_cast<const char*>(text.c_str()), (text.size() + 1) * sizeof(wchar_t));
}

// A 1x1 picture in 32 bits, as a device-independent bitmap.
std::string one_pixel_dib(DWORD pixel) {
    BITMAPINFOHEADER header{};
    header.biSize = sizeof header;
    header.biWidth = 1;
    header.biHeight = 1;
    header.biPlanes = 1;
    header.biBitCount = 32;
    header.biCompression = BI_RGB;
    std::string data(reinterpret_cast<const char*>(&header), sizeof header);
    data.append(reinterpret_cast<const char*>(&pixel), sizeof pixel);
    return data;
}

void put(const Content& content) {
    RawClipboard clipboard;
    ASSERT_TRUE(clipboard.open());
    EmptyClipboard();
    for (const auto& [format, data] : content) place(format, data.data(), data.size());
}

// The format's data as the clipboard gives it now; nothing when it is not there.
std::optional<std::string> get(UINT format, std::size_t size) {
    RawClipboard clipboard;
    if (!IsClipboardFormatAvailable(format)) return std::nullopt;
    HANDLE data = GetClipboardData(format);
    if (!data) return std::nullopt;
    const auto* bytes = static_cast<const char*>(GlobalLock(data));
    // The system may round a memory block up.
    std::string copy(bytes, std::min<std::size_t>(size, GlobalSize(data)));
    GlobalUnlock(data);
    return copy;
}

int formats_on_clipboard() {
    RawClipboard clipboard;
    return CountClipboardFormats();
}

// Whatever the clipboard held before, it holds again once the insertion is
// over, unless something newer was copied meanwhile, which stays; two
// insertions that overlap each paste their own text and give back what was
// there before the first.
TEST(InsertText, the_clipboard_ends_with_the_users_newest_content) {
    const UINT html = RegisterClipboardFormatW(L"HTML Format");
    const std::string html_data = "Version:0.9\r\nStartHTML:0\r\n<b>bold</b> words";
    Content marked_text = {{CF_UNICODETEXT, wide_bytes(L"correct horse")}};
    const DWORD no = 0;
    for (const wchar_t* mark : privacy_marks)
        marked_text.emplace_back(RegisterClipboardFormatW(mark), std::string(reinterpret_cast<const char*>(&no), sizeof no));
    const std::pair<const char*, Content> befores[] = {
        {"a text", {{CF_UNICODETEXT, wide_bytes(L"the user's text")}}},
        {"an image", {{CF_DIB, one_pixel_dib(0x00FF8000)}}},
        {"HTML with its text", {{html, html_data}, {CF_UNICODETEXT, wide_bytes(L"bold words")}}},
        {"nothing", {}},
        {"a password with its marks", marked_text},
    };
    const std::pair<const char*, Content> durings[] = {
        {"nothing copied", {}},
        {"a text copied", {{CF_UNICODETEXT, wide_bytes(L"copied meanwhile")}}},
        {"an image copied", {{CF_DIB, one_pixel_dib(0x000000FF)}}},
    };

    // With the history kept the dictated text has no marks of its own, so a
    // mark left on the clipboard would be the secret's.
    const quenwix::InsertServices services = history_kept_services();
    PasteTarget target;
    ASSERT_TRUE(target.ready()) << "the paste target did not come to the foreground";
    std::string pasted;
    int row = 0;
    for (const auto& [before_name, before] : befores) {
        for (const auto& [during_name, during] : durings) {
            for (int insertions : {1, 2}) {
                SCOPED_TRACE(std::string("before: ") + before_name + "; during: " + during_name + "; " +
                             std::to_string(insertions) + " insertion(s)");
                ASSERT_TRUE(target.bring_to_front()) << "the paste target lost the focus";
                put(before);
                const std::string id = "row " + std::to_string(row++);
                const std::string one = id + " one\r\n";
                const std::string two = id + " two\r\n";
                if (insertions == 1) {
                    ASSERT_TRUE(quenwix::insert_text(one, services));
                } else {
                    auto first = std::async(std::launch::async, [&] { return quenwix::insert_text(one, services); });
                    auto second = std::async(std::launch::async, [&] { return quenwix::insert_text(two, services); });
                    ASSERT_TRUE(first.get());
                    ASSERT_TRUE(second.get());
                }
                // The target: each text once, in the order of the keystrokes.
                const std::string in_order = pasted + one + (insertions == 2 ? two : "");
                const std::string reversed = pasted + two + one;
                std::string now;
                EXPECT_TRUE(desktop::wait_until(
                    [&] { return (now = target.text()) == in_order || (insertions == 2 && now == reversed); }, 5s))
                    << "the target holds \"" << now.substr(std::min(pasted.size(), now.size())) << "\"";
                pasted = now;
                // Once the paste has landed: the target, finding the clipboard
                // open, would paste nothing.
                if (!during.empty()) put(during);

                // The clipboard 1 s after the answer.
                std::this_thread::sleep_for(1s);
                // A secret stays replaced by what was dictated (with two
                // insertions, the second puts back the first one's text).
                if (before == marked_text && during.empty()) {
                    std::optional<std::string> got;
                    EXPECT_TRUE(desktop::wait_until(
                        [&] { return (got = clipboard_text()) == one || got == two; }, 4s))
                        << "the clipboard holds " << got.value_or("no text");
                    EXPECT_TRUE(marks_on_clipboard().empty()) << "the secret came back";
                    continue;
                }
                const Content& expected = during.empty() ? before : during;
                if (expected.empty()) {
                    EXPECT_TRUE(desktop::wait_until([] { return formats_on_clipboard() == 0; }, 4s))
                        << formats_on_clipboard() << " formats on the clipboard";
                }
                for (const auto& [format, data] : expected) {
                    std::optional<std::string> got;
                    EXPECT_TRUE(desktop::wait_until([&] { return (got = get(format, data.size())) == data; }, 4s))
                        << "format " << format << (got ? " differs" : " is missing");
                }
                // Pictures come back in every form, made again from the memory one.
                if (!expected.empty() && expected[0].first == CF_DIB) {
                    RawClipboard clipboard;
                    EXPECT_TRUE(IsClipboardFormatAvailable(CF_BITMAP));
                }
            }
        }
    }
}

// Above the limit of what is kept in memory, only the text (with its marks)
// comes back.
TEST(InsertText, a_huge_format_on_the_clipboard_keeps_only_its_text) {
    const UINT huge = RegisterClipboardFormatW(L"Quenwix huge test format");
    {
        RawClipboard clipboard;
        ASSERT_TRUE(clipboard.open());
        EmptyClipboard();
        const std::wstring text = L"the user's text";
        place(CF_UNICODETEXT, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
        const std::string big(platform::saved_clipboard_limit + 1024 * 1024, 'x');
        place(huge, big.data(), big.size());
    }
    ASSERT_TRUE(quenwix::insert_text("dictated words"));
    ASSERT_TRUE(desktop::wait_until([] { return clipboard_text() == "the user's text"; }, 5s))
        << "the clipboard holds " << clipboard_text().value_or("no text");
    RawClipboard clipboard;
    EXPECT_FALSE(IsClipboardFormatAvailable(huge));
}

// A window of another thread holds the clipboard open for a while, as another
// program's would. (Wine lets two threads open it at once when neither names a
// window, so the holder needs one.)
class ClipboardHolder {
public:
    explicit ClipboardHolder(std::chrono::milliseconds hold) {
        thread_ = std::thread([this, hold] {
            HWND window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
            opened_ = window && desktop::wait_until([window] { return OpenClipboard(window) != 0; }, 5s);
            holding_ = true;
            std::this_thread::sleep_for(hold);
            if (opened_) CloseClipboard();
            if (window) DestroyWindow(window);
        });
        desktop::wait_until([this] { return holding_.load(); });
    }
    ~ClipboardHolder() { thread_.join(); }
    bool holding() const { return opened_; }

private:
    std::thread thread_;
    std::atomic<bool> holding_ = false;
    std::atomic<bool> opened_ = false;
};

TEST(InsertText, waits_briefly_for_a_busy_clipboard_then_reports_it_held_by_another_party) {
    ASSERT_TRUE(platform::system_clipboard().write_text("before"));
    {
        ClipboardHolder holder(100ms);
        ASSERT_TRUE(holder.holding());
        EXPECT_TRUE(platform::system_clipboard().write_text("after a short wait"));
    }
    EXPECT_EQ(clipboard_text(), "after a short wait");

    {
        ClipboardHolder holder(3s);
        ASSERT_TRUE(holder.holding());
        auto inserted = quenwix::insert_text("dictated words");
        ASSERT_FALSE(inserted) << "inserted while another party held the clipboard";
        EXPECT_EQ(inserted.error(),
                  "Could not copy text: The native clipboard is not accessible due to being held by another party.");
    }
    EXPECT_EQ(clipboard_text(), "after a short wait");
}

TEST(SimulatedKeys, type_each_character_with_the_modifiers_the_layout_needs) {
    PasteTarget target;
    ASSERT_TRUE(target.ready()) << "the paste target did not come to the foreground";
    auto keyboard = platform::open_keyboard();
    ASSERT_TRUE(keyboard);
    const std::u32string typed = U"aZ1!? v";
    for (char32_t c : typed) ASSERT_TRUE((*keyboard)->click(platform::Key::typing(c)));
    EXPECT_EQ(target.wait_for("aZ1!? v"), "aZ1!? v");
}

bool down(int virtual_key) { return (GetAsyncKeyState(virtual_key) & 0x8000) != 0; }

TEST(SimulatedKeys, closing_the_connection_lets_go_of_every_key_still_down) {
    auto keyboard = platform::open_keyboard();
    ASSERT_TRUE(keyboard);
    ASSERT_TRUE((*keyboard)->press(platform::Key::control()));
    ASSERT_TRUE((*keyboard)->press(platform::Key::typing(U'V')));  // Shift and V
    ASSERT_TRUE(desktop::wait_until([] { return down(VK_CONTROL) && down(VK_SHIFT) && down('V'); }, 2s))
        << "the keys never went down, so their release proves nothing";
    keyboard->reset();
    EXPECT_TRUE(desktop::wait_until([] { return !down(VK_CONTROL) && !down(VK_SHIFT) && !down('V'); }, 2s));
}

TEST(SimulatedKeys, a_character_without_a_key_in_the_layout_fails_with_the_services_words) {
    auto keyboard = platform::open_keyboard();
    ASSERT_TRUE(keyboard);
    for (char32_t c : {U'\u4E00', U'\U0001F3A4'}) {
        EXPECT_EQ((*keyboard)->press(platform::Key::typing(c)),
                  std::unexpected(std::string("you tried to simulate invalid input: (key state could not be "
                                              "converted to u32)")))
            << "U+" << std::hex << static_cast<unsigned>(c);
    }
}

}  // namespace
