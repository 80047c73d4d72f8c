// What every simulated keyboard does alike, whatever it sends keys through:
// how it names a key in an error message, and what it keeps of the keys it
// pressed so that their release lets go of the same keys.
#pragma once

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/keyboard.h"
#include "platform/utf8.h"

namespace platform {

inline std::string utf8_of(char32_t c) {
    std::string out;
    append_utf8(out, c);
    return out;
}

// By what the key does, or by the character it types: quoted, a control
// character by its code point, as it shows nothing.
inline std::string describe_key(Key key) {
    switch (key.kind) {
    case Key::Kind::control: return "Control";
    case Key::Kind::shift: return "Shift";
    case Key::Kind::insert: return "Insert";
    case Key::Kind::character: break;
    }
    if (key.character < 0x20 || key.character == 0x7F) {
        char code[16];
        std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(key.character));
        return code;
    }
    return "\"" + utf8_of(key.character) + "\"";
}

// The keys pressed and not yet released, each with the stroke (the key and
// its modifiers) it was pressed with: a release lets go of those, even if the
// layout changed since.
template <class Stroke>
class PressedStrokes {
public:
    void add(Key key, Stroke stroke) { pressed_.emplace_back(key, std::move(stroke)); }

    // The stroke `key` was pressed with, forgotten from now on; nothing when
    // it is not held.
    std::optional<Stroke> take(Key key) {
        auto it = std::find_if(pressed_.begin(), pressed_.end(), [&](const auto& pressed) {
            return pressed.first.kind == key.kind && pressed.first.character == key.character;
        });
        if (it == pressed_.end()) return std::nullopt;
        Stroke stroke = std::move(it->second);
        pressed_.erase(it);
        return stroke;
    }

private:
    std::vector<std::pair<Key, Stroke>> pressed_;
};

}  // namespace platform
