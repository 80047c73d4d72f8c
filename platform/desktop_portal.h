// The desktop portal (org.freedesktop.portal.Desktop on the session bus): how
// a Wayland desktop lets an application do what the display server keeps from
// it, such as typing into other windows or hearing a system-wide shortcut.
// A portal method that may ask the user answers later, with a Response signal
// on a request object; `Portal::request` turns that into a plain call.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::portal {

// Long enough for a user to read an approval dialog and answer it; the dialog
// is withdrawn when no answer came by then.
constexpr auto dialog_time_limit = std::chrono::minutes(2);
// A call that shows nothing answers at once on a working desktop; D-Bus's own
// default, which also covers starting the portal on the first call.
constexpr auto answer_time_limit = std::chrono::seconds(25);

struct VariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
// An owned reference; a floating value is sunk when wrapped.
using Variant = std::unique_ptr<GVariant, VariantUnref>;
inline Variant own(GVariant* value) { return Variant(value ? g_variant_ref_sink(value) : nullptr); }

// A request's results (a{sv}), looked up by key and type.
std::optional<std::string> text_result(GVariant* results, const char* key);
std::optional<std::uint32_t> number_result(GVariant* results, const char* key);

// A request's options (a{sv}): its handle token and `entries`, whose floating
// values the options take over.
using Entries = std::vector<std::pair<const char*, GVariant*>>;
GVariant* options(const std::string& handle_token, const Entries& entries = {});

// What the user reads when one interface of the portal fails, each a clause
// that the caller's sentence goes on with.
struct Messages {
    std::string missing;  // the desktop offers no such portal (or no bus at all)
    std::string refused;  // the user cancelled or refused a request
    std::string failed;   // anything else; a detail follows after ": "
};

// One interface of the portal, on a connection of its own: sessions made
// through it end when it is destroyed, and it can be used from any thread.
class Portal {
public:
    // Connects to the session bus and checks that the portal offers `interface`.
    static std::expected<Portal, std::string> connect(const char* interface, Messages messages);

    Portal(Portal&& other) noexcept;
    Portal& operator=(Portal&& other) noexcept;
    ~Portal();

    // Calls `method` with the arguments `arguments` builds around the handle
    // token it is given (see `options`), and waits up to `limit` for the
    // answer: the results on success, else the refusal or the failure.
    using Arguments = std::function<GVariant*(const std::string& handle_token)>;
    std::expected<Variant, std::string> request(const char* method, const Arguments& arguments,
                                                std::chrono::milliseconds limit);

    // CreateSession, the first step with an interface that works in sessions:
    // the session's handle.
    std::expected<std::string, std::string> create_session();

    // A method that answers at once (NotifyKeyboardKeysym). The error is the
    // desktop's own text.
    std::expected<void, std::string> call(const char* method, GVariant* parameters);

    // A token for a session handle, unique in the process.
    static std::string new_token();

    GDBusConnection* bus() const { return bus_; }
    const char* interface() const { return interface_; }
    const Messages& messages() const { return messages_; }

private:
    Portal(GDBusConnection* bus, const char* interface, Messages messages)
        : bus_(bus), interface_(interface), messages_(std::move(messages)) {}
    std::string failure(const GError* error) const;

    GDBusConnection* bus_ = nullptr;
    const char* interface_ = nullptr;
    Messages messages_;
};

// The portal's service name and object, for signal subscriptions.
inline constexpr const char* service_name = "org.freedesktop.portal.Desktop";
inline constexpr const char* object_path = "/org/freedesktop/portal/desktop";
inline constexpr const char* session_interface = "org.freedesktop.portal.Session";

// Makes a main context the thread's default while it lives, so that signal
// subscriptions made meanwhile are delivered there and nowhere else.
class ThreadDefaultContext {
public:
    explicit ThreadDefaultContext(GMainContext* context) : context_(context) {
        g_main_context_push_thread_default(context_);
    }
    ~ThreadDefaultContext() { g_main_context_pop_thread_default(context_); }
    ThreadDefaultContext(const ThreadDefaultContext&) = delete;
    ThreadDefaultContext& operator=(const ThreadDefaultContext&) = delete;

private:
    GMainContext* context_;
};

}  // namespace platform::portal
