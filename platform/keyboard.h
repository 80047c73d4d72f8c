// Simulated key presses, delivered to whichever window has the keyboard focus.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace platform {

// A key named by what it does: Control, Shift, Insert, or the key that types a
// character in the keyboard layout in force when the key is pressed.
struct Key {
    enum class Kind { control, shift, insert, character };
    Kind kind = Kind::control;
    char32_t character = 0;

    static Key control() { return {Kind::control, 0}; }
    static Key shift() { return {Kind::shift, 0}; }
    static Key insert() { return {Kind::insert, 0}; }
    static Key typing(char32_t character) { return {Kind::character, character}; }
};

// One connection to the system's input service. Each call reports success or
// the service's description of the failure. Destroying the connection closes
// it and releases every key pressed through it and not yet released, so no
// way out of a caller can leave a key held down.
class Keyboard {
public:
    virtual ~Keyboard() = default;
    virtual std::expected<void, std::string> press(Key key) = 0;
    virtual std::expected<void, std::string> release(Key key) = 0;

    // Press, then release.
    virtual std::expected<void, std::string> click(Key key) {
        if (auto pressed = press(key); !pressed) return pressed;
        return release(key);
    }
};

struct KeyboardOptions {
    // Where a service that asks the user's approval keeps it for the next run
    // (the desktop portal on Wayland); empty: asked in every run.
    std::filesystem::path approval_file;
};

// Opens a connection to the session's service. The error says why simulated
// input is unavailable (no display, no permission, ...).
std::expected<std::unique_ptr<Keyboard>, std::string> open_keyboard(const KeyboardOptions& options = {});

}  // namespace platform
