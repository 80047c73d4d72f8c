// Simulated keys through the desktop portal's remote desktop session (GNOME,
// KDE): the desktop asks the user once, then takes keysyms over D-Bus.
#include "platform/keyboard_portal_linux.h"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "platform/desktop_portal.h"
#include "platform/expected.h"
#include "platform/files.h"
#include "platform/key_strokes.h"
#include "platform/keyboard_linux.h"

namespace platform {

namespace {

constexpr const char* remote_desktop_interface = "org.freedesktop.portal.RemoteDesktop";
constexpr std::uint32_t keyboard_device = 1;
// The approval lasts until the user revokes it in the desktop's settings.
constexpr std::uint32_t persist_until_revoked = 2;

portal::Messages remote_desktop_messages() {
    return {
        .missing = "this desktop offers no remote desktop portal to type with",
        .refused = "the desktop's remote desktop permission was refused",
        .failed = "the desktop's remote desktop portal failed",
    };
}

std::optional<std::string> read_restore_token(const std::filesystem::path& file) {
    gchar* contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(file.c_str(), &contents, &length, nullptr)) return std::nullopt;
    std::string token(contents, length);
    g_free(contents);
    token.erase(std::remove_if(token.begin(), token.end(), [](char c) { return g_ascii_isspace(c); }), token.end());
    if (token.empty()) return std::nullopt;
    // D-Bus carries text only: anything else would be refused on the way
    // out, and the user asked again without a word why.
    if (!g_utf8_validate(token.data(), static_cast<gssize>(token.size()), nullptr)) {
        std::fprintf(stderr, "The desktop's remote desktop approval in %s was ignored: it is not UTF-8 text\n",
                     path_text(file).c_str());
        return std::nullopt;
    }
    return token;
}

// Readable by the user alone, and replaced whole: a token cut short by a
// crash would cost the user the dialog again.
void keep_restore_token(const std::filesystem::path& file, const std::string& token) {
    std::string problem;
    if (auto made = platform::create_directories(file.parent_path()); !made) {
        problem = made.error();
    } else {
        GError* error = nullptr;
        if (g_file_set_contents_full(file.c_str(), token.data(), static_cast<gssize>(token.size()),
                                     G_FILE_SET_CONTENTS_CONSISTENT, 0600, &error))
            return;
        problem = error->message;
        g_error_free(error);
    }
    std::fprintf(stderr, "Could not keep the desktop's remote desktop approval in %s: %s\n",
                 path_text(file).c_str(), problem.c_str());
}

std::expected<std::uint32_t, std::string> keysym_of(Key key) {
    switch (key.kind) {
    case Key::Kind::control: return XKB_KEY_Control_L;
    case Key::Kind::shift: return XKB_KEY_Shift_L;
    case Key::Kind::insert: return XKB_KEY_Insert;
    case Key::Kind::character: break;
    }
    const xkb_keysym_t sym = xkb_utf32_to_keysym(static_cast<std::uint32_t>(key.character));
    if (sym == XKB_KEY_NoSymbol) return fail("No key types the character " + describe_key(key) + ".");
    return sym;
}

}  // namespace

// One started session on a connection of its own; the desktop ends it when
// the connection closes.
struct PortalKeyboards::Session {
    Session(portal::Portal portal_, std::string handle_)
        : portal(std::move(portal_)), handle(std::move(handle_)), signals(g_main_context_new()) {
        // The desktop may close the session at any time (the user revoked the
        // permission). Heard in a context of the session's own, looked at
        // before the session is used again.
        portal::ThreadDefaultContext scope(signals);
        closed_subscription = g_dbus_connection_signal_subscribe(
            portal.bus(), portal::service_name, portal::session_interface, "Closed", handle.c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer self) {
                static_cast<Session*>(self)->closed = true;
            },
            this, nullptr);
    }
    ~Session() {
        g_dbus_connection_signal_unsubscribe(portal.bus(), closed_subscription);
        g_main_context_unref(signals);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Only ever called under the owner's lock, which makes this thread the one
    // iterating `signals`.
    bool usable() {
        while (g_main_context_iteration(signals, FALSE)) {
        }
        return !closed;
    }

    portal::Portal portal;
    std::string handle;
    GMainContext* signals;
    guint closed_subscription = 0;
    std::atomic<bool> closed = false;
};

