// The system-wide shortcut plugin ("global-shortcut"): registers key
// combinations given in text form ("CommandOrControl+Shift+Space") with the
// system's hot-key service and hands their presses and releases to one
// application-wide handler on the event loop's thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"

namespace shell {

// The main key of a shortcut: the physical key of a US layout. Letters, digits,
// function keys and keypad digits are contiguous, so a back end can map them
// by offset.
enum class Key : std::uint16_t {
    A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
    Digit0, Digit1, Digit2, Digit3, Digit4, Digit5, Digit6, Digit7, Digit8, Digit9,
    F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
    F13, F14, F15, F16, F17, F18, F19, F20, F21, F22, F23, F24,
    Space, Enter, Tab, Escape, Backspace, Delete, Insert, Home, End, PageUp, PageDown,
    ArrowUp, ArrowDown, ArrowLeft, ArrowRight,
    Minus, Equal, BracketLeft, BracketRight, Backslash, Semicolon, Quote, Backquote, Comma, Period, Slash,
    PrintScreen, ScrollLock, Pause,
    Numpad0, Numpad1, Numpad2, Numpad3, Numpad4, Numpad5, Numpad6, Numpad7, Numpad8, Numpad9,
    NumpadAdd, NumpadSubtract, NumpadMultiply, NumpadDivide, NumpadDecimal, NumpadEnter,
    AudioVolumeUp, AudioVolumeDown, AudioVolumeMute, MediaPlayPause, MediaStop, MediaTrackNext, MediaTrackPrevious,
};

// Bits of Shortcut::modifiers.
struct Modifier {
    static constexpr std::uint8_t shift = 1 << 0;
    static constexpr std::uint8_t control = 1 << 1;
    static constexpr std::uint8_t alt = 1 << 2;
    static constexpr std::uint8_t super = 1 << 3;  // the Windows key; "Meta", "Command"
};

struct Shortcut {
    std::uint8_t modifiers = 0;
    Key key = Key::Space;

    // Unique among shortcuts and the same in every run.
    std::uint32_t id() const { return std::uint32_t(modifiers) << 16 | std::uint16_t(key); }
    // The canonical text form, e.g. "Control+Shift+Space".
    std::string text() const;

    friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

// Reads the text form: modifiers first, joined by "+", the main key last;
// names are case-insensitive and may have spaces around them.
// Modifiers: Shift; Control, Ctrl; Alt, Option; Super, Meta, Cmd, Command;
// CommandOrControl, CmdOrCtrl (Control: neither Windows nor Linux has a Command key).
// Keys: A-Z or KeyA-KeyZ, 0-9 or Digit0-Digit9, F1-F24, Space, Enter, Tab,
// Escape, arrows, punctuation by name or character ("Minus" or "-"), keypad and
// media keys; see key_name for the canonical names.
std::expected<Shortcut, std::string> parse_shortcut(std::string_view text);

// "Space", "KeyA", "Digit1", "ArrowUp", "Minus"...
std::string_view key_name(Key key);

enum class ShortcutState { Pressed, Released };

struct ShortcutEvent {
    std::uint32_t id = 0;
    ShortcutState state = ShortcutState::Pressed;
};

// The system's hot-key service behind the plugin, one for each window system.
class ShortcutService {
public:
    // Receives each press and each release of a grabbed combination, on the
    // event loop's thread. Key repeats may come through; the plugin drops them.
    using Sink = std::function<void(const Shortcut&, ShortcutState)>;

    virtual ~ShortcutService() = default;
    // Makes the combination system-wide; the error says why it cannot be had
    // (another program holds it, the key is not on the keyboard...).
    virtual std::expected<void, std::string> grab(const Shortcut& shortcut) = 0;
};

// Connects to the service once the application exists; the error explains why
// this session has none (a Wayland display, for one).
using ShortcutServiceConnector =
    std::function<std::expected<std::unique_ptr<ShortcutService>, std::string>(AppHandle&, ShortcutService::Sink)>;

class GlobalShortcut final : public Plugin {
public:
    using Handler = std::function<void(AppHandle&, const Shortcut&, ShortcutEvent)>;

    GlobalShortcut(Handler handler, ShortcutServiceConnector connect);

    std::string_view name() const override { return "global-shortcut"; }
    // Connects to the hot-key service. A session without one does not stop the
    // application: the error is kept and every registration reports it.
    std::expected<void, std::string> initialize(AppHandle& app) override;

    // Registers the shortcut for the life of the process. Call on the event
    // loop's thread after initialisation.
    std::expected<void, std::string> register_shortcut(std::string_view text);
    bool is_registered(std::string_view text) const;

private:
    void deliver(const Shortcut& shortcut, ShortcutState state);

    Handler handler_;
    ShortcutServiceConnector connect_;
    AppHandle* app_ = nullptr;
    std::unique_ptr<ShortcutService> service_;
    std::string service_error_;
    std::vector<Shortcut> registered_;
    std::vector<std::uint32_t> held_;  // pressed and not yet released
};

// The plugin on this system's hot-key service (X11 on Linux).
std::unique_ptr<GlobalShortcut> global_shortcut(GlobalShortcut::Handler handler);

}  // namespace shell
