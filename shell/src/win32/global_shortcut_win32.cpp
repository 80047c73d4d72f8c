// Global shortcuts on Windows: RegisterHotKey against a message-only window of
// the event loop's thread, so WM_HOTKEY arrives there. The system reports only
// the press; the release is noticed by watching the main key on a short timer
// until it is up.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/expected.h"
#include "shell/global_shortcut.h"

namespace shell {

namespace {

constexpr const wchar_t* window_class = L"QuenwixGlobalShortcuts";
// How often a held combination's main key is looked at: a release is seen
// within this time, and a short tap still gives its release.
constexpr UINT release_poll_ms = 15;
// RegisterHotKey identifiers of an application lie below 0xC000.
constexpr int first_hotkey_id = 1;

UINT virtual_key_of(Key key) {
    const auto k = std::uint16_t(key);
    if (key >= Key::A && key <= Key::Z) return 'A' + (k - std::uint16_t(Key::A));
    if (key >= Key::Digit0 && key <= Key::Digit9) return '0' + (k - std::uint16_t(Key::Digit0));
    if (key >= Key::F1 && key <= Key::F24) return VK_F1 + (k - std::uint16_t(Key::F1));
    if (key >= Key::Numpad0 && key <= Key::Numpad9) return VK_NUMPAD0 + (k - std::uint16_t(Key::Numpad0));
    switch (key) {
    case Key::Space: return VK_SPACE;
    case Key::Enter: return VK_RETURN;
    case Key::Tab: return VK_TAB;
    case Key::Escape: return VK_ESCAPE;
    case Key::Backspace: return VK_BACK;
    case Key::Delete: return VK_DELETE;
    case Key::Insert: return VK_INSERT;
    case Key::Home: return VK_HOME;
    case Key::End: return VK_END;
    case Key::PageUp: return VK_PRIOR;
    case Key::PageDown: return VK_NEXT;
    case Key::ArrowUp: return VK_UP;
    case Key::ArrowDown: return VK_DOWN;
    case Key::ArrowLeft: return VK_LEFT;
    case Key::ArrowRight: return VK_RIGHT;
    case Key::Minus: return VK_OEM_MINUS;
    case Key::Equal: return VK_OEM_PLUS;
    case Key::BracketLeft: return VK_OEM_4;
    case Key::BracketRight: return VK_OEM_6;
    case Key::Backslash: return VK_OEM_5;
    case Key::Semicolon: return VK_OEM_1;
    case Key::Quote: return VK_OEM_7;
    case Key::Backquote: return VK_OEM_3;
    case Key::Comma: return VK_OEM_COMMA;
    case Key::Period: return VK_OEM_PERIOD;
    case Key::Slash: return VK_OEM_2;
    case Key::PrintScreen: return VK_SNAPSHOT;
    case Key::ScrollLock: return VK_SCROLL;
    case Key::Pause: return VK_PAUSE;
    case Key::NumpadAdd: return VK_ADD;
    case Key::NumpadSubtract: return VK_SUBTRACT;
    case Key::NumpadMultiply: return VK_MULTIPLY;
    case Key::NumpadDivide: return VK_DIVIDE;
    case Key::NumpadDecimal: return VK_DECIMAL;
    case Key::AudioVolumeUp: return VK_VOLUME_UP;
    case Key::AudioVolumeDown: return VK_VOLUME_DOWN;
    case Key::AudioVolumeMute: return VK_VOLUME_MUTE;
    case Key::MediaPlayPause: return VK_MEDIA_PLAY_PAUSE;
    case Key::MediaStop: return VK_MEDIA_STOP;
    case Key::MediaTrackNext: return VK_MEDIA_NEXT_TRACK;
    case Key::MediaTrackPrevious: return VK_MEDIA_PREV_TRACK;
    // The keypad's Enter shares its virtual key with the main Enter key, and a
    // hot key cannot tell them apart.
    default: return 0;
    }
}

UINT hotkey_modifiers(std::uint8_t modifiers) {
    // Holding the keys down gives one WM_HOTKEY, not one per key repeat.
    UINT flags = MOD_NOREPEAT;
    if (modifiers & Modifier::shift) flags |= MOD_SHIFT;
    if (modifiers & Modifier::control) flags |= MOD_CONTROL;
    if (modifiers & Modifier::alt) flags |= MOD_ALT;
    if (modifiers & Modifier::super) flags |= MOD_WIN;
    return flags;
}

bool key_is_down(UINT virtual_key) { return (GetAsyncKeyState(static_cast<int>(virtual_key)) & 0x8000) != 0; }

class Win32Shortcuts final : public ShortcutService {
public:
    static std::expected<std::unique_ptr<Win32Shortcuts>, std::string> create(Sink sink) {
        static const bool registered = [] {
            WNDCLASSEXW type{};
            type.cbSize = sizeof type;
            type.lpfnWndProc = &Win32Shortcuts::window_procedure;
            type.hInstance = GetModuleHandleW(nullptr);
            type.lpszClassName = window_class;
            return RegisterClassExW(&type) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
        }();
        if (!registered)
            return fail("Global shortcuts need a window to receive them: " + platform::last_os_error_text());
        std::unique_ptr<Win32Shortcuts> service(new Win32Shortcuts(std::move(sink)));
        service->window_ = CreateWindowExW(0, window_class, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                           GetModuleHandleW(nullptr), service.get());
        if (!service->window_)
            return fail("Global shortcuts need a window to receive them: " + platform::last_os_error_text());
        return service;
    }

