// Global shortcuts through the desktop portal (KDE, GNOME, Hyprland): the
// desktop binds the combination, asking the user where it wants to, and
// reports presses and releases as signals on the session bus.
#include "shortcut_portal_gtk.h"

#include <algorithm>
#include <cstdio>
#include <thread>
#include <utility>
#include <vector>

#include "platform/desktop_portal.h"
#include "platform/expected.h"
#include "wayland_shortcuts.h"

namespace shell::gtk {

namespace {

namespace portal = platform::portal;

// Binds shortcuts through the desktop portal and turns its signals into presses and releases for a
// sink. Connecting opens the portal and a session, then builds the service, which subscribes to
// the portal's signals at once. Each grab sends the whole wanted set from a detached thread, and
// the answer comes back through the main context of the thread that called grab. Only a successful
// answer replaces the bound set, and a signal counts only if its session and shortcut id match
// that state. When the desktop closes the session, held shortcuts are released and the service
// stays shut.
constexpr const char* shortcuts_interface = "org.freedesktop.portal.GlobalShortcuts";
// What the desktop's settings list the shortcut as.
constexpr const char* shortcut_description = "Start or stop dictation";

portal::Messages shortcut_messages() {
    return {
        .missing = "this desktop offers no global shortcuts portal",
        .refused = "the desktop refused the shortcut",
        .failed = "the desktop's global shortcuts portal failed",
    };
}

// The key as the portal names it: xkbcommon's keysym name.
std::string keysym_name(Key key) {
    // The range tests below need letters, digits, function keys and numpad digits to have
    // consecutive values in Key. F5 lies 4 above F1, so it gives 1 + 4 and "F5"; Numpad7 lies 7
    // above Numpad0 and gives "KP_7".
    const auto k = std::uint16_t(key);
    // Letters come out in lower case, as the keysym of the unshifted key: C is 2 above A and gives
    // "c". Shift is stated as a modifier instead.
    if (key >= Key::A && key <= Key::Z) return std::string(1, char('a' + (k - std::uint16_t(Key::A))));
    if (key >= Key::Digit0 && key <= Key::Digit9) return std::string(1, char('0' + (k - std::uint16_t(Key::Digit0))));
    if (key >= Key::F1 && key <= Key::F24) return "F" + std::to_string(1 + k - std::uint16_t(Key::F1));
    if (key >= Key::Numpad0 && key <= Key::Numpad9) return "KP_" + std::to_string(k - std::uint16_t(Key::Numpad0));
    switch (key) {
    case Key::Space: return "space";
    case Key::Enter: return "Return";
    case Key::Tab: return "Tab";
    case Key::Escape: return "Escape";
    case Key::Backspace: return "BackSpace";
    case Key::Delete: return "Delete";
    case Key::Insert: return "Insert";
    case Key::Home: return "Home";
    case Key::End: return "End";
    case Key::PageUp: return "Page_Up";
    case Key::PageDown: return "Page_Down";
    case Key::ArrowUp: return "Up";
    case Key::ArrowDown: return "Down";
    case Key::ArrowLeft: return "Left";
    case Key::ArrowRight: return "Right";
    case Key::Minus: return "minus";
    case Key::Equal: return "equal";
    case Key::BracketLeft: return "bracketleft";
    case Key::BracketRight: return "bracketright";
    case Key::Backslash: return "backslash";
    case Key::Semicolon: return "semicolon";
    case Key::Quote: return "apostrophe";
    case Key::Backquote: return "grave";
    case Key::Comma: return "comma";
    case Key::Period: return "period";
    case Key::Slash: return "slash";
    case Key::PrintScreen: return "Print";
    case Key::ScrollLock: return "Scroll_Lock";
    case Key::Pause: return "Pause";
    case Key::NumpadAdd: return "KP_Add";
    case Key::NumpadSubtract: return "KP_Subtract";
    case Key::NumpadMultiply: return "KP_Multiply";
    case Key::NumpadDivide: return "KP_Divide";
    case Key::NumpadDecimal: return "KP_Decimal";
    case Key::NumpadEnter: return "KP_Enter";
    case Key::AudioVolumeUp: return "XF86AudioRaiseVolume";
    case Key::AudioVolumeDown: return "XF86AudioLowerVolume";
    case Key::AudioVolumeMute: return "XF86AudioMute";
    case Key::MediaPlayPause: return "XF86AudioPlay";
    case Key::MediaStop: return "XF86AudioStop";
    case Key::MediaTrackNext: return "XF86AudioNext";
    case Key::MediaTrackPrevious: return "XF86AudioPrev";
    // Only the pointer is passed on, without a length, so the name must end in a NUL.
    default: return key_name(key).data();
    }
}

// The freedesktop shortcuts form: "CTRL+SHIFT+space".
std::string preferred_trigger(const Shortcut& shortcut) {
    // Modifiers are written in a fixed order, whatever order the user pressed them in: super and
    // alt with F5 give "ALT+LOGO+F5".
    std::string trigger;
    if (shortcut.modifiers & Modifier::control) trigger += "CTRL+";
    if (shortcut.modifiers & Modifier::alt) trigger += "ALT+";
    if (shortcut.modifiers & Modifier::shift) trigger += "SHIFT+";
    if (shortcut.modifiers & Modifier::super) trigger += "LOGO+";
    return trigger + keysym_name(shortcut.key);
}

// Signal handlers and bind results work on the members without a lock, so the object belongs to
// one thread, the one whose main context was the default at construction. Grab must be called
// there too, since it reads the bound set.
class PortalShortcuts final : public ShortcutService {
public:
    PortalShortcuts(portal::Portal portal, std::string session, WindowFocus& focus, Sink sink, BindOutcome outcome)
        : portal_(std::make_shared<portal::Portal>(std::move(portal))),
          session_(std::move(session)),
          focus_(focus),
          sink_(std::move(sink)),
          outcome_(std::move(outcome)) {
        // Delivered to the thread-default context of the caller, the toolkit's
        // loop. One subscription for both signals: a second one with the same
        // callback was seen to receive nothing.
        shortcut_signals_ = g_dbus_connection_signal_subscribe(
            portal_->bus(), portal::service_name, shortcuts_interface, nullptr, portal::object_path, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, &PortalShortcuts::on_shortcut_signal, this, nullptr);
        // This subscription is narrowed to the session's own object path, so the closing of
        // another session does not arrive here. The shortcut signals come from the portal's common
        // path and need the session check in their handler.
        closed_signal_ = g_dbus_connection_signal_subscribe(
            portal_->bus(), portal::service_name, portal::session_interface, "Closed", session_.c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, &PortalShortcuts::on_closed, this, nullptr);
    }

