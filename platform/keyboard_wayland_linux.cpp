// Simulated keys on Wayland compositors that offer the virtual-keyboard
// protocol, on a connection of the keyboard's own so that it can be used from
// any thread without touching the toolkit's connection.
//
// The keyboard brings its own layout: the compositor hands it to the focused
// application with the first key, so a key is looked up in that layout and
// never in the user's. It has to be a whole layout: with one of only the keys
// sent, GTK did not take Control+V for a paste.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/expected.h"
#include "platform/key_strokes.h"
#include "platform/keyboard_linux.h"
#include "platform/virtual_keyboard_protocol.h"

namespace platform {

namespace {

// xkbcommon numbers keys as X11 does, the evdev code plus 8; the protocol
// takes the evdev code.
constexpr xkb_keycode_t evdev_offset = 8;

// Masks of up to this many modifier combinations are asked for per key level.
constexpr std::size_t max_level_masks = 16;

template <auto free_function>
struct Free {
    template <class T>
    void operator()(T* p) const {
        free_function(p);
    }
};
using Context = std::unique_ptr<xkb_context, Free<xkb_context_unref>>;
using Keymap = std::unique_ptr<xkb_keymap, Free<xkb_keymap_unref>>;
using State = std::unique_ptr<xkb_state, Free<xkb_state_unref>>;
using Connection = std::unique_ptr<wl_display, Free<wl_display_disconnect>>;
using Proxy = std::unique_ptr<wl_proxy, Free<wl_proxy_destroy>>;

std::uint32_t now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint32_t>(t.tv_sec * 1000 + t.tv_nsec / 1000000);
}

struct Globals {
    Proxy seat;
    Proxy manager;
};

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
    auto* globals = static_cast<Globals*>(data);
    const std::string_view offered = interface;
    if (offered == wl_seat_interface.name && !globals->seat)
        globals->seat.reset(static_cast<wl_proxy*>(wl_registry_bind(registry, name, &wl_seat_interface, 1)));
    if (offered == virtual_keyboard_manager_interface.name && !globals->manager)
        globals->manager.reset(
            static_cast<wl_proxy*>(wl_registry_bind(registry, name, &virtual_keyboard_manager_interface, 1)));
}

void on_global_remove(void*, wl_registry*, std::uint32_t) {}

const wl_registry_listener registry_listener = {on_global, on_global_remove};

// The physical key to press, and the modifier keys that make it type the
// wanted character (Shift for a capital, say).
struct Stroke {
    xkb_keycode_t key = 0;
    std::vector<xkb_keycode_t> modifiers;
};

// For each modifier of the layout, a key that sets it while held and leaves
// nothing behind when let go: a locking or latching key (Caps Lock) would
// change the keyboard's state beyond the keystroke, so it is never used.
std::vector<xkb_keycode_t> modifier_keys(xkb_keymap* keymap) {
    std::vector<xkb_keycode_t> keys(xkb_keymap_num_mods(keymap), 0);
    std::vector<int> bits_set(keys.size(), 0);
    for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= xkb_keymap_max_keycode(keymap); ++code) {
        State state(xkb_state_new(keymap));
        if (!state) break;
        xkb_state_update_key(state.get(), code, XKB_KEY_DOWN);
        const xkb_mod_mask_t held = xkb_state_serialize_mods(state.get(), XKB_STATE_MODS_DEPRESSED);
        const auto lasting = xkb_state_component(XKB_STATE_MODS_LATCHED | XKB_STATE_MODS_LOCKED);
        if (held == 0 || xkb_state_serialize_mods(state.get(), lasting)) continue;
        xkb_state_update_key(state.get(), code, XKB_KEY_UP);
        if (xkb_state_serialize_mods(state.get(), XKB_STATE_MODS_EFFECTIVE)) continue;
        // A key that sets fewer modifiers is the more faithful one.
        const int count = std::popcount(held);
        for (std::size_t bit = 0; bit < keys.size() && bit < 32; ++bit) {
            if (!(held & (1u << bit)) || (keys[bit] && bits_set[bit] <= count)) continue;
            keys[bit] = code;
            bits_set[bit] = count;
        }
    }
    return keys;
}

