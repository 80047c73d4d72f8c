// Global shortcuts on X11: a passive grab of the key combination on the root
// window, read through a GDK filter so that events arrive on the event loop.

#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "gtk_app.h"
#include "platform/expected.h"
#include "shell/global_shortcut.h"
#include "wayland_shortcuts.h"

namespace shell {

namespace {

KeySym keysym_of(Key key) {
    const auto k = std::uint16_t(key);
    if (key >= Key::A && key <= Key::Z) return XK_a + (k - std::uint16_t(Key::A));
    if (key >= Key::Digit0 && key <= Key::Digit9) return XK_0 + (k - std::uint16_t(Key::Digit0));
    if (key >= Key::F1 && key <= Key::F24) return XK_F1 + (k - std::uint16_t(Key::F1));
    if (key >= Key::Numpad0 && key <= Key::Numpad9) return XK_KP_0 + (k - std::uint16_t(Key::Numpad0));
    switch (key) {
    case Key::Space: return XK_space;
    case Key::Enter: return XK_Return;
    case Key::Tab: return XK_Tab;
    case Key::Escape: return XK_Escape;
    case Key::Backspace: return XK_BackSpace;
    case Key::Delete: return XK_Delete;
    case Key::Insert: return XK_Insert;
    case Key::Home: return XK_Home;
    case Key::End: return XK_End;
    case Key::PageUp: return XK_Page_Up;
    case Key::PageDown: return XK_Page_Down;
    case Key::ArrowUp: return XK_Up;
    case Key::ArrowDown: return XK_Down;
    case Key::ArrowLeft: return XK_Left;
    case Key::ArrowRight: return XK_Right;
    case Key::Minus: return XK_minus;
    case Key::Equal: return XK_equal;
    case Key::BracketLeft: return XK_bracketleft;
    case Key::BracketRight: return XK_bracketright;
    case Key::Backslash: return XK_backslash;
    case Key::Semicolon: return XK_semicolon;
    case Key::Quote: return XK_apostrophe;
    case Key::Backquote: return XK_grave;
    case Key::Comma: return XK_comma;
    case Key::Period: return XK_period;
    case Key::Slash: return XK_slash;
    case Key::PrintScreen: return XK_Print;
    case Key::ScrollLock: return XK_Scroll_Lock;
    case Key::Pause: return XK_Pause;
    case Key::NumpadAdd: return XK_KP_Add;
    case Key::NumpadSubtract: return XK_KP_Subtract;
    case Key::NumpadMultiply: return XK_KP_Multiply;
    case Key::NumpadDivide: return XK_KP_Divide;
    case Key::NumpadDecimal: return XK_KP_Decimal;
    case Key::NumpadEnter: return XK_KP_Enter;
    case Key::AudioVolumeUp: return XF86XK_AudioRaiseVolume;
    case Key::AudioVolumeDown: return XF86XK_AudioLowerVolume;
    case Key::AudioVolumeMute: return XF86XK_AudioMute;
    case Key::MediaPlayPause: return XF86XK_AudioPlay;
    case Key::MediaStop: return XF86XK_AudioStop;
    case Key::MediaTrackNext: return XF86XK_AudioNext;
    case Key::MediaTrackPrevious: return XF86XK_AudioPrev;
    default: return NoSymbol;
    }
}

// Which X modifier bits Alt, Super and NumLock are on: read from the server's
// modifier map, with the usual assignment where a key is not mapped.
struct ModifierBits {
    unsigned alt = Mod1Mask;
    unsigned super = Mod4Mask;
    unsigned num_lock = Mod2Mask;
};

ModifierBits modifier_bits(Display* display) {
    ModifierBits bits;
    XModifierKeymap* map = XGetModifierMapping(display);
    if (!map) return bits;
    bool alt = false, super = false, num_lock = false;
    for (int modifier = Mod1MapIndex; modifier <= Mod5MapIndex; ++modifier) {
        for (int i = 0; i < map->max_keypermod; ++i) {
            KeyCode code = map->modifiermap[modifier * map->max_keypermod + i];
            if (!code) continue;
            const KeySym sym = XkbKeycodeToKeysym(display, code, 0, 0);
            const unsigned mask = 1u << modifier;
            if (!alt && (sym == XK_Alt_L || sym == XK_Alt_R)) bits.alt = mask, alt = true;
            if (!super && (sym == XK_Super_L || sym == XK_Super_R)) bits.super = mask, super = true;
            if (!num_lock && sym == XK_Num_Lock) bits.num_lock = mask, num_lock = true;
        }
    }
    XFreeModifiermap(map);
    return bits;
}

std::string x_error_text(Display* display, int code) {
    char text[256] = {};
    XGetErrorText(display, code, text, sizeof text);
    return std::string(text) + " (X error " + std::to_string(code) + ")";
}

class X11Shortcuts final : public ShortcutService {
public:
    X11Shortcuts(GdkDisplay* display, gtk::WindowFocus& focus, Sink sink)
        : gdk_display_(display),
          display_(GDK_DISPLAY_XDISPLAY(display)),
          root_(gdk_screen_get_root_window(gdk_display_get_default_screen(display))),
          focus_(focus),
          sink_(std::move(sink)) {
        // Holding keys then repeats only the press, which the plugin drops; a
        // server without the extension sends release-press pairs, told apart
        // below by their equal times.
        Bool supported = False;
        XkbSetDetectableAutoRepeat(display_, True, &supported);
        detectable_repeat_ = supported;
        int event_base = 0, error_base = 0;
        if (!XQueryExtension(display_, "XInputExtension", &xinput_opcode_, &event_base, &error_base))
            xinput_opcode_ = -1;
        gdk_window_add_filter(root_, &X11Shortcuts::filter, this);
        gdk_window_add_filter(nullptr, &X11Shortcuts::focus_filter, this);
    }

