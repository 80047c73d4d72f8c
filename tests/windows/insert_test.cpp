// Text insertion on the Windows services: the clipboard, simulated keys, and a
// paste into the EDIT control of another process.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstring>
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

// A text as a password manager leaves it: kept out of the history, the cloud
// clipboard and clipboard monitors.
void put_marked_text(const std::wstring& text) {
    RawClipboard clipboard;
    ASSERT_TRUE(clipboard.open());
    EmptyClipboard();
    place(CF_UNICODETEXT, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    const DWORD no = 0;
    for (const wchar_t* mark : privacy_marks) place(RegisterClipboardFormatW(mark), &no, sizeof no);
}

// Which privacy marks the clipboard carries, with their DWORD values.
std::vector<std::pair<std::wstring, DWORD>> marks_on_clipboard() {
    RawClipboard clipboard;
    std::vector<std::pair<std::wstring, DWORD>> found;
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

std::optional<std::string> clipboard_text() { return platform::system_clipboard().read_text(); }

// A window of another process with an EDIT control that has the focus.
class PasteTarget {
public:
    PasteTarget()
        : title_(L"Quenwix paste target " + std::to_wstring(GetCurrentProcessId()) + L"-" +
                 std::to_wstring(++count_)),
          tool_(L"\"" + desktop::tool_path(L"paste_target.exe").wstring() + L"\" \"" + title_ + L"\"") {
        desktop::wait_until([this] {
            window_ = FindWindowW(L"QuenwixPasteTarget", title_.c_str());
            if (window_ && !edit_) edit_ = FindWindowExW(window_, nullptr, L"EDIT", nullptr);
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
               GetGUIThreadInfo(GetWindowThreadProcessId(window_, nullptr), &info) && info.hwndFocus == edit_;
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
    HWND window_ = nullptr;
    HWND edit_ = nullptr;
};

TEST(InsertText, pastes_into_the_focused_program_and_puts_the_old_text_back_later) {
    ASSERT_TRUE(platform::system_clipboard().write_text("the user's own clipboard text"));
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
    EXPECT_TRUE(marks_on_clipboard().empty()) << "an unmarked text comes back unmarked";
}

TEST(InsertText, puts_an_old_text_back_with_the_marks_that_kept_it_out_of_the_history) {
    put_marked_text(L"correct horse battery staple");
    ASSERT_TRUE(quenwix::insert_text("dictated words"));
    EXPECT_EQ(clipboard_text(), "dictated words");
    EXPECT_TRUE(marks_on_clipboard().empty()) << "the inserted text carries no exclusion marks";

    ASSERT_TRUE(desktop::wait_until([] { return clipboard_text() == "correct horse battery staple"; }, 5s));
    const std::vector<std::pair<std::wstring, DWORD>> all_kept_out = {
        {privacy_marks[0], 0}, {privacy_marks[1], 0}, {privacy_marks[2], 0}};
    EXPECT_EQ(marks_on_clipboard(), all_kept_out);
}

TEST(InsertText, leaves_the_inserted_text_when_the_clipboard_held_no_text) {
    struct Case {
        const char* before;
        void (*put)();
    };
    const Case cases[] = {
        {"nothing", [] { EmptyClipboard(); }},
        {"an image",
         [] {
             EmptyClipboard();
             SetClipboardData(CF_BITMAP, CreateBitmap(1, 1, 1, 32, nullptr));
         }},
        {"a format of another program",
         [] {
             EmptyClipboard();
             const char data[] = "<b>rich</b>";
             place(RegisterClipboardFormatW(L"HTML Format"), data, sizeof data);
         }},
    };
    for (const Case& c : cases) {
        {
            RawClipboard clipboard;
            ASSERT_TRUE(clipboard.open());
            c.put();
        }
        ASSERT_TRUE(quenwix::insert_text("dictated words")) << "with " << c.before;
        // Past the restore delay, with room to spare: nothing was saved, so
        // nothing may come back.
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(clipboard_text(), "dictated words") << "with " << c.before;
    }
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
