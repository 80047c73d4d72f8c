/*
 * Turns shortcut text such as "Ctrl+Shift+K" into modifier bits and one main key, writes it back
 * in a canonical spelling, and keeps the list of shortcuts grabbed from a system service. The name
 * tables serve both directions, so their order matters as well as their contents. initialize has
 * to run before register_shortcut can succeed: it obtains the service and gives it a callback into
 * deliver. deliver checks each event against the registered list and the held ids before it calls
 * the handler.
 */
#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "platform/expected.h"
#include "shell/global_shortcut.h"

namespace shell {

namespace {

struct NamedModifier {
    std::string_view name;
    std::uint8_t bit;
};

// modifier_name returns the first entry with a given bit, so the order decides the canonical
// spelling: "Ctrl" is written back as "Control", "Option" as "Alt" and "Cmd" as "Super".
constexpr NamedModifier modifier_names[] = {
    {"Shift", Modifier::shift},
    {"Control", Modifier::control},
    {"Ctrl", Modifier::control},
    {"Alt", Modifier::alt},
    {"Option", Modifier::alt},
    {"Super", Modifier::super},
    {"Meta", Modifier::super},
    {"Cmd", Modifier::super},
    {"Command", Modifier::super},
    // "Command" on a Mac; neither system this program runs on has that key.
    {"CommandOrControl", Modifier::control},
    {"CmdOrCtrl", Modifier::control},
    {"CommandOrCtrl", Modifier::control},
    {"CmdOrControl", Modifier::control},
};

struct NamedKey {
    std::string_view name;
    Key key;
};

// The first name of each key is its canonical one.
constexpr NamedKey key_names[] = {
    {"Space", Key::Space},
    {"Enter", Key::Enter},
    {"Return", Key::Enter},
    {"Tab", Key::Tab},
    {"Escape", Key::Escape},
    {"Esc", Key::Escape},
    {"Backspace", Key::Backspace},
    {"Delete", Key::Delete},
    {"Del", Key::Delete},
    {"Insert", Key::Insert},
    {"Home", Key::Home},
    {"End", Key::End},
    {"PageUp", Key::PageUp},
    {"PageDown", Key::PageDown},
    {"ArrowUp", Key::ArrowUp},
    {"Up", Key::ArrowUp},
    {"ArrowDown", Key::ArrowDown},
    {"Down", Key::ArrowDown},
    {"ArrowLeft", Key::ArrowLeft},
    {"Left", Key::ArrowLeft},
    {"ArrowRight", Key::ArrowRight},
    {"Right", Key::ArrowRight},
    {"Minus", Key::Minus},
    {"-", Key::Minus},
    {"Equal", Key::Equal},
    {"=", Key::Equal},
    {"BracketLeft", Key::BracketLeft},
    {"[", Key::BracketLeft},
    {"BracketRight", Key::BracketRight},
    {"]", Key::BracketRight},
    {"Backslash", Key::Backslash},
    {"\\", Key::Backslash},
    {"Semicolon", Key::Semicolon},
    {";", Key::Semicolon},
    {"Quote", Key::Quote},
    {"'", Key::Quote},
    {"Backquote", Key::Backquote},
    {"`", Key::Backquote},
    {"Comma", Key::Comma},
    {",", Key::Comma},
    {"Period", Key::Period},
    {".", Key::Period},
    {"Slash", Key::Slash},
    {"/", Key::Slash},
    {"PrintScreen", Key::PrintScreen},
    {"ScrollLock", Key::ScrollLock},
    {"Pause", Key::Pause},
    {"NumpadAdd", Key::NumpadAdd},
    {"NumpadSubtract", Key::NumpadSubtract},
    {"NumpadMultiply", Key::NumpadMultiply},
    {"NumpadDivide", Key::NumpadDivide},
    {"NumpadDecimal", Key::NumpadDecimal},
    {"NumpadEnter", Key::NumpadEnter},
    {"AudioVolumeUp", Key::AudioVolumeUp},
    {"VolumeUp", Key::AudioVolumeUp},
    {"AudioVolumeDown", Key::AudioVolumeDown},
    {"VolumeDown", Key::AudioVolumeDown},
    {"AudioVolumeMute", Key::AudioVolumeMute},
    {"VolumeMute", Key::AudioVolumeMute},
    {"MediaPlayPause", Key::MediaPlayPause},
    {"MediaStop", Key::MediaStop},
    {"MediaTrackNext", Key::MediaTrackNext},
    {"MediaNextTrack", Key::MediaTrackNext},
    {"MediaTrackPrevious", Key::MediaTrackPrevious},
    {"MediaPreviousTrack", Key::MediaTrackPrevious},
};

// The names of the keys that come in runs: letters, digits, function keys and
// keypad digits, written out once so that key_name can hand out views of them.
constexpr std::array<std::string_view, 26> letter_names = {
    "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M",
    "N", "O", "P", "Q", "R", "S", "T", "U", "V", "W", "X", "Y", "Z"};
constexpr std::array<std::string_view, 10> digit_names = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
constexpr std::array<std::string_view, 24> function_names = {
    "F1",  "F2",  "F3",  "F4",  "F5",  "F6",  "F7",  "F8",  "F9",  "F10", "F11", "F12",
    "F13", "F14", "F15", "F16", "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24"};
constexpr std::array<std::string_view, 10> numpad_names = {"Numpad0", "Numpad1", "Numpad2", "Numpad3", "Numpad4",
                                                           "Numpad5", "Numpad6", "Numpad7", "Numpad8", "Numpad9"};

// Folds ASCII letters only and ignores the locale; other bytes have to match exactly.
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

bool starts_with_name(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && same_name(text.substr(0, prefix.size()), prefix);
}

std::string_view trim(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// A result of 0 means that the name is no modifier, so no table entry may carry a zero bit.
std::uint8_t modifier_from_name(std::string_view name) {
    for (const auto& m : modifier_names)
        if (same_name(name, m.name)) return m.bit;
    return 0;
}

std::string_view modifier_name(std::uint8_t bit) {
    for (const auto& m : modifier_names)
        if (m.bit == bit) return m.name;
    return {};
}

// Finds `name` in a run of names and gives the key at that offset from `first`.
template <std::size_t N>
std::optional<Key> in_run(std::string_view name, const std::array<std::string_view, N>& names, Key first) {
    // Adding the index works only while Key numbers each run without gaps and in the order of its
    // names: "C" is at index 2, so it gives the value of Key::A plus 2.
    for (std::size_t i = 0; i < N; ++i)
        if (same_name(name, names[i])) return Key(std::uint16_t(first) + i);
    return std::nullopt;
}

// Letters and digits are accepted bare or prefixed, in either case: "k" and "KeyK" give the same
// key, as do "5" and "Digit5". A keypad digit needs its full name, such as "Numpad5".
std::optional<Key> key_from_name(std::string_view name) {
    if (auto key = in_run(name, letter_names, Key::A)) return key;
    // The prefix test guarantees three characters, so substr(3) stays in range. For "Key" alone
    // the rest is empty, matches no letter, and the search goes on.
    if (starts_with_name(name, "Key"))
        if (auto key = in_run(name.substr(3), letter_names, Key::A)) return key;
    if (auto key = in_run(name, digit_names, Key::Digit0)) return key;
    if (starts_with_name(name, "Digit"))
        if (auto key = in_run(name.substr(5), digit_names, Key::Digit0)) return key;
    if (auto key = in_run(name, function_names, Key::F1)) return key;
    if (auto key = in_run(name, numpad_names, Key::Numpad0)) return key;
    for (const auto& k : key_names)
        if (same_name(name, k.name)) return k.key;
    return std::nullopt;
}

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    out += text;
    out += '"';
    return out;
}

std::unexpected<std::string> invalid(std::string_view text, std::string_view reason) {
    return fail("Invalid shortcut " + quoted(text) + ": " + std::string(reason));
}

}  // namespace

// The reverse of key_from_name. The views point into constant tables, so they stay valid; a key
// found in no table gives an empty view.
std::string_view key_name(Key key) {
    auto at = [key](Key first, const auto& names) -> std::string_view {
        // The subtraction is unsigned: a key numbered below first wraps round to a huge offset, so
        // the single comparison below rejects keys on both sides of the run.
        auto offset = std::size_t(key) - std::size_t(first);
        return offset < names.size() ? names[offset] : std::string_view();
    };
    if (auto name = at(Key::A, letter_names); !name.empty()) return name;
    if (auto name = at(Key::Digit0, digit_names); !name.empty()) return name;
    if (auto name = at(Key::F1, function_names); !name.empty()) return name;
    if (auto name = at(Key::Numpad0, numpad_names); !name.empty()) return name;
    for (const auto& k : key_names)
        if (k.key == key) return k.name;
    return {};
}

std::string Shortcut::text() const {
    std::string text;
    // This fixed order makes the text independent of how the shortcut was typed: "shift+ctrl+k"
    // comes back as "Control+Shift+K".
    for (auto bit : {Modifier::control, Modifier::alt, Modifier::shift, Modifier::super}) {
        if (!(modifiers & bit)) continue;
        text += modifier_name(bit);
        text += '+';
    }
    text += key_name(key);
    return text;
}

// Accepts any number of distinct modifiers in any order, then exactly one main key. Each error
// quotes the whole text as it was given.
std::expected<Shortcut, std::string> parse_shortcut(std::string_view text) {
    if (trim(text).empty()) return invalid(text, "it names no key");

    Shortcut shortcut;
    std::size_t start = 0;
    while (true) {
        const auto plus = text.find('+', start);
        const bool last = plus == std::string_view::npos;
        // For "Ctrl + K", plus is 5 and the part "Ctrl " is trimmed to "Ctrl". start then moves to
        // 6, no further plus is found, and " K" becomes the last part.
        const auto part = trim(text.substr(start, last ? std::string_view::npos : plus - start));
        // Catches "+K", "Ctrl++K" and "Ctrl+". As "+" is always a separator, it can't name a key
        // itself.
        if (part.empty()) return invalid(text, "a key name is missing next to a \"+\"");

        if (auto bit = modifier_from_name(part)) {
            if (last) return invalid(text, "it ends with the modifier " + quoted(part) + "; the main key comes last");
            // Compares bits, not spellings, so "Ctrl+Control+K" is refused as well.
            if (shortcut.modifiers & bit) return invalid(text, "the modifier " + quoted(part) + " is given twice");
            shortcut.modifiers |= bit;
            start = plus + 1;
            continue;
        }
        if (!last) {
            // Separates a known key in the wrong place, as in "K+Ctrl", from a name that is not
            // known at all.
            if (key_from_name(part)) return invalid(text, quoted(part) + " is not a modifier; the main key comes last");
            return invalid(text, quoted(part) + " is not a modifier");
        }
        auto key = key_from_name(part);
        if (!key) return invalid(text, quoted(part) + " is not a key name");
        shortcut.key = *key;
        return shortcut;
    }
}

GlobalShortcut::GlobalShortcut(Handler handler, ShortcutServiceConnector connect)
    : handler_(std::move(handler)), connect_(std::move(connect)) {}

// Returns success even without a service. The reason is kept in service_error_ and comes out when
// register_shortcut is called.
std::expected<void, std::string> GlobalShortcut::initialize(AppHandle& app) {
    app_ = &app;
    if (!connect_) {
        service_error_ = "This system has no service for global shortcuts";
        return {};
    }
    // The callback holds this, so the object must stay alive at the same address for as long as
    // the service may call it.
    auto service = connect_(app, [this](const Shortcut& shortcut, ShortcutState state) { deliver(shortcut, state); });
    if (service)
        service_ = std::move(*service);
    else
        service_error_ = std::move(service.error());
    return {};
}

std::expected<void, std::string> GlobalShortcut::register_shortcut(std::string_view text) {
    const Shortcut shortcut = TRY(parse_shortcut(text));
    if (!service_) {
        // initialize leaves either a service or a reason behind, so having neither is taken to
        // mean that it has not run.
        if (service_error_.empty()) return fail("The global shortcut plugin has not been initialised");
        return fail(service_error_);
    }
    // The parsed values are compared, so "ctrl+k" counts as a duplicate of "Control+K"; the
    // message uses the canonical text.
    if (std::ranges::find(registered_, shortcut) != registered_.end())
        return fail(shortcut.text() + " is already registered");
    TRY(service_->grab(shortcut));
    // Recorded only once the grab has succeeded, so a failed one leaves the list unchanged and can
    // be tried again.
    registered_.push_back(shortcut);
    return {};
}

// Text that does not parse gives false rather than an error. The answer comes from the list alone,
// without asking the service.
bool GlobalShortcut::is_registered(std::string_view text) const {
    auto shortcut = parse_shortcut(text);
    return shortcut && std::ranges::find(registered_, *shortcut) != registered_.end();
}

// Holding the keys makes the system repeat the press; the handler hears of the
// first press and of the release only.
void GlobalShortcut::deliver(const Shortcut& shortcut, ShortcutState state) {
    if (std::ranges::find(registered_, shortcut) == registered_.end()) return;
    const auto id = shortcut.id();
    const auto held = std::ranges::find(held_, id);
    if (state == ShortcutState::Pressed) {
        if (held != held_.end()) return;
        held_.push_back(id);
    } else {
        // A release with no recorded press is dropped, so for each id the handler sees presses and
        // releases strictly in turn.
        if (held == held_.end()) return;
        held_.erase(held);
    }
    // held_ is already up to date here, so a handler that causes another deliver call meets the
    // new state.
    if (handler_ && app_) handler_(*app_, shortcut, ShortcutEvent{id, state});
}

}  // namespace shell