namespace {

class PortalKeyboard final : public Keyboard {
public:
    explicit PortalKeyboard(std::shared_ptr<PortalKeyboards::Session> session) : session_(std::move(session)) {}

    ~PortalKeyboard() override {
        for (auto it = held_.rbegin(); it != held_.rend(); ++it) (void)send(*it, false);
    }

    PortalKeyboard(const PortalKeyboard&) = delete;
    PortalKeyboard& operator=(const PortalKeyboard&) = delete;

    std::expected<void, std::string> press(Key key) override {
        const std::uint32_t keysym = TRY(keysym_of(key));
        TRY(send(keysym, true));
        held_.push_back(keysym);
        return {};
    }

    std::expected<void, std::string> release(Key key) override {
        const std::uint32_t keysym = TRY(keysym_of(key));
        TRY(send(keysym, false));
        if (auto it = std::find(held_.rbegin(), held_.rend(), keysym); it != held_.rend())
            held_.erase(std::next(it).base());
        return {};
    }

private:
    std::expected<void, std::string> send(std::uint32_t keysym, bool down) {
        auto& session = *session_;
        auto sent = session.portal.call(
            "NotifyKeyboardKeysym", g_variant_new("(o@a{sv}iu)", session.handle.c_str(),
                                                  g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0),
                                                  static_cast<gint32>(keysym), down ? 1u : 0u));
        if (sent) return {};
        // Whatever broke, the next insertion starts a new session.
        session.closed = true;
        return fail(std::string("The desktop did not take a simulated key ") + (down ? "press" : "release") +
                    ": " + sent.error());
    }

    std::shared_ptr<PortalKeyboards::Session> session_;
    std::vector<std::uint32_t> held_;  // in the order pressed
};

std::expected<std::shared_ptr<PortalKeyboards::Session>, std::string> start_session(
    const std::filesystem::path& approval_file) {
    auto portal = TRY(portal::Portal::connect(remote_desktop_interface, remote_desktop_messages()));
    std::string handle = TRY(portal.create_session());
    auto session = std::make_shared<PortalKeyboards::Session>(std::move(portal), std::move(handle));
    const char* path = session->handle.c_str();

    const auto restore_token = read_restore_token(approval_file);
    TRY(session->portal.request(
        "SelectDevices",
        [&](const std::string& token) {
            portal::Entries entries = {{"types", g_variant_new_uint32(keyboard_device)},
                                       {"persist_mode", g_variant_new_uint32(persist_until_revoked)}};
            if (restore_token) entries.emplace_back("restore_token", g_variant_new_string(restore_token->c_str()));
            return g_variant_new("(o@a{sv})", path, portal::options(token, entries));
        },
        portal::answer_time_limit));

    const portal::Variant started = TRY(session->portal.request(
        "Start",
        [&](const std::string& token) { return g_variant_new("(os@a{sv})", path, "", portal::options(token)); },
        portal::dialog_time_limit));
    // The user may grant the session without the keyboard.
    if (!(portal::number_result(started.get(), "devices").value_or(0) & keyboard_device))
        return fail(session->portal.messages().refused);
    if (auto token = portal::text_result(started.get(), "restore_token")) keep_restore_token(approval_file, *token);
    return session;
}

}  // namespace

PortalKeyboards::PortalKeyboards() = default;
PortalKeyboards::~PortalKeyboards() = default;

std::expected<std::unique_ptr<Keyboard>, std::string> PortalKeyboards::open(
    const std::filesystem::path& approval_file) {
    std::lock_guard lock(mutex_);
    if (!session_ || !session_->usable()) {
        session_.reset();
        session_ = TRY(start_session(approval_file));
    }
    return std::make_unique<PortalKeyboard>(session_);
}

std::expected<std::unique_ptr<Keyboard>, std::string> open_portal_keyboard(
    const std::filesystem::path& approval_file) {
    // Never destroyed: a keyboard may still be in use on another thread while
    // the process ends.
    static auto* keyboards = new PortalKeyboards;
    return keyboards->open(approval_file);
}

}  // namespace platform