    ~X11Shortcuts() override {
        gdk_window_remove_filter(nullptr, &X11Shortcuts::focus_filter, this);
        gdk_window_remove_filter(root_, &X11Shortcuts::filter, this);
    }

    std::expected<void, std::string> grab(const Shortcut& shortcut) override {
        const KeySym sym = keysym_of(shortcut.key);
        const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display_, sym);
        if (!code) return fail("The key " + std::string(key_name(shortcut.key)) + " is not on this keyboard");

        const ModifierBits bits = modifier_bits(display_);
        Grab grab{shortcut, code, x_mask(shortcut.modifiers, bits), bits.num_lock};
        const ::Window root = GDK_WINDOW_XID(root_);

        // The grab must hold whatever the state of CapsLock and NumLock, which
        // the server counts as modifiers.
        gdk_x11_display_error_trap_push(gdk_display_);
        for (unsigned locks : lock_variants(grab.num_lock))
            XGrabKey(display_, code, grab.mask | locks, root, False, GrabModeAsync, GrabModeAsync);
        XSync(display_, False);
        const int error = gdk_x11_display_error_trap_pop(gdk_display_);
        if (error) {
            // Leave none of the variants that did succeed behind.
            gdk_x11_display_error_trap_push(gdk_display_);
            for (unsigned locks : lock_variants(grab.num_lock)) XUngrabKey(display_, code, grab.mask | locks, root);
            gdk_x11_display_error_trap_pop_ignored(gdk_display_);
            if (error == BadAccess) return fail(shortcut.text() + " is already in use by another application");
            return fail("The X server refused to grab " + shortcut.text() + ": " + x_error_text(display_, error));
        }
        grabs_.push_back(grab);
        return {};
    }

private:
    struct Grab {
        Shortcut shortcut;
        KeyCode code;
        unsigned mask;
        unsigned num_lock;
    };

    static unsigned x_mask(std::uint8_t modifiers, const ModifierBits& bits) {
        unsigned mask = 0;
        if (modifiers & Modifier::shift) mask |= ShiftMask;
        if (modifiers & Modifier::control) mask |= ControlMask;
        if (modifiers & Modifier::alt) mask |= bits.alt;
        if (modifiers & Modifier::super) mask |= bits.super;
        return mask;
    }

    static std::array<unsigned, 4> lock_variants(unsigned num_lock) {
        return {0u, LockMask, num_lock, LockMask | num_lock};
    }

    static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer self) {
        return static_cast<X11Shortcuts*>(self)->on_event(*static_cast<XEvent*>(native));
    }

    GdkFilterReturn on_event(const XEvent& event) {
        if (event.type != KeyPress && event.type != KeyRelease) return GDK_FILTER_CONTINUE;
        const XKeyEvent& key = event.xkey;
        bool ours = false;
        for (const Grab& grab : grabs_) {
            if (key.keycode != grab.code) continue;
            ours = true;
            // The state also carries pointer buttons and the keyboard group,
            // which a key grab does not look at.
            const unsigned modifiers = key.state & (ShiftMask | LockMask | ControlMask | Mod1Mask | Mod2Mask |
                                                    Mod3Mask | Mod4Mask | Mod5Mask);
            if (event.type == KeyPress && (modifiers & ~(LockMask | grab.num_lock)) != grab.mask) continue;
            if (event.type == KeyRelease && is_repeat(key)) continue;
            if (event.type == KeyRelease) focus_.grab_released();
            // The release counts whatever modifiers are still down: it ends the
            // press when the main key is lifted.
            focus_.note_user_time(std::uint32_t(key.time));
            sink_(grab.shortcut, event.type == KeyPress ? ShortcutState::Pressed : ShortcutState::Released);
        }
        return ours ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
    }

