/*
 * Runs portal methods over a private session-bus connection and turns their later Response signals
 * into return values. Portal::connect opens the connection and reads the interface's version to
 * prove that it exists. Portal::request then subscribes, makes the call and runs a main context of
 * its own until on_response fills an Answer or a timer fires. Creating a session is one such
 * request, while Portal::call returns as soon as the method itself replies. Failures come back as
 * text built from the caller's Messages, except in Portal::call, which passes on the desktop's
 * wording.
 */
#include "platform/desktop_portal.h"

#include <atomic>

#include "platform/expected.h"

namespace platform::portal {

namespace {

constexpr const char* request_interface = "org.freedesktop.portal.Request";

int milliseconds(std::chrono::milliseconds limit) { return static_cast<int>(limit.count()); }

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

// The desktop's text, without the D-Bus error name GIO puts before it.
std::string error_text(const GError* error) {
    // Stripping edits the message in place, so it works on a copy and the caller's error stays as
    // it was.
    Error copy(g_error_copy(error));
    g_dbus_error_strip_remote_error(copy.get());
    return copy->message;
}

// Errors that say nobody on the bus offers the interface: no portal at all, or
// a portal without a back end for it.
bool is_missing(const GError* error) {
    // Error codes are numbered per domain, so the same number from another domain would mean
    // something else.
    if (error->domain != G_DBUS_ERROR) return false;
    switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_UNKNOWN_METHOD:
    case G_DBUS_ERROR_UNKNOWN_INTERFACE:
    case G_DBUS_ERROR_UNKNOWN_OBJECT:
    case G_DBUS_ERROR_UNKNOWN_PROPERTY:
        return true;
    default:
        return false;
    }
}

struct ContextUnref {
    void operator()(GMainContext* context) const { g_main_context_unref(context); }
};

// What a Request's Response signal carried.
struct Answer {
    // Empty until a Response arrives; request's wait loop ends on this, so even a code of 0 counts
    // as an answer.
    std::optional<std::uint32_t> code;
    Variant results;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                 gpointer data) {
    auto& answer = *static_cast<Answer*>(data);
    // The first well-formed answer wins and later ones are ignored. The type check must come
    // before g_variant_get, which requires a matching format.
    if (answer.code || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
    guint32 code = 0;
    GVariant* results = nullptr;
    // The "@" form hands over a full reference, so Variant takes it as it is, without own().
    g_variant_get(parameters, "(u@a{sv})", &code, &results);
    answer.code = code;
    answer.results = Variant(results);
}

// The subscription keeps a bare pointer to answer, so it must be removed before answer goes out of
// scope. Delivery goes to the context that is the thread's default at this moment.
guint subscribe_response(GDBusConnection* bus, const std::string& path, Answer& answer) {
    return g_dbus_connection_signal_subscribe(bus, service_name, request_interface, "Response", path.c_str(), nullptr,
                                              G_DBUS_SIGNAL_FLAGS_NONE, on_response, &answer, nullptr);
}

}  // namespace

std::optional<std::string> text_result(GVariant* results, const char* key) {
    // Looked up without a type because a handle may arrive as a string or as an object path; both
    // are accepted below.
    Variant value(g_variant_lookup_value(results, key, nullptr));
    if (!value) return std::nullopt;
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING) &&
        !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_OBJECT_PATH))
        return std::nullopt;
    return g_variant_get_string(value.get(), nullptr);
}

std::optional<std::uint32_t> number_result(GVariant* results, const char* key) {
    // A value of another type gives null here, just like an absent key.
    Variant value(g_variant_lookup_value(results, key, G_VARIANT_TYPE_UINT32));
    if (!value) return std::nullopt;
    return g_variant_get_uint32(value.get());
}

// The result is floating, for the enclosing g_variant_new to take over. Adding the entries
// consumes their floating values, so one set of entries serves a single call.
GVariant* options(const std::string& handle_token, const Entries& entries) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", "handle_token", g_variant_new_string(handle_token.c_str()));
    for (const auto& [key, value] : entries) g_variant_builder_add(&builder, "{sv}", key, value);
    return g_variant_builder_end(&builder);
}

std::expected<Portal, std::string> Portal::connect(const char* interface, Messages messages) {
    GError* raw_error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error);
    Error error(raw_error);
    if (!address) return fail(messages.missing);
    // A connection of its own: the portal ends every session made through it
    // when it closes, and a test may point the session bus elsewhere.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw_error);
    g_free(address);
    // GLib needs a null error pointer on entry; raw_error still was one for the call above,
    // because a failed address lookup has already returned.
    error.reset(raw_error);
    if (!bus) return fail(messages.missing);
    // From here portal owns the bus, so the early returns below also close it. The messages have
    // moved along, hence portal.messages_ from now on.
    Portal portal(bus, interface, std::move(messages));

    // The portal answers for every interface it knows, so a missing back end
    // shows as "no such interface" rather than a missing name.
    Variant version(g_dbus_connection_call_sync(bus, service_name, object_path, "org.freedesktop.DBus.Properties",
                                                "Get", g_variant_new("(ss)", interface, "version"),
                                                G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
                                                milliseconds(answer_time_limit), nullptr, &raw_error));
    error.reset(raw_error);
    if (!version) {
        // Invalid arguments count as a missing interface only for this property read; in other
        // calls they are reported as a failure.
        if (is_missing(error.get()) || g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS))
            return fail(portal.messages_.missing);
        return fail(portal.failure(error.get()));
    }
    return portal;
}

