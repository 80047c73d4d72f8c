// Simulated keys through the X server's XTEST extension, on a connection of the
// keyboard's own so that it can be used from any thread without touching the
// toolkit's connection.
#include "platform/keyboard.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/display_linux.h"
#include "platform/expected.h"
#include "platform/key_strokes.h"
#include "platform/keyboard_linux.h"

namespace platform {

namespace {

// Xlib is not initialised for threads in this process; opening and closing
// connections touches its global state, so those never overlap.
std::mutex connection_mutex;

// The physical key to press, and the modifier keys that make it type the
// wanted character (Shift for a capital, say).
struct Stroke {
    KeyCode key = 0;
    std::vector<KeyCode> modifiers;
};

// The group a key actually uses when `group` is active: a key with fewer
// groups than the layout folds the group into its own range.
std::optional<int> effective_group(XkbDescPtr xkb, KeyCode code, int group) {
    const int groups = XkbKeyNumGroups(xkb, code);
    if (groups == 0) return std::nullopt;
    if (group < groups) return group;
    const unsigned info = XkbKeyGroupInfo(xkb, code);
    switch (XkbOutOfRangeGroupAction(info)) {
    case XkbClampIntoRange:
        return groups - 1;
    case XkbRedirectIntoRange: {
        const int target = XkbOutOfRangeGroupNumber(info);
        return target < groups ? target : 0;
    }
    default:
        return group % groups;
    }
}

// The modifier masks that select `level` of a key type.
std::vector<unsigned> level_modifiers(const XkbKeyTypeRec& type, int level) {
    if (level == 0) return {0u};
    std::vector<unsigned> masks;
    for (int i = 0; i < type.map_count; ++i) {
        const XkbKTMapEntryRec& entry = type.map[i];
        if (entry.active && entry.level == level && entry.mods.mask != 0) masks.push_back(entry.mods.mask);
    }
    return masks;
}

bool is_lock(KeySym sym) {
    switch (sym) {
    case XK_Caps_Lock:
    case XK_Shift_Lock:
    case XK_Num_Lock:
    case XK_Scroll_Lock:
    case XK_ISO_Lock:
    case XK_ISO_Level2_Latch:
    case XK_ISO_Level3_Lock:
    case XK_ISO_Level3_Latch:
    case XK_ISO_Level5_Lock:
    case XK_ISO_Level5_Latch:
    case XK_ISO_Group_Lock:
    case XK_ISO_Group_Latch:
        return true;
    default:
        return false;
    }
}

class ModifierKeys {
public:
    explicit ModifierKeys(Display* display) : display_(display), map_(XGetModifierMapping(display)) {}
    ~ModifierKeys() {
        if (map_) XFreeModifiermap(map_);
    }
    ModifierKeys(const ModifierKeys&) = delete;
    ModifierKeys& operator=(const ModifierKeys&) = delete;

    // One key for each modifier in `mask`; nothing when a modifier has no key
    // that works while held. A locking key (Caps Lock, Num Lock) would change
    // the keyboard's state beyond the keystroke, so it is never used.
    std::optional<std::vector<KeyCode>> keys_for(unsigned mask) const {
        std::vector<KeyCode> keys;
        for (int bit = 0; bit < 8; ++bit) {
            if (!(mask & (1u << bit))) continue;
            if (!map_) return std::nullopt;
            KeyCode found = 0;
            for (int k = 0; k < map_->max_keypermod && !found; ++k) {
                KeyCode code = map_->modifiermap[bit * map_->max_keypermod + k];
                if (code && !is_lock(XkbKeycodeToKeysym(display_, code, 0, 0))) found = code;
            }
            if (!found) return std::nullopt;
            keys.push_back(found);
        }
        return keys;
    }

private:
    Display* display_;
    XModifierKeymap* map_;
};

class XKeyboard final : public Keyboard {
public:
    explicit XKeyboard(Display* display) : display_(display) {}

    ~XKeyboard() override {
        for (auto it = held_.rbegin(); it != held_.rend(); ++it) XTestFakeKeyEvent(display_, *it, False, CurrentTime);
        XSync(display_, False);
        std::lock_guard lock(connection_mutex);
        XCloseDisplay(display_);
    }

    XKeyboard(const XKeyboard&) = delete;
    XKeyboard& operator=(const XKeyboard&) = delete;

    std::expected<void, std::string> press(Key key) override {
        Stroke stroke = TRY(resolve(key));
        for (KeyCode modifier : stroke.modifiers) TRY(send(modifier, true));
        TRY(send(stroke.key, true));
        pressed_.add(key, std::move(stroke));
        flush();
        return {};
    }

