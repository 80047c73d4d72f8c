// The shortcut on Wayland desktops without the GlobalShortcuts portal: the
// user binds the combination in the desktop's own settings to the shortcut
// program, which calls the running application on the session bus.
//
// Who may call: a session bus admits only the user who started it, so every
// caller is one of the user's own programs, as the desktop's shortcut is.
// That is the whole trust boundary; a call can do no more than a press or a
// release of the shortcut, with a token that lets the window come forward.
#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "application_bus.h"
#include "platform/expected.h"
#include "wayland_shortcuts.h"

namespace shell::gtk {

namespace {

namespace bus = application_bus;

// The bus's answers to RequestName, and the flag that makes a second
// instance fail at once instead of queueing for the name.
constexpr guint32 name_flag_do_not_queue = 4;
constexpr guint32 name_reply_primary_owner = 1;
constexpr guint32 name_reply_already_owner = 4;

constexpr const char* introspection_xml = R"(<node>
  <interface name="org.freedesktop.Application">
    <method name="Activate">
      <arg type="a{sv}" name="platform_data" direction="in"/>
    </method>
    <method name="Open">
      <arg type="as" name="uris" direction="in"/>
      <arg type="s" name="hint" direction="in"/>
      <arg type="a{sv}" name="platform_data" direction="in"/>
    </method>
    <method name="ActivateAction">
      <arg type="s" name="action_name" direction="in"/>
      <arg type="av" name="parameter" direction="in"/>
      <arg type="a{sv}" name="platform_data" direction="in"/>
    </method>
  </interface>
</node>)";

std::string take_message(GError* error) {
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    return message;
}

// The token in a call's platform data, under either of its names.
std::optional<std::string> activation_token(GVariant* platform_data) {
    for (const char* key : {bus::activation_token_key, bus::startup_id_key}) {
        const char* token = nullptr;
        if (g_variant_lookup(platform_data, key, "&s", &token) && *token) return token;
    }
    return std::nullopt;
}

// "pressed" or "released", the action's one parameter; nothing for any other.
std::optional<ShortcutState> shortcut_state(GVariant* parameters) {
    if (g_variant_n_children(parameters) != 1) return std::nullopt;
    GVariant* boxed = g_variant_get_child_value(parameters, 0);
    GVariant* value = g_variant_get_variant(boxed);
    g_variant_unref(boxed);
    std::optional<ShortcutState> state;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
        const std::string_view text = g_variant_get_string(value, nullptr);
        if (text == bus::pressed) state = ShortcutState::Pressed;
        if (text == bus::released) state = ShortcutState::Released;
    }
    g_variant_unref(value);
    return state;
}

class BusShortcuts final : public ShortcutService {
public:
    BusShortcuts(std::string product, WindowFocus& focus, Sink sink)
        : product_(std::move(product)), focus_(focus), sink_(std::move(sink)) {}

    ~BusShortcuts() override {
        if (owns_name_) {
            GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                          "org.freedesktop.DBus", "ReleaseName",
                                                          g_variant_new("(s)", name_.c_str()), nullptr,
                                                          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            if (reply) g_variant_unref(reply);
        }
        if (registration_) g_dbus_connection_unregister_object(bus_, registration_);
        if (bus_) g_object_unref(bus_);
    }

    BusShortcuts(const BusShortcuts&) = delete;
    BusShortcuts& operator=(const BusShortcuts&) = delete;

    // Exports the interface first, so that a call arriving the moment the
    // name is ours finds it.
    std::expected<void, std::string> connect(const std::string& name) {
        name_ = name;
        GError* error = nullptr;
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!bus_)
            return fail("The shortcut program cannot reach " + product_ + ": there is no session bus (" +
                        take_message(error) + ")");

        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection_xml, nullptr);
        static const GDBusInterfaceVTable vtable = {&BusShortcuts::on_method_call, nullptr, nullptr, {}};
        registration_ = g_dbus_connection_register_object(bus_, bus::object_path(name).c_str(), node->interfaces[0],
                                                          &vtable, this, nullptr, &error);
        g_dbus_node_info_unref(node);
        if (!registration_)
            return fail("Could not offer the shortcut on the session bus: " + take_message(error));

        GVariant* reply = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", name.c_str(), name_flag_do_not_queue), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (!reply)
            return fail("Could not take the name " + name + " on the session bus: " + take_message(error));
        guint32 answer = 0;
        g_variant_get(reply, "(u)", &answer);
        g_variant_unref(reply);
        if (answer != name_reply_primary_owner && answer != name_reply_already_owner)
            return fail(product_ + " is already running on this session bus (" + name + " is taken)");
        owns_name_ = true;
        return {};
    }

    // The desktop binds the combination; the program's call names none, so
    // the one registered stands for whatever the user bound.
    std::expected<void, std::string> grab(const Shortcut& shortcut) override {
        shortcut_ = shortcut;
        return {};
    }

private:
    static void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
        static_cast<BusShortcuts*>(self)->answer(method, parameters, invocation);
    }

    void answer(std::string_view method, GVariant* parameters, GDBusMethodInvocation* invocation) {
        if (method == "Open")
            return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_NOT_SUPPORTED,
                                                         "%s opens no files", product_.c_str());
        if (method == "Activate") {
            GVariant* platform_data = g_variant_get_child_value(parameters, 0);
            hand_over_token(platform_data);
            g_variant_unref(platform_data);
            return g_dbus_method_invocation_return_value(invocation, nullptr);
        }

        const char* action = nullptr;
        GVariant* arguments = nullptr;
        GVariant* platform_data = nullptr;
        g_variant_get(parameters, "(&s@av@a{sv})", &action, &arguments, &platform_data);
        const std::optional<ShortcutState> state = shortcut_state(arguments);
        g_variant_unref(arguments);
        if (action != bus::shortcut_action) {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                  "%s has no action \"%s\"; the only one is \"%s\"",
                                                  product_.c_str(), action, bus::shortcut_action.data());
        } else if (!state) {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                  "The action \"%s\" takes one parameter, \"%s\" or \"%s\"",
                                                  bus::shortcut_action.data(), bus::pressed.data(),
                                                  bus::released.data());
        } else if (!shortcut_) {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_FAILED,
                                                  "%s has registered no shortcut", product_.c_str());
        } else {
            // The token first: the press may bring the window forward.
            hand_over_token(platform_data);
            g_dbus_method_invocation_return_value(invocation, nullptr);
            sink_(*shortcut_, *state);
        }
        g_variant_unref(platform_data);
    }

    void hand_over_token(GVariant* platform_data) {
        if (auto token = activation_token(platform_data)) focus_.note_activation_token(std::move(*token));
    }

    std::string product_;
    WindowFocus& focus_;
    Sink sink_;
    std::string name_;
    GDBusConnection* bus_ = nullptr;
    guint registration_ = 0;
    bool owns_name_ = false;
    std::optional<Shortcut> shortcut_;
};

}  // namespace

std::expected<std::unique_ptr<ShortcutService>, std::string> connect_bus_shortcuts(App& app,
                                                                                   ShortcutService::Sink sink) {
    const Identity& identity = app.config().identity;
    if (!g_dbus_is_name(identity.identifier.c_str()) || g_dbus_is_unique_name(identity.identifier.c_str()))
        return fail("The identifier \"" + identity.identifier + "\" cannot name the application on the session bus");
    auto service = std::make_unique<BusShortcuts>(identity.product_name, app.focus(), std::move(sink));
    TRY(service->connect(identity.identifier));
    return service;
}

}  // namespace shell::gtk