    // A bind may still be waiting on its thread. The flag it shares with this object tells its
    // result not to touch the object any more, and the flag itself lives on in that thread's copy
    // of the pointer.
    ~PortalShortcuts() override {
        *alive_ = false;
        g_dbus_connection_signal_unsubscribe(portal_->bus(), shortcut_signals_);
        g_dbus_connection_signal_unsubscribe(portal_->bus(), closed_signal_);
    }

    // The subscriptions and running binds hold this object's address, so it must stay where it was
    // built.
    PortalShortcuts(const PortalShortcuts&) = delete;
    PortalShortcuts& operator=(const PortalShortcuts&) = delete;

    // Asks the desktop to bind the shortcut and returns at once: the desktop
    // may ask the user first, for as long as its dialog stays open, and the
    // window must load and answer meanwhile. The outcome arrives later on
    // this thread's loop.
    std::expected<void, std::string> grab(const Shortcut& shortcut) override {
        if (closed_) return fail("the desktop has ended the global shortcuts session");
        // A bind states the session's whole set of shortcuts.
        std::vector<Shortcut> wanted = bound_;
        // With A bound, grabbing B sends A and B, while grabbing A again sends just A. Leaving A
        // out of the second request would drop it from the stated set.
        if (std::find(wanted.begin(), wanted.end(), shortcut) == wanted.end()) wanted.push_back(shortcut);

        // The request waits on a context of its own, so a thread of its own
        // can wait for it; the portal and the answer's way back outlive this
        // object if it goes first.
        GMainContext* loop = g_main_context_ref_thread_default();
        // The thread gets copies of all it needs. The self pointer is only carried through to the
        // result and must not be followed on this thread, where the object may already be gone.
        std::thread([portal = portal_, session = session_, wanted, shortcut, loop, alive = alive_,
                     self = this]() mutable {
            auto bound = bind(*portal, session, wanted, shortcut);
            // The result is owned by the scheduled call, whose destroy function deletes it after
            // on_bound has run, also when the object no longer exists.
            auto* done = new Done{std::move(alive), self, std::move(wanted), shortcut, std::move(bound)};
            g_main_context_invoke_full(loop, G_PRIORITY_DEFAULT, &PortalShortcuts::on_bound, done,
                                       [](gpointer data) { delete static_cast<Done*>(data); });
            // Gives back the reference taken before the thread started, which kept the context
            // alive while the dialog was open.
            g_main_context_unref(loop);
        }).detach();
        // Success here means only that the request is under way. A refusal by the desktop reaches
        // the caller through the outcome callback.
        return {};
    }

private:
    struct Done {
        // Must be read before self is used.
        std::shared_ptr<bool> alive;
        PortalShortcuts* self;
        std::vector<Shortcut> wanted;
        Shortcut shortcut;
        std::expected<void, std::string> bound;
    };

