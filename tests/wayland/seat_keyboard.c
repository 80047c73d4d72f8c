// A virtual keyboard on a wlroots compositor (zwp_virtual_keyboard_v1):
//   seat_keyboard hold    keeps a keyboard on the seat until it is ended, as a
//                         real keyboard would: without one the compositor gives
//                         no client the keyboard focus
//   seat_keyboard paste   presses and lets go of Control+V
//   seat_keyboard press KEYSYM...
//                         presses the keys in order (xkb names: Control_L
//                         Shift_L space) and lets go of them in reverse
// It uploads the system's default keymap whole: with a keymap of only the keys
// it sends, GTK did not take Control+V for a paste.
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include "../../platform/virtual_keyboard_protocol.h"

struct globals {
    struct wl_seat* seat;
    struct wl_proxy* manager;
};

static void on_global(void* data, struct wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
    (void)version;
    struct globals* g = data;
    if (!strcmp(interface, "wl_seat") && !g->seat) g->seat = wl_registry_bind(registry, name, &wl_seat_interface, 1);
    if (!strcmp(interface, virtual_keyboard_manager_interface.name))
        g->manager = wl_registry_bind(registry, name, &virtual_keyboard_manager_interface, 1);
}

static void on_global_remove(void* data, struct wl_registry* registry, uint32_t name) {
    (void)data, (void)registry, (void)name;
}

static const struct wl_registry_listener registry_listener = {on_global, on_global_remove};

struct keyboard {
    struct wl_display* display;
    struct wl_proxy* proxy;
    struct xkb_keymap* keymap;
    struct xkb_state* state;
};

static uint32_t now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint32_t)(t.tv_sec * 1000 + t.tv_nsec / 1000000);
}

static xkb_keycode_t keycode_for(struct xkb_keymap* keymap, xkb_keysym_t keysym) {
    for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= xkb_keymap_max_keycode(keymap); code++) {
        const xkb_keysym_t* syms;
        if (xkb_keymap_key_get_syms_by_level(keymap, code, 0, 0, &syms) > 0 && syms[0] == keysym) return code;
    }
    return 0;
}

// The compositor takes the modifier state from the client, so every key
// change is followed by the state xkbcommon computes for it.
static void send_key(struct keyboard* k, xkb_keycode_t code, int down) {
    wl_proxy_marshal(k->proxy, VIRTUAL_KEYBOARD_KEY, now_ms(), code - 8, down);
    xkb_state_update_key(k->state, code, down ? XKB_KEY_DOWN : XKB_KEY_UP);
    wl_proxy_marshal(k->proxy, VIRTUAL_KEYBOARD_MODIFIERS, xkb_state_serialize_mods(k->state, XKB_STATE_MODS_DEPRESSED),
                     xkb_state_serialize_mods(k->state, XKB_STATE_MODS_LATCHED),
                     xkb_state_serialize_mods(k->state, XKB_STATE_MODS_LOCKED),
                     xkb_state_serialize_layout(k->state, XKB_STATE_LAYOUT_EFFECTIVE));
    wl_display_roundtrip(k->display);
}

static int fail(const char* message) {
    fprintf(stderr, "seat_keyboard: %s\n", message);
    return 1;
}

int main(int argc, char** argv) {
    const int press = argc > 2 && !strcmp(argv[1], "press");
    if (!press && (argc != 2 || (strcmp(argv[1], "hold") && strcmp(argv[1], "paste")))) {
        fprintf(stderr, "usage: seat_keyboard hold | paste | press KEYSYM...\n");
        return 2;
    }
    struct keyboard k = {0};
    k.display = wl_display_connect(NULL);
    if (!k.display) return fail("cannot connect to the Wayland display");
    struct globals g = {0};
    wl_registry_add_listener(wl_display_get_registry(k.display), &registry_listener, &g);
    wl_display_roundtrip(k.display);
    if (!g.seat || !g.manager) return fail("the compositor offers no virtual keyboard");

    struct xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    struct xkb_rule_names defaults = {0};
    k.keymap = xkb_keymap_new_from_names(context, &defaults, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!k.keymap) return fail("cannot compile the default keymap");
    k.state = xkb_state_new(k.keymap);
    char* text = xkb_keymap_get_as_string(k.keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    const size_t size = strlen(text) + 1;
    const int fd = memfd_create("keymap", MFD_CLOEXEC);
    if (fd < 0 || write(fd, text, size) != (ssize_t)size) return fail("cannot hand over the keymap");
    free(text);

    k.proxy = wl_proxy_marshal_constructor(g.manager, VIRTUAL_KEYBOARD_MANAGER_CREATE, &virtual_keyboard_interface,
                                           g.seat, NULL);
    wl_proxy_marshal(k.proxy, VIRTUAL_KEYBOARD_KEYMAP, XKB_KEYMAP_FORMAT_TEXT_V1, fd, (uint32_t)size);
    close(fd);
    if (wl_display_roundtrip(k.display) < 0) return fail("the compositor refused the virtual keyboard");

    if (!strcmp(argv[1], "hold")) {
        while (wl_display_dispatch(k.display) >= 0) {
        }
        return 0;
    }
    static const char* paste_keys[] = {"Control_L", "v"};
    const char** names = press ? (const char**)argv + 2 : paste_keys;
    const int count = press ? argc - 2 : 2;
    xkb_keycode_t codes[16];
    if (count > 16) return fail("too many keys");
    for (int i = 0; i < count; i++) {
        const xkb_keysym_t keysym = xkb_keysym_from_name(names[i], XKB_KEYSYM_NO_FLAGS);
        codes[i] = keysym == XKB_KEY_NoSymbol ? 0 : keycode_for(k.keymap, keysym);
        if (!codes[i]) {
            fprintf(stderr, "seat_keyboard: the default keymap has no key %s\n", names[i]);
            return 1;
        }
    }
    for (int i = 0; i < count; i++) send_key(&k, codes[i], 1);
    for (int i = count - 1; i >= 0; i--) send_key(&k, codes[i], 0);
    wl_proxy_marshal(k.proxy, VIRTUAL_KEYBOARD_DESTROY);
    wl_proxy_destroy(k.proxy);
    wl_display_roundtrip(k.display);
    wl_display_disconnect(k.display);
    return 0;
}