// The source is left with a null bus, which tells its destructor that there is nothing to close.
Portal::Portal(Portal&& other) noexcept
    : bus_(std::exchange(other.bus_, nullptr)), interface_(other.interface_), messages_(std::move(other.messages_)) {}

Portal& Portal::operator=(Portal&& other) noexcept {
    if (this != &other) {
        if (bus_) g_object_unref(bus_);
        bus_ = std::exchange(other.bus_, nullptr);
        interface_ = other.interface_;
        messages_ = std::move(other.messages_);
    }
    return *this;
}

Portal::~Portal() {
    if (!bus_) return;
    // Closing at once ends the sessions now, not whenever the last reference goes.
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
}

std::string Portal::new_token() {
    static std::atomic<unsigned> count = 0;
    // The counter is atomic because requests may run on several threads at once; the number after
    // the prefix goes 1, 2, 3 and so on.
    return "quenwix" + std::to_string(++count);
}

// The error must not be null: its domain is read straight away.
std::string Portal::failure(const GError* error) const {
    if (is_missing(error)) return messages_.missing;
    return messages_.failed + ": " + error_text(error);
}

std::expected<Variant, std::string> Portal::request(const char* method, const Arguments& arguments,
                                                    std::chrono::milliseconds limit) {
    const std::string token = new_token();
    // The portal names the request object after our connection and the token;
    // listening there before the call means even an instant answer is heard.
    std::string sender = g_dbus_connection_get_unique_name(bus_) + 1;
    // A unique name such as ":1.42" has lost its colon above and becomes "1_42" here, as object
    // path elements cannot contain dots.
    for (char& c : sender)
        if (c == '.') c = '_';
    const std::string expected_path = std::string(object_path) + "/request/" + sender + "/" + token;

    // Signals go to the thread-default context of the subscription; a context
    // of this call's own is waited on here whatever thread this is, and leaves
    // the caller's loop (the toolkit's, on the main thread) untouched.
    std::unique_ptr<GMainContext, ContextUnref> context(g_main_context_new());
    // Declared after context, so it is popped before the context is released; it must also precede
    // both subscriptions, or their signals would go to the caller's context.
    ThreadDefaultContext scope(context.get());
    Answer answer;
    const guint expected_subscription = subscribe_response(bus_, expected_path, answer);
    GError* raw_error = nullptr;
    // This waits only for the request's handle, under answer_time_limit; the caller's limit starts
    // afterwards, so the two waits can add up.
    Variant reply(g_dbus_connection_call_sync(bus_, service_name, object_path, interface_, method,
                                              arguments(token), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
                                              milliseconds(answer_time_limit), nullptr, &raw_error));
    Error error(raw_error);
    if (!reply) {
        g_dbus_connection_signal_unsubscribe(bus_, expected_subscription);
        return fail(failure(error.get()));
    }
    // Borrowed from reply, which therefore has to stay alive until the Close call below.
    const char* handle = nullptr;
    g_variant_get(reply.get(), "(&o)", &handle);
    // Portals older than the token scheme choose the path themselves.
    const guint handle_subscription =
        handle == expected_path ? 0 : subscribe_response(bus_, handle, answer);

    bool timed_out = false;
    GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
    g_source_set_callback(
        timer,
        [](gpointer flag) {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &timed_out, nullptr);
    // On the same context as the signals, the timer wakes the blocking iteration even when no
    // Response comes.
    g_source_attach(timer, context.get());
    while (!answer.code && !timed_out) g_main_context_iteration(context.get(), TRUE);
    // Destroying the source is harmless if it has already fired; otherwise it keeps the callback
    // from writing to timed_out after this function returns.
    g_source_destroy(timer);
    g_source_unref(timer);
    g_dbus_connection_signal_unsubscribe(bus_, expected_subscription);
    if (handle_subscription) g_dbus_connection_signal_unsubscribe(bus_, handle_subscription);

    // Testing the answer rather than timed_out lets a Response that arrived together with the
    // timeout still count.
    if (!answer.code) {
        // Withdraws the dialog nobody answered.
        g_dbus_connection_call(bus_, service_name, handle, request_interface, "Close", nullptr, nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
        return fail(messages_.failed + ": no answer to " + method + " within " + std::to_string(seconds) +
                    " seconds");
    }
    // Code 0 is success, 1 means the user cancelled, and anything else is reported as an error.
    if (*answer.code == 1) return fail(messages_.refused);
    if (*answer.code != 0) return fail(messages_.failed + ": " + method + " ended in an error");
    return std::move(answer.results);
}

std::expected<std::string, std::string> Portal::create_session() {
    // Two tokens are in play: the one request passes in names the request object, and a fresh one
    // names the session. A refusal or failure of the request is returned unchanged.
    const Variant created = TRY(request(
        "CreateSession",
        [](const std::string& token) {
            return g_variant_new("(@a{sv})",
                                 options(token, {{"session_handle_token", g_variant_new_string(new_token().c_str())}}));
        },
        answer_time_limit));
    auto handle = text_result(created.get(), "session_handle");
    if (!handle) return fail(messages_.failed + ": it created no session");
    return std::move(*handle);
}

// Takes over parameters if they are floating, and discards the reply's contents; only success or
// the error text reaches the caller.
std::expected<void, std::string> Portal::call(const char* method, GVariant* parameters) {
    GError* raw_error = nullptr;
    Variant reply(g_dbus_connection_call_sync(bus_, service_name, object_path, interface_, method, parameters,
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, milliseconds(answer_time_limit),
                                              nullptr, &raw_error));
    Error error(raw_error);
    if (!reply) return fail(error_text(error.get()));
    return {};
}

}  // namespace platform::portal