    static gboolean on_bound(gpointer data) {
        auto& done = *static_cast<Done*>(data);
        // The object has been destroyed, so neither its state nor its callback may be touched.
        if (!*done.alive) return G_SOURCE_REMOVE;
        PortalShortcuts& self = *done.self;
        // A failed bind leaves the earlier set in force. Until this assignment, signals for a
        // newly wanted shortcut find no match and are dropped.
        if (done.bound) self.bound_ = std::move(done.wanted);
        if (self.outcome_) self.outcome_(done.shortcut, done.bound);
        return G_SOURCE_REMOVE;
    }

    // Static because it runs on the waiting thread: it works on the copies it is given and never
    // on the object.
    static std::expected<void, std::string> bind(portal::Portal& portal, const std::string& session_handle,
                                                 const std::vector<Shortcut>& wanted, const Shortcut& shortcut) {
        const char* session = session_handle.c_str();
        const portal::Variant results = TRY(portal.request(
            "BindShortcuts",
            [&](const std::string& token) {
                GVariantBuilder shortcuts;
                g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
                for (const Shortcut& each : wanted) {
                    GVariantBuilder properties;
                    g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
                    g_variant_builder_add(&properties, "{sv}", "description",
                                          g_variant_new_string(shortcut_description));
                    g_variant_builder_add(&properties, "{sv}", "preferred_trigger",
                                          g_variant_new_string(preferred_trigger(each).c_str()));
                    // The id is the shortcut's text form. The answer and the later signals are
                    // matched against the same text, so the three places must agree. Passing the
                    // builder also ends it, so each shortcut needs a fresh one.
                    g_variant_builder_add(&shortcuts, "(sa{sv})", each.text().c_str(), &properties);
                }
                return g_variant_new("(oa(sa{sv})s@a{sv})", session, &shortcuts, "", portal::options(token));
            },
            portal::dialog_time_limit));
        // A request can succeed and still leave the new shortcut out of its list, which counts as
        // a failure. Other shortcuts missing from the list are not looked at.
        if (!lists(results.get(), shortcut)) return fail("the desktop left the shortcut without keys");
        return {};
    }