class VirtualKeyboard final : public Keyboard {
public:
    VirtualKeyboard(Connection display, Globals globals, Proxy keyboard, Context context, Keymap keymap)
        : display_(std::move(display)),
          globals_(std::move(globals)),
          keyboard_(std::move(keyboard)),
          context_(std::move(context)),
          keymap_(std::move(keymap)),
          state_(xkb_state_new(keymap_.get())),
          modifier_keys_(modifier_keys(keymap_.get())) {}

    ~VirtualKeyboard() override {
        while (!held_.empty()) send(held_.back(), false);
        wl_proxy_marshal(keyboard_.get(), VIRTUAL_KEYBOARD_DESTROY);
        wl_display_roundtrip(display_.get());
    }

    VirtualKeyboard(const VirtualKeyboard&) = delete;
    VirtualKeyboard& operator=(const VirtualKeyboard&) = delete;

    std::expected<void, std::string> press(Key key) override {
        Stroke stroke = TRY(resolve(key));
        for (xkb_keycode_t modifier : stroke.modifiers) send(modifier, true);
        send(stroke.key, true);
        const xkb_keycode_t code = stroke.key;
        pressed_.add(key, std::move(stroke));
        return flush("press", code);
    }

    std::expected<void, std::string> release(Key key) override {
        std::optional<Stroke> stroke = pressed_.take(key);
        if (!stroke) stroke = TRY(resolve(key));
        send(stroke->key, false);
        for (auto m = stroke->modifiers.rbegin(); m != stroke->modifiers.rend(); ++m) send(*m, false);
        return flush("release", stroke->key);
    }

private:
    // The compositor takes the modifier state from the client, so every key
    // is followed by the state xkbcommon computes for it.
    void send(xkb_keycode_t code, bool down) {
        wl_proxy_marshal(keyboard_.get(), VIRTUAL_KEYBOARD_KEY, now_ms(), code - evdev_offset, down ? 1u : 0u);
        xkb_state_update_key(state_.get(), code, down ? XKB_KEY_DOWN : XKB_KEY_UP);
        wl_proxy_marshal(keyboard_.get(), VIRTUAL_KEYBOARD_MODIFIERS,
                         xkb_state_serialize_mods(state_.get(), XKB_STATE_MODS_DEPRESSED),
                         xkb_state_serialize_mods(state_.get(), XKB_STATE_MODS_LATCHED),
                         xkb_state_serialize_mods(state_.get(), XKB_STATE_MODS_LOCKED),
                         xkb_state_serialize_layout(state_.get(), XKB_STATE_LAYOUT_EFFECTIVE));
        if (down) {
            held_.push_back(code);
        } else if (auto it = std::find(held_.rbegin(), held_.rend(), code); it != held_.rend()) {
            held_.erase(std::next(it).base());
        }
    }

    // Waits until the compositor has taken the keys, so that the next step
    // (and the target application) sees them in order.
    std::expected<void, std::string> flush(const char* what, xkb_keycode_t code) {
        if (wl_display_roundtrip(display_.get()) >= 0) return {};
        return fail("The Wayland compositor did not accept a simulated key " + std::string(what) + " (keycode " +
                    std::to_string(code) + ").");
    }

    std::expected<Stroke, std::string> resolve(Key key) {
        switch (key.kind) {
        case Key::Kind::control: return named_key(key, {XKB_KEY_Control_L, XKB_KEY_Control_R});
        case Key::Kind::shift: return named_key(key, {XKB_KEY_Shift_L, XKB_KEY_Shift_R});
        case Key::Kind::insert: return named_key(key, {XKB_KEY_Insert, XKB_KEY_KP_Insert});
        case Key::Kind::character: break;
        }
        return resolve_character(key.character);
    }

