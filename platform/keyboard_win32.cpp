// Simulated keys on Windows: the key for a character comes from the keyboard
// layout of the window in the foreground (layouts are per thread there), and
// each press or release goes to the system's input stream with SendInput, as
// the virtual key together with its scan code so that programs reading either
// see the same key.
#include "platform/keyboard.h"

#include <windows.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/expected.h"

namespace platform {

namespace {

std::unexpected<std::string> failure(const char* prefix, const char* reason) {
    return fail(std::string(prefix) + reason + ")");
}

std::unexpected<std::string> blocked() {
    return failure("simulating input failed: (", "not all input events were sent. they may have been blocked by UIPI");
}
std::unexpected<std::string> no_key_for_character() {
    return failure("you tried to simulate invalid input: (", "key state could not be converted to u32");
}
std::unexpected<std::string> scan_code_too_large() {
    return failure("you tried to simulate invalid input: (", "scan code did not fit into u16");
}
std::unexpected<std::string> no_scan_code() {
    return failure("error when mapping keycode to keysym: (",
                   "Could not translate the character to the corresponding virtual-key code and shift state for the "
                   "current keyboard");
}

struct KeyCode {
    WORD virtual_key = 0;
    WORD scan = 0;
    friend bool operator==(const KeyCode&, const KeyCode&) = default;
};

// The physical key to press, and the modifier keys that make it type the
// wanted character (Shift for a capital, Control and Alt for AltGr).
struct Stroke {
    KeyCode key;
    std::vector<KeyCode> modifiers;
};

HKL foreground_layout() {
    const DWORD thread = GetWindowThreadProcessId(GetForegroundWindow(), nullptr);
    return GetKeyboardLayout(thread);  // thread 0: this thread's own layout
}

std::expected<KeyCode, std::string> key_code(UINT virtual_key, HKL layout) {
    const UINT scan = MapVirtualKeyExW(virtual_key, MAPVK_VK_TO_VSC, layout);
    if (scan == 0) return no_scan_code();
    if (scan > 0xFFFF) return scan_code_too_large();
    return KeyCode{static_cast<WORD>(virtual_key), static_cast<WORD>(scan)};
}

std::expected<Stroke, std::string> resolve(Key key) {
    const HKL layout = foreground_layout();
    if (key.kind != Key::Kind::character) {
        const UINT virtual_key = key.kind == Key::Kind::control ? VK_CONTROL
                                 : key.kind == Key::Kind::shift ? VK_SHIFT
                                                                : VK_INSERT;
        return Stroke{TRY(key_code(virtual_key, layout)), {}};
    }
    // VkKeyScan takes one UTF-16 unit: a character beyond it has no key.
    if (key.character > 0xFFFF || (key.character >= 0xD800 && key.character <= 0xDFFF)) return no_key_for_character();
    const SHORT scanned = VkKeyScanExW(static_cast<WCHAR>(key.character), layout);
    const BYTE virtual_key = LOBYTE(scanned);
    const BYTE shift_state = HIBYTE(scanned);
    // -1 in both bytes: no key; the higher shift bits stand for states
    // (Hankaku, layout-specific) that no modifier key held down reproduces.
    if (scanned == -1 || (shift_state & ~0x07)) return no_key_for_character();

    Stroke stroke;
    for (auto [bit, modifier] : {std::pair{1, VK_SHIFT}, std::pair{2, VK_CONTROL}, std::pair{4, VK_MENU}}) {
        if (!(shift_state & bit)) continue;
        stroke.modifiers.push_back(TRY(key_code(modifier, layout)));
    }
    stroke.key = TRY(key_code(virtual_key, layout));
    return stroke;
}

INPUT key_event(KeyCode code, bool down) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = code.virtual_key;
    input.ki.wScan = code.scan;
    input.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
    // The Insert of the editing block, not the keypad's 0 that shares its
    // scan code.
    if (code.virtual_key == VK_INSERT) input.ki.dwFlags |= KEYEVENTF_EXTENDEDKEY;
    return input;
}

class Win32Keyboard final : public Keyboard {
public:
    ~Win32Keyboard() override {
        std::vector<std::pair<KeyCode, bool>> releases;
        for (auto it = held_.rbegin(); it != held_.rend(); ++it) releases.emplace_back(*it, false);
        (void)send(releases);
    }

    std::expected<void, std::string> press(Key key) override {
        Stroke stroke = TRY(resolve(key));
        std::vector<std::pair<KeyCode, bool>> events;
        for (KeyCode modifier : stroke.modifiers) events.emplace_back(modifier, true);
        events.emplace_back(stroke.key, true);
        TRY(send(events));
        pressed_.emplace_back(key, std::move(stroke));
        return {};
    }

    std::expected<void, std::string> release(Key key) override {
        // Release what was pressed for this key, even if the layout changed since.
        Stroke stroke;
        auto it = std::find_if(pressed_.begin(), pressed_.end(), [&](auto& p) { return same(p.first, key); });
        if (it != pressed_.end()) {
            stroke = std::move(it->second);
            pressed_.erase(it);
        } else {
            stroke = TRY(resolve(key));
        }
        std::vector<std::pair<KeyCode, bool>> events{{stroke.key, false}};
        for (auto m = stroke.modifiers.rbegin(); m != stroke.modifiers.rend(); ++m) events.emplace_back(*m, false);
        return send(events);
    }

private:
    static bool same(Key a, Key b) { return a.kind == b.kind && a.character == b.character; }

    // One SendInput for the whole group, so that no other input comes between
    // a modifier and its key. The events the system took are accounted for
    // even when it stopped short, so that closing releases what went down.
    std::expected<void, std::string> send(const std::vector<std::pair<KeyCode, bool>>& events) {
        if (events.empty()) return {};
        std::vector<INPUT> inputs;
        for (auto [code, down] : events) inputs.push_back(key_event(code, down));
        const UINT sent = SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
        for (UINT i = 0; i < sent && i < events.size(); ++i) {
            auto [code, down] = events[i];
            if (down) {
                held_.push_back(code);
            } else if (auto held = std::find(held_.rbegin(), held_.rend(), code); held != held_.rend()) {
                held_.erase(std::next(held).base());
            }
        }
        if (sent != inputs.size()) return blocked();
        return {};
    }

    std::vector<KeyCode> held_;                    // in the order pressed
    std::vector<std::pair<Key, Stroke>> pressed_;  // keys pressed and not released
};

}  // namespace

std::expected<std::unique_ptr<Keyboard>, std::string> open_keyboard(const KeyboardOptions&) {
    // SendInput needs no connection or permission to ask for; what it may
    // refuse (input to a more privileged window) shows when keys are sent.
    return std::make_unique<Win32Keyboard>();
}

}  // namespace platform