    // Whether the desktop's answer binds `shortcut`; an answer without a list
    // is taken as binding all.
    static bool lists(GVariant* results, const Shortcut& shortcut) {
        // The lookup also checks the type, so an entry of another type counts as no list. An empty
        // list is still a list and binds nothing.
        portal::Variant bound(g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})")));
        if (!bound) return true;
        const std::string id = shortcut.text();
        GVariantIter iter;
        g_variant_iter_init(&iter, bound.get());
        const char* each = nullptr;
        // The id is borrowed from the list and the properties are skipped, so returning early
        // leaks nothing.
        while (g_variant_iter_next(&iter, "(&s@a{sv})", &each, nullptr))
            if (id == each) return true;
        return false;
    }

    static void on_shortcut_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                   GVariant* parameters, gpointer data) {
        auto& self = *static_cast<PortalShortcuts*>(data);
        // Unpacking with a format that does not fit the value is an error in GLib, so the type is
        // tested first.
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
        const char* session = nullptr;
        const char* id = nullptr;
        GVariant* options = nullptr;
        g_variant_get(parameters, "(&o&st@a{sv})", &session, &id, nullptr, &options);
        // The options come with a reference of their own, released on every return below. The
        // session and id are borrowed from the parameters.
        const portal::Variant owned_options(options);
        if (self.closed_ || self.session_ != session) return;
        auto shortcut = std::find_if(self.bound_.begin(), self.bound_.end(),
                                     [&](const Shortcut& each) { return each.text() == id; });
        if (shortcut == self.bound_.end()) return;
        if (g_strcmp0(name, "Activated") == 0) {
            // The token must be in place before the press asks for the focus.
            if (auto token = portal::text_result(options, "activation_token"))
                self.focus_.note_activation_token(std::move(*token));
            self.held_.push_back(*shortcut);
            self.sink_(*shortcut, ShortcutState::Pressed);
        } else if (g_strcmp0(name, "Deactivated") == 0) {
            // Removes every equal entry, so two activations followed by one deactivation leave
            // nothing held.
            std::erase(self.held_, *shortcut);
            self.sink_(*shortcut, ShortcutState::Released);
        }
    }

    static void on_closed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                          gpointer data) {
        auto& self = *static_cast<PortalShortcuts*>(data);
        if (self.closed_) return;
        // Set before the releases go out: from here on, late signals are ignored and a new grab
        // fails.
        self.closed_ = true;
        std::fprintf(stderr, "The desktop ended the global shortcuts session: the shortcut no longer works\n");
        // A release that will never come must not leave a hold running.
        for (const Shortcut& shortcut : std::exchange(self.held_, {})) self.sink_(shortcut, ShortcutState::Released);
    }

    std::shared_ptr<portal::Portal> portal_;
    std::string session_;
    // Held by reference, so it must outlive this service.
    WindowFocus& focus_;
    Sink sink_;
    BindOutcome outcome_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // read on this object's thread only
    guint shortcut_signals_ = 0;
    guint closed_signal_ = 0;
    // The last set the desktop accepted, empty until a first bind succeeds.
    std::vector<Shortcut> bound_;
    std::vector<Shortcut> held_;  // activated and not yet deactivated
    bool closed_ = false;
};

}  // namespace

// A missing portal or a failed session returns its error before any service exists. The session
// must be created before the portal is moved into the service.
std::expected<std::unique_ptr<ShortcutService>, std::string> connect_portal_shortcuts(WindowFocus& focus,
                                                                                      ShortcutService::Sink sink,
                                                                                      BindOutcome outcome) {
    auto portal = TRY(portal::Portal::connect(shortcuts_interface, shortcut_messages()));
    std::string session = TRY(portal.create_session());
    return std::make_unique<PortalShortcuts>(std::move(portal), std::move(session), focus, std::move(sink),
                                             std::move(outcome));
}

std::expected<std::unique_ptr<ShortcutService>, std::string> connect_portal_shortcuts(App& app,
                                                                                      ShortcutService::Sink sink,
                                                                                      BindOutcome outcome) {
    return connect_portal_shortcuts(app.focus(), std::move(sink), std::move(outcome));
}

}  // namespace shell::gtk