    // The first of `syms` the layout has a key for, on its first level.
    std::expected<Stroke, std::string> named_key(Key key, std::initializer_list<xkb_keysym_t> syms) {
        xkb_keymap* keymap = keymap_.get();
        for (xkb_keysym_t sym : syms) {
            for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= xkb_keymap_max_keycode(keymap); ++code) {
                const xkb_keysym_t* found = nullptr;
                const xkb_layout_index_t layout = xkb_state_key_get_layout(state_.get(), code);
                if (xkb_keymap_key_get_syms_by_level(keymap, code, layout, 0, &found) == 1 && found[0] == sym)
                    return Stroke{code, {}};
            }
        }
        return fail("The keyboard layout in use has no " + describe_key(key) + " key.");
    }

    // The key of the active layout that types `c`, preferring the one that
    // needs the fewest modifiers.
    std::expected<Stroke, std::string> resolve_character(char32_t c) {
        xkb_keymap* keymap = keymap_.get();
        std::optional<Stroke> best;
        for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= xkb_keymap_max_keycode(keymap); ++code) {
            const xkb_layout_index_t layout = xkb_state_key_get_layout(state_.get(), code);
            if (layout == XKB_LAYOUT_INVALID) continue;
            const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap, code, layout);
            for (xkb_level_index_t level = 0; level < levels; ++level) {
                const xkb_keysym_t* syms = nullptr;
                if (xkb_keymap_key_get_syms_by_level(keymap, code, layout, level, &syms) != 1 ||
                    xkb_keysym_to_utf32(syms[0]) != c)
                    continue;
                xkb_mod_mask_t masks[max_level_masks];
                const std::size_t count = xkb_keymap_key_get_mods_for_level(keymap, code, layout, level, masks,
                                                                            max_level_masks);
                for (std::size_t i = 0; i < count; ++i) {
                    auto modifiers = keys_for(masks[i]);
                    if (modifiers && types(code, *modifiers, syms[0]) &&
                        (!best || modifiers->size() < best->modifiers.size()))
                        best = Stroke{code, std::move(*modifiers)};
                }
            }
            if (best && best->modifiers.empty()) break;
        }
        if (!best)
            return fail("The keyboard layout in use has no key that types " + describe_key(Key::typing(c)) + ".");
        return std::move(*best);
    }

    // One key for each modifier in `mask`; nothing when a modifier has no key
    // that works while held.
    std::optional<std::vector<xkb_keycode_t>> keys_for(xkb_mod_mask_t mask) const {
        std::vector<xkb_keycode_t> keys;
        for (std::size_t bit = 0; bit < 32; ++bit) {
            if (!(mask & (1u << bit))) continue;
            if (bit >= modifier_keys_.size() || !modifier_keys_[bit]) return std::nullopt;
            if (std::ranges::find(keys, modifier_keys_[bit]) == keys.end()) keys.push_back(modifier_keys_[bit]);
        }
        return keys;
    }

    // Whether `key` with `modifiers` held gives `sym` from a fresh state: a
    // modifier key may set more than the level asks for.
    bool types(xkb_keycode_t key, const std::vector<xkb_keycode_t>& modifiers, xkb_keysym_t sym) const {
        State trial(xkb_state_new(keymap_.get()));
        if (!trial) return false;
        for (xkb_keycode_t modifier : modifiers) xkb_state_update_key(trial.get(), modifier, XKB_KEY_DOWN);
        const xkb_keysym_t* syms = nullptr;
        return xkb_state_key_get_syms(trial.get(), key, &syms) == 1 && syms[0] == sym;
    }

    Connection display_;
    Globals globals_;
    Proxy keyboard_;
    Context context_;
    Keymap keymap_;
    State state_;
    std::vector<xkb_keycode_t> modifier_keys_;  // by modifier index; 0 where none works
    std::vector<xkb_keycode_t> held_;           // in the order pressed
    PressedStrokes<Stroke> pressed_;
};