    static GdkFilterReturn focus_filter(GdkXEvent* native, GdkEvent*, gpointer self) {
        return static_cast<X11Shortcuts*>(self)->on_focus_event(*static_cast<const XEvent*>(native));
    }

    // Pressing a grabbed combination grabs the keyboard until the release, and
    // the X server tells the focused window that it lost the focus to the grab:
    // the windows hold that focus-out back when the grab is ours.
    GdkFilterReturn on_focus_event(const XEvent& event) {
        // GDK turns one X event at a time into its events and hands those on
        // before it reads the next: a mark set for the previous one is spent.
        focus_.set_grab_focus_out(false);
        std::optional<Time> grab_time;
        if (event.type == FocusOut && event.xfocus.mode == NotifyGrab) {
            grab_time = CurrentTime;  // a core event carries no time
        } else if (event.type == GenericEvent && event.xcookie.extension == xinput_opcode_ &&
                   event.xcookie.evtype == XI_FocusOut && event.xcookie.data) {
            const auto* focus = static_cast<const XIFocusOutEvent*>(event.xcookie.data);
            if (focus->mode == XINotifyGrab) grab_time = focus->time;
        }
        if (!grab_time) return GDK_FILTER_CONTINUE;
        // The press that started a grab of ours was sent with this event, but
        // not necessarily in the same read: after a round trip it is here.
        XSync(display_, False);
        focus_.set_grab_focus_out(press_queued(*grab_time));
        return GDK_FILTER_CONTINUE;
    }

    // A press of one of our combinations at `time` (at any time for
    // CurrentTime) waits behind the focus change: the grab was ours. Looks
    // through the events already received without taking any out.
    bool press_queued(Time time) const {
        struct Search {
            const X11Shortcuts* self;
            Time time;
            bool found;
        } search{this, time, false};
        auto look = [](Display*, XEvent* queued, XPointer arg) -> Bool {
            auto* search = reinterpret_cast<Search*>(arg);
            if (queued->type == KeyPress && (search->time == CurrentTime || queued->xkey.time == search->time) &&
                std::ranges::any_of(search->self->grabs_,
                                    [&](const Grab& grab) { return grab.code == queued->xkey.keycode; }))
                search->found = true;
            return False;
        };
        XEvent unused;
        XCheckIfEvent(display_, &unused, look, reinterpret_cast<XPointer>(&search));
        return search.found;
    }

    // Without detectable auto-repeat a held key sends a release and a press at
    // the same time; that release is not the end of the press.
    bool is_repeat(const XKeyEvent& release) const {
        if (detectable_repeat_ || !XEventsQueued(display_, QueuedAfterReading)) return false;
        XEvent next;
        XPeekEvent(display_, &next);
        return next.type == KeyPress && next.xkey.keycode == release.keycode && next.xkey.time == release.time;
    }

    GdkDisplay* gdk_display_;
    Display* display_;
    GdkWindow* root_;
    gtk::WindowFocus& focus_;
    Sink sink_;
    bool detectable_repeat_ = false;
    int xinput_opcode_ = -1;
    std::vector<Grab> grabs_;
};

std::expected<std::unique_ptr<ShortcutService>, std::string> connect_gtk(AppHandle& app, ShortcutService::Sink sink) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return fail("Global shortcuts need a display, and there is none");
    // The presses reach the windows' focus through the GTK back end's application.
    auto* gtk_app = dynamic_cast<gtk::App*>(&app);
    if (!gtk_app) return fail("Global shortcuts need the GTK application to deliver their presses to");
    if (GDK_IS_X11_DISPLAY(display)) return std::make_unique<X11Shortcuts>(display, gtk_app->focus(), std::move(sink));
    if (GDK_IS_WAYLAND_DISPLAY(display)) return gtk::connect_wayland_shortcuts(*gtk_app, std::move(sink));
    return fail("Global shortcuts need an X11 or a Wayland display, and this session's display is neither");
}

}  // namespace

std::unique_ptr<GlobalShortcut> global_shortcut(GlobalShortcut::Handler handler) {
    return std::make_unique<GlobalShortcut>(std::move(handler), connect_gtk);
}

}  // namespace shell