    std::expected<void, std::string> release(Key key) override {
        std::optional<Stroke> stroke = pressed_.take(key);
        if (!stroke) stroke = TRY(resolve(key));
        TRY(send(stroke->key, false));
        for (auto m = stroke->modifiers.rbegin(); m != stroke->modifiers.rend(); ++m) TRY(send(*m, false));
        flush();
        return {};
    }

private:
    std::expected<void, std::string> send(KeyCode code, bool down) {
        if (!XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime))
            return fail("The X server did not accept a simulated key " +
                        std::string(down ? "press" : "release") + " (keycode " + std::to_string(code) +
                        ").");
        if (down) {
            held_.push_back(code);
        } else if (auto it = std::find(held_.rbegin(), held_.rend(), code); it != held_.rend()) {
            held_.erase(std::next(it).base());
        }
        return {};
    }

    // Waits until the server has taken the events, so that the next step (and
    // the target application) sees them in order.
    void flush() { XSync(display_, False); }

    std::expected<Stroke, std::string> resolve(Key key) {
        switch (key.kind) {
        case Key::Kind::control: return named_key(key, {XK_Control_L, XK_Control_R});
        case Key::Kind::shift: return named_key(key, {XK_Shift_L, XK_Shift_R});
        case Key::Kind::insert: return named_key(key, {XK_Insert, XK_KP_Insert});
        case Key::Kind::character: break;
        }
        return resolve_character(key.character);
    }

    // The first of `syms` the layout has a key for.
    std::expected<Stroke, std::string> named_key(Key key, std::initializer_list<KeySym> syms) {
        for (KeySym sym : syms)
            if (KeyCode code = XKeysymToKeycode(display_, sym)) return Stroke{code, {}};
        return fail("The keyboard layout in use has no " + describe_key(key) + " key.");
    }

    // The key of the active layout group that types `c`, preferring the one
    // that needs the fewest modifiers.
    std::expected<Stroke, std::string> resolve_character(char32_t c) {
        const auto missing = [c] {
            return fail("The keyboard layout in use has no key that types " +
                        describe_key(Key::typing(c)) + ".");
        };
        XkbStateRec state{};
        if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success)
            return fail("Could not read the keyboard state from the X server.");
        XkbDescPtr xkb = XkbGetMap(display_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
        if (!xkb) return fail("Could not read the keyboard layout from the X server.");
        ModifierKeys modifier_keys(display_);

        std::optional<Stroke> best;
        for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
            auto group = effective_group(xkb, code, state.group);
            if (!group) continue;
            const XkbKeyTypeRec* type = XkbKeyKeyType(xkb, code, *group);
            const int levels = std::min<int>(type->num_levels, XkbKeyGroupWidth(xkb, code, *group));
            for (int level = 0; level < levels; ++level) {
                KeySym sym = XkbKeySymEntry(xkb, code, level, *group);
                if (sym == NoSymbol || xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(sym)) != c) continue;
                for (unsigned mask : level_modifiers(*type, level)) {
                    auto modifiers = modifier_keys.keys_for(mask);
                    if (modifiers && (!best || modifiers->size() < best->modifiers.size()))
                        best = Stroke{static_cast<KeyCode>(code), std::move(*modifiers)};
                }
            }
            if (best && best->modifiers.empty()) break;
        }
        XkbFreeKeyboard(xkb, 0, True);
        if (!best) return missing();
        return std::move(*best);
    }

    Display* display_;
    std::vector<KeyCode> held_;                      // in the order pressed
    PressedStrokes<Stroke> pressed_;
};

}  // namespace

std::expected<std::unique_ptr<Keyboard>, std::string> open_xtest_keyboard() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return fail("there is no X display to send keys to (DISPLAY is not set)");

    Display* display = nullptr;
    {
        std::lock_guard lock(connection_mutex);
        display = XOpenDisplay(name);
    }
    if (!display) return fail("cannot connect to the X server at \"" + std::string(name) + "\"");

    auto close = [display] {
        std::lock_guard lock(connection_mutex);
        XCloseDisplay(display);
    };
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
        close();
        return fail("the X server at \"" + std::string(name) +
                    "\" does not allow simulated input (no XTEST extension)");
    }
    int opcode = 0;
    major = XkbMajorVersion;
    minor = XkbMinorVersion;
    if (!XkbQueryExtension(display, &opcode, &event_base, &error_base, &major, &minor)) {
        close();
        return fail("the X server at \"" + std::string(name) +
                    "\" does not describe its keyboard layout (no XKEYBOARD extension)");
    }
    return std::make_unique<XKeyboard>(display);
}

// On Wayland, XWayland's XTEST reaches only X11 windows (and newer desktops
// ask the user first), so keys go through the compositor: its virtual
// keyboard where it has one (wlroots), else the desktop portal (GNOME, KDE).
std::expected<std::unique_ptr<Keyboard>, std::string> open_keyboard(const KeyboardOptions& options) {
    if (display_server() == DisplayKind::x11) return open_xtest_keyboard();
    auto keyboard = open_virtual_keyboard();
    if (keyboard) return keyboard;
    auto portal = open_portal_keyboard(options.approval_file);
    if (portal) return portal;
    if (keyboard.error() == no_virtual_keyboard_message) return portal;
    return fail(keyboard.error() + ", and " + portal.error());
}

}  // namespace platform