// The system's default layout (XKB_DEFAULT_LAYOUT and the rest, else US), as
// text in a sealed memory file the compositor maps.
struct LayoutFile {
    Keymap keymap;
    int fd = -1;
    std::uint32_t size = 0;
    ~LayoutFile() {
        if (fd >= 0) close(fd);
    }
};

std::expected<void, std::string> write_layout(LayoutFile& file) {
    std::unique_ptr<char, Free<::free>> text(xkb_keymap_get_as_string(file.keymap.get(), XKB_KEYMAP_FORMAT_TEXT_V1));
    if (!text) return fail("cannot write out the system's default keyboard layout");
    const std::size_t size = std::char_traits<char>::length(text.get()) + 1;
    auto cannot_hand_over = [] {
        return fail("cannot hand the keyboard layout to the Wayland compositor: " + last_os_error_text());
    };
    file.fd = memfd_create("quenwix-keymap", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (file.fd < 0) return cannot_hand_over();
    for (std::size_t written = 0; written < size;) {
        const ssize_t n = write(file.fd, text.get() + written, size - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return cannot_hand_over();
        written += static_cast<std::size_t>(n);
    }
    // The compositor maps the file and reads it as it likes: sealed, it can
    // neither be cut short under the compositor nor changed after it was read.
    if (fcntl(file.fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
        return cannot_hand_over();
    file.size = static_cast<std::uint32_t>(size);
    return {};
}

}  // namespace

std::expected<std::unique_ptr<Keyboard>, std::string> open_virtual_keyboard() {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    if (!name || !*name) return fail("there is no Wayland display to send keys to (WAYLAND_DISPLAY is not set)");
    // An absolute path, or a name in XDG_RUNTIME_DIR.
    Connection display(wl_display_connect(name));
    if (!display) return fail("cannot connect to the Wayland compositor at \"" + std::string(name) + "\"");

    Globals globals;
    Proxy registry(reinterpret_cast<wl_proxy*>(wl_display_get_registry(display.get())));
    wl_registry_add_listener(reinterpret_cast<wl_registry*>(registry.get()), &registry_listener, &globals);
    if (wl_display_roundtrip(display.get()) < 0)
        return fail("the Wayland compositor at \"" + std::string(name) + "\" closed the connection");
    registry.reset();
    if (!globals.manager) return fail(no_virtual_keyboard_message);
    if (!globals.seat) return fail("this Wayland desktop has no seat to type on");

    Context context(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
    if (!context) return fail("cannot load the system's keyboard layouts");
    const xkb_rule_names defaults{};
    LayoutFile layout{Keymap(xkb_keymap_new_from_names(context.get(), &defaults, XKB_KEYMAP_COMPILE_NO_FLAGS))};
    if (!layout.keymap) return fail("cannot compile the system's default keyboard layout");
    TRY(write_layout(layout));

    Proxy keyboard(wl_proxy_marshal_constructor(globals.manager.get(), VIRTUAL_KEYBOARD_MANAGER_CREATE,
                                                &virtual_keyboard_interface, globals.seat.get(), nullptr));
    if (!keyboard) return fail("cannot create a virtual keyboard");
    wl_proxy_marshal(keyboard.get(), VIRTUAL_KEYBOARD_KEYMAP, XKB_KEYMAP_FORMAT_TEXT_V1, layout.fd, layout.size);
    if (wl_display_roundtrip(display.get()) < 0) return fail("the Wayland compositor refused the virtual keyboard");
    return std::make_unique<VirtualKeyboard>(std::move(display), std::move(globals), std::move(keyboard),
                                             std::move(context), std::move(layout.keymap));
}

}  // namespace platform
