/* The virtual-keyboard protocol of wlroots compositors (zwp_virtual_keyboard_v1)
 * as wayland-scanner would write it: Debian 12 packages no copy of its XML.
 * C and C++ alike, for the product's keyboard and the tests' seat keyboard. */
#pragma once

#include <wayland-client.h>

/* The keyboard's interface comes first, so the manager's can name it without a
 * forward declaration (which C++ has no form for on a static object). */
static const struct wl_interface* virtual_keyboard_no_types[] = {NULL, NULL, NULL, NULL};

enum virtual_keyboard_request {
    VIRTUAL_KEYBOARD_KEYMAP,
    VIRTUAL_KEYBOARD_KEY,
    VIRTUAL_KEYBOARD_MODIFIERS,
    VIRTUAL_KEYBOARD_DESTROY,
};

static const struct wl_message virtual_keyboard_requests[] = {
    {"keymap", "uhu", virtual_keyboard_no_types},
    {"key", "uuu", virtual_keyboard_no_types},
    {"modifiers", "uuuu", virtual_keyboard_no_types},
    {"destroy", "", virtual_keyboard_no_types},
};

static const struct wl_interface virtual_keyboard_interface = {
    "zwp_virtual_keyboard_v1", 1, 4, virtual_keyboard_requests, 0, NULL};

enum virtual_keyboard_manager_request { VIRTUAL_KEYBOARD_MANAGER_CREATE };

static const struct wl_interface* virtual_keyboard_create_types[] = {&wl_seat_interface, &virtual_keyboard_interface};

static const struct wl_message virtual_keyboard_manager_requests[] = {
    {"create_virtual_keyboard", "on", virtual_keyboard_create_types},
};

static const struct wl_interface virtual_keyboard_manager_interface = {
    "zwp_virtual_keyboard_manager_v1", 1, 1, virtual_keyboard_manager_requests, 0, NULL};