    ~Win32Shortcuts() override {
        // Only the window's own thread may destroy it; the system removes the
        // hot keys of a window that goes, and all of them when the process ends.
        SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
        if (GetWindowThreadProcessId(window_, nullptr) != GetCurrentThreadId()) return;
        for (const Grab& grab : grabs_) {
            KillTimer(window_, static_cast<UINT_PTR>(grab.id));
            UnregisterHotKey(window_, grab.id);
        }
        DestroyWindow(window_);
    }

    std::expected<void, std::string> grab(const Shortcut& shortcut) override {
        const UINT virtual_key = virtual_key_of(shortcut.key);
        if (!virtual_key)
            return fail("The key " + std::string(key_name(shortcut.key)) +
                        " cannot be told apart from another by a Windows hot key");
        const int id = first_hotkey_id + static_cast<int>(grabs_.size());
        if (!RegisterHotKey(window_, id, hotkey_modifiers(shortcut.modifiers), virtual_key))
            return fail(platform::last_os_error_text());
        grabs_.push_back({shortcut, id, virtual_key, false});
        return {};
    }

private:
    struct Grab {
        Shortcut shortcut;
        int id;
        UINT virtual_key;
        bool held;
    };

    explicit Win32Shortcuts(Sink sink) : sink_(std::move(sink)) {}

    static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == WM_NCCREATE) {
            auto* created = reinterpret_cast<CREATESTRUCTW*>(lparam);
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(created->lpCreateParams));
        }
        auto* self = reinterpret_cast<Win32Shortcuts*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (self && message == WM_HOTKEY) {
            self->on_hotkey(static_cast<int>(wparam));
            return 0;
        }
        if (self && message == WM_TIMER) {
            self->on_poll(static_cast<int>(wparam));
            return 0;
        }
        return DefWindowProcW(window, message, wparam, lparam);
    }

    Grab* find(int id) {
        auto it = std::ranges::find(grabs_, id, &Grab::id);
        return it == grabs_.end() ? nullptr : &*it;
    }

    void on_hotkey(int id) {
        Grab* grab = find(id);
        if (!grab || grab->held) return;
        grab->held = true;
        deliver(grab->shortcut, ShortcutState::Pressed);
        // The release counts whatever modifiers are still down: it ends the
        // press when the main key is lifted.
        SetTimer(window_, static_cast<UINT_PTR>(id), release_poll_ms, nullptr);
    }

    void on_poll(int id) {
        Grab* grab = find(id);
        if (!grab) return;
        if (grab->held && key_is_down(grab->virtual_key)) return;
        KillTimer(window_, static_cast<UINT_PTR>(id));
        if (!std::exchange(grab->held, false)) return;
        deliver(grab->shortcut, ShortcutState::Released);
    }

    // The handler runs inside the system's dispatch; nothing may unwind into it.
    void deliver(const Shortcut& shortcut, ShortcutState state) {
        try {
            sink_(shortcut, state);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "The global shortcut handler failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "The global shortcut handler failed\n");
        }
    }

    Sink sink_;
    HWND window_ = nullptr;
    std::vector<Grab> grabs_;
};

std::expected<std::unique_ptr<ShortcutService>, std::string> connect_win32(AppHandle& app, ShortcutService::Sink sink) {
    // WM_HOTKEY goes to the thread that made the window: it must be the loop's.
    if (!app.loop().on_loop_thread())
        return fail("Global shortcuts must be set up on the event loop's thread");
    return std::unique_ptr<ShortcutService>(TRY(Win32Shortcuts::create(std::move(sink))));
}

}  // namespace

std::unique_ptr<GlobalShortcut> global_shortcut(GlobalShortcut::Handler handler) {
    return std::make_unique<GlobalShortcut>(std::move(handler), connect_win32);
}

}  // namespace shell
