// The clipboard on Windows through OpenClipboard and friends: text as
// CF_UNICODETEXT, and a saved content as every format that lives in global
// memory. Every open names a hidden window of ours as the owner: after
// EmptyClipboard without one, SetClipboardData fails on Windows. The data is
// handed over in full (no delayed rendering), so nobody ever asks that window
// for it; it only has to answer the system's messages (WM_DESTROYCLIPBOARD
// when another program empties the clipboard), which its own thread does.
#include "platform/clipboard.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cwchar>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/expected.h"
#include "platform/wide_win32.h"

namespace platform {

namespace {

// Another program may have the clipboard open for a moment (a clipboard
// manager reading our last change, say); it is asked again for this long.
constexpr auto busy_wait_limit = std::chrono::milliseconds(500);
constexpr auto busy_retry_interval = std::chrono::milliseconds(10);
// How long a target is taken to need to read a paste, where reads are not seen.
constexpr auto unseen_read_allowance = std::chrono::milliseconds(600);

constexpr const char* held_message = "The native clipboard is not accessible due to being held by another party.";
constexpr const char* place_failed_message =
    "Unknown error while interacting with the clipboard: Could not place the specified text to the clipboard";

// The formats by which a clipboard owner keeps its content out of the
// clipboard history, the cloud clipboard and clipboard monitors.
// The first is how password managers mark a secret.
constexpr const wchar_t* privacy_marks[] = {
    L"ExcludeClipboardContentFromMonitorProcessing",
    L"CanIncludeInClipboardHistory",
    L"CanUploadToCloudClipboard",
};

// The system lets one thread at a time have the clipboard open, but Wine tells
// openers apart by window only: two threads of ours opening it without one
// would share it, and the first to close would close it for both, mid-write.
// So this process's own uses take turns here first.
std::mutex open_mutex;

constexpr const wchar_t* owner_class = L"QuenwixClipboardOwner";

// The clipboard's owner: a message-only window on a thread of its own that
// only pumps, made on first use. Another program emptying the clipboard sends
// its owner a message and waits for the answer; no thread of ours that is busy
// with a transcription or sleeping through a paste may be the one to answer.
HWND owner_window() {
    static const HWND window = [] {
        std::promise<HWND> made;
        auto ready = made.get_future();
        std::thread([made = std::move(made)]() mutable {
            HINSTANCE instance = GetModuleHandleW(nullptr);
            WNDCLASSEXW type{};
            type.cbSize = sizeof type;
            type.lpfnWndProc = DefWindowProcW;
            type.hInstance = instance;
            type.lpszClassName = owner_class;
            RegisterClassExW(&type);
            HWND owner = CreateWindowExW(0, owner_class, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
            made.set_value(owner);
            if (!owner) return;
            MSG message;
            while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
        }).detach();
        return ready.get();
    }();
    return window;
}

// No change count is ever this: the system's are 32 bits wide.
constexpr ClipboardWrite overtaken_write = ~ClipboardWrite{0};

class OpenClipboardScope {
public:
    OpenClipboardScope() = default;
    OpenClipboardScope(OpenClipboardScope&& other) noexcept
        : turn_(std::move(other.turn_)), open_(std::exchange(other.open_, false)) {}
    OpenClipboardScope& operator=(OpenClipboardScope&&) = delete;
    ~OpenClipboardScope() {
        if (open_) CloseClipboard();
    }

    // Closes the clipboard and gives the change count that names what it now
    // holds, before any other write of this process can come between. Another
    // program may write between the close and the count: then the clipboard
    // has another owner, and the write is named by a count that never comes.
    ClipboardWrite close() {
        if (std::exchange(open_, false)) CloseClipboard();
        const ClipboardWrite count = GetClipboardSequenceNumber();
        if (GetClipboardOwner() != owner_window()) return overtaken_write;
        return count;
    }

    static std::expected<OpenClipboardScope, std::string> open() {
        OpenClipboardScope scope;
        HWND owner = owner_window();
        scope.turn_ = std::unique_lock(open_mutex);
        const auto deadline = std::chrono::steady_clock::now() + busy_wait_limit;
        while (!OpenClipboard(owner)) {
            if (std::chrono::steady_clock::now() >= deadline) return fail(held_message);
            std::this_thread::sleep_for(busy_retry_interval);
        }
        scope.open_ = true;
        return scope;
    }

private:
    std::unique_lock<std::mutex> turn_;
    bool open_ = false;
};

class GlobalLockScope {
public:
    explicit GlobalLockScope(HANDLE memory) : memory_(memory), data_(memory ? GlobalLock(memory) : nullptr) {}
    ~GlobalLockScope() {
        if (data_) GlobalUnlock(memory_);
    }
    GlobalLockScope(const GlobalLockScope&) = delete;
    GlobalLockScope& operator=(const GlobalLockScope&) = delete;

    const void* data() const { return data_; }
    std::size_t size() const { return data_ ? GlobalSize(memory_) : 0; }

private:
    HANDLE memory_;
    void* data_;
};

// On an open clipboard.
std::optional<std::string> text_on_clipboard() {
    if (!IsClipboardFormatAvailable(CF_UNICODETEXT)) return std::nullopt;
    GlobalLockScope locked(GetClipboardData(CF_UNICODETEXT));
    if (!locked.data()) return std::nullopt;
    // The text ends at its terminating NUL, or at the end of the memory of a
    // careless writer that left it out.
    const auto* chars = static_cast<const wchar_t*>(locked.data());
    const std::size_t length = wcsnlen(chars, locked.size() / sizeof(wchar_t));
    return win32::from_wide(std::wstring_view(chars, length));
}

// On an open clipboard, emptied by us: the clipboard takes the memory over
// when it accepts it.
bool place(UINT format, const void* bytes, std::size_t size) {
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, std::max<std::size_t>(size, 1));
    if (!memory) return false;
    void* target = GlobalLock(memory);
    if (!target) {
        GlobalFree(memory);
        return false;
    }
    std::memset(target, 0, std::max<std::size_t>(size, 1));
    if (size) std::memcpy(target, bytes, size);
    GlobalUnlock(memory);
    if (!SetClipboardData(format, memory)) {
        GlobalFree(memory);
        return false;
    }
    return true;
}

std::optional<std::wstring> strict_wide(const std::string& text) {
    if (text.empty()) return std::wstring();
    const int length =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (length <= 0) return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

// Empties the open clipboard and puts the text on it, NUL-terminated.
bool place_text(const std::wstring& text) {
    if (!EmptyClipboard()) return false;
    return place(CF_UNICODETEXT, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
}

// On an open clipboard, emptied by us: every privacy mark, each a DWORD 0.
// The two "Can..." formats read it as a no; the first counts by its presence.
bool place_privacy_marks() {
    constexpr DWORD no = 0;
    return std::ranges::all_of(privacy_marks, [&](const wchar_t* mark) {
        const UINT format = RegisterClipboardFormatW(mark);
        return format && place(format, &no, sizeof no);
    });
}

bool is_privacy_mark(const std::string& name) {
    return std::ranges::any_of(privacy_marks, [&](const wchar_t* mark) { return win32::from_wide(mark) == name; });
}

// Standard formats go by their number ("#13"), registered ones by name: a
// registered format's number is only valid for the session.
std::string format_name(UINT format) {
    if (format < 0xC000) return "#" + std::to_string(format);
    wchar_t name[256];
    const int length = GetClipboardFormatNameW(format, name, static_cast<int>(std::size(name)));
    return length > 0 ? win32::from_wide(std::wstring_view(name, static_cast<std::size_t>(length))) : std::string();
}

UINT format_number(const std::string& name) {
    if (name.starts_with("#")) return static_cast<UINT>(std::stoul(name.substr(1)));
    return RegisterClipboardFormatW(win32::to_wide(name).c_str());
}

// Formats whose data is not a block of global memory: GDI objects and handles
// inside memory blocks. The system makes the picture ones again from their
// memory twins (CF_BITMAP and CF_PALETTE from CF_DIB or CF_DIBV5).
bool held_in_memory(UINT format) {
    switch (format) {
    case CF_BITMAP:
    case CF_METAFILEPICT:
    case CF_PALETTE:
    case CF_ENHMETAFILE:
    case CF_OWNERDISPLAY:
    case CF_DSPBITMAP:
    case CF_DSPMETAFILEPICT:
    case CF_DSPENHMETAFILE:
        return false;
    default:
        return !(format >= CF_PRIVATEFIRST && format <= CF_PRIVATELAST) &&
               !(format >= CF_GDIOBJFIRST && format <= CF_GDIOBJLAST);
    }
}

// On an open clipboard: one format's data, copied.
std::optional<ClipboardFormat> copy_format(UINT format, const std::string& name) {
    GlobalLockScope locked(GetClipboardData(format));
    if (!locked.data()) return std::nullopt;
    return ClipboardFormat{name, "", 8, std::string(static_cast<const char*>(locked.data()), locked.size())};
}

// On an open clipboard: the text with its privacy marks, as long as there is
// a text.
std::optional<SavedClipboard> text_only() {
    if (!IsClipboardFormatAvailable(CF_UNICODETEXT)) return std::nullopt;
    auto text = copy_format(CF_UNICODETEXT, format_name(CF_UNICODETEXT));
    if (!text) return std::nullopt;
    SavedClipboard saved{.formats = {std::move(*text)}, .text_only = true};
    for (const wchar_t* mark : privacy_marks) {
        const UINT format = RegisterClipboardFormatW(mark);
        if (!format || !IsClipboardFormatAvailable(format)) continue;
        // The mark counts by its presence; its data (a DWORD 0 for the two
        // "Can..." formats) goes back as it was.
        if (auto data = copy_format(format, win32::from_wide(mark))) saved.formats.push_back(std::move(*data));
    }
    return saved;
}

// keep_after_exit has nothing to do: every format is handed over in full,
// never rendered on request, so the system keeps the data once we are gone.
class Win32Clipboard final : public Clipboard {
public:
    std::optional<std::string> read_text() override {
        auto clipboard = OpenClipboardScope::open();
        if (!clipboard) return std::nullopt;
        return text_on_clipboard();
    }

    std::expected<void, std::string> write_text(const std::string& text) override {
        TRY(write_text_marked(text, ClipboardHistory::keep));
        return {};
    }

    std::expected<ClipboardWrite, std::string> write_text_marked(const std::string& text, ClipboardHistory history) override {
        // CF_UNICODETEXT is UTF-16; a text that is not UTF-8 has no faithful form.
        auto wide = strict_wide(text);
        if (!wide) return fail(place_failed_message);
        auto clipboard = TRY(OpenClipboardScope::open());
        if (!place_text(*wide)) return fail(place_failed_message);
        // The marks go on while the clipboard is still open: the history and
        // clipboard monitors read it once it closes, and must never find the
        // text without them. Unmarked, it would go into the history; better
        // to leave the clipboard empty.
        if (history == ClipboardHistory::leave_out && !place_privacy_marks()) {
            EmptyClipboard();
            return fail(place_failed_message);
        }
        return clipboard.close();
    }

    std::optional<SavedClipboard> save_all() override {
        auto clipboard = OpenClipboardScope::open();
        if (!clipboard) return std::nullopt;
        // Put back, a secret the password manager has cleared since would
        // come back; it is not even read. Our own text carries the same mark
        // and is no secret: it is saved, marks and all, like any content.
        if (GetClipboardOwner() != owner_window() &&
            IsClipboardFormatAvailable(RegisterClipboardFormatW(privacy_marks[0])))
            return SavedClipboard{.secret = true};
        SavedClipboard saved;
        // The system makes the narrow texts again from the wide one.
        const bool wide_text = IsClipboardFormatAvailable(CF_UNICODETEXT);
        std::size_t total = 0;
        for (UINT format = EnumClipboardFormats(0); format; format = EnumClipboardFormats(format)) {
            if (!held_in_memory(format)) continue;
            if (wide_text && (format == CF_TEXT || format == CF_OEMTEXT)) continue;
            const std::string name = format_name(format);
            if (name.empty()) continue;
            // Sized before it is copied: a huge format is never copied at all.
            HANDLE memory = GetClipboardData(format);
            if (!memory) continue;
            total += GlobalSize(memory);
            if (total > saved_clipboard_limit) return text_only();
            if (auto data = copy_format(format, name)) saved.formats.push_back(std::move(*data));
        }
        return saved;
    }

    bool holds(ClipboardWrite write) override {
        return GetClipboardSequenceNumber() == write && GetClipboardOwner() == owner_window();
    }

    std::uint64_t changes() override { return GetClipboardSequenceNumber(); }

    // Data handed over in full is read without our knowing; a target is given
    // as long as it is before the restore.
    void await_read(ClipboardWrite, std::chrono::milliseconds limit) override {
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(limit, unseen_read_allowance));
    }

    std::expected<bool, std::string> restore_all_if_holds(const SavedClipboard& saved, ClipboardWrite write) override {
        auto clipboard = TRY(OpenClipboardScope::open());
        // Nobody can change the clipboard while we have it open.
        if (GetClipboardSequenceNumber() != write || GetClipboardOwner() != owner_window()) return false;
        if (!EmptyClipboard()) return fail(place_failed_message);
        for (const auto& format : saved.formats) {
            const UINT number = format_number(format.name);
            if (number && place(number, format.data.data(), format.data.size())) continue;
            // Without its mark a secret would go into the history when the
            // clipboard closes; better to leave the clipboard empty.
            if (is_privacy_mark(format.name)) {
                EmptyClipboard();
                return fail(place_failed_message);
            }
        }
        return true;
    }
};

}  // namespace

Clipboard& system_clipboard() {
    // Never destroyed: a detached thread may still restore the clipboard while
    // the process ends.
    static auto* clipboard = new Win32Clipboard();
    return *clipboard;
}

bool clipboard_writable_unfocused() { return true; }

Clipboard* system_primary_selection() { return nullptr; }

}  // namespace platform
