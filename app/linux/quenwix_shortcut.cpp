// quenwix-shortcut: the dictation shortcut on desktops that let no application
// take a key combination for itself. The user binds it in the desktop's
// keyboard settings; it tells the running Quenwix over the session bus that
// the shortcut was pressed (or, with --release, let go), handing over the
// desktop's activation token so that the window may come forward.
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/src/gtk/application_bus.h"

namespace {

namespace bus = shell::gtk::application_bus;

// Quenwix answers at once; a longer wait means it hangs, and the desktop's
// shortcut should not hang with it.
constexpr int call_timeout_ms = 5000;

constexpr const char* usage = R"(Usage: quenwix-shortcut [--release]
Tells the running Quenwix that its dictation shortcut was pressed, or with
--release that it was let go. Bind it to a key combination in the desktop's
keyboard settings (and, where the desktop can run a command when keys are
released, bind the release too, for holding the keys while speaking).
)";

int failure(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    return 1;
}

// The token the desktop gave the program it started, under either name.
GVariant* platform_data() {
    GVariantBuilder data;
    g_variant_builder_init(&data, G_VARIANT_TYPE_VARDICT);
    for (auto [variable, key] : {std::pair{"XDG_ACTIVATION_TOKEN", bus::activation_token_key},
                                 std::pair{"DESKTOP_STARTUP_ID", bus::startup_id_key}}) {
        const char* token = std::getenv(variable);
        if (!token || !*token) continue;
        // D-Bus carries text only; the press still goes through, without
        // this token.
        if (!g_utf8_validate(token, -1, nullptr)) {
            std::fprintf(stderr, "quenwix-shortcut: %s was ignored: it is not UTF-8 text\n", variable);
            continue;
        }
        g_variant_builder_add(&data, "{sv}", key, g_variant_new_string(token));
    }
    return g_variant_builder_end(&data);
}

}  // namespace

int main(int argc, char** argv) {
    std::string_view state = bus::pressed;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            std::fputs(usage, stdout);
            return 0;
        }
        if (argument != "--release") {
            std::fprintf(stderr, "quenwix-shortcut: unknown argument \"%s\"\n%s", argv[i], usage);
            return 2;
        }
        state = bus::released;
    }

    GError* error = nullptr;
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!connection) {
        const std::string message =
            "Cannot reach Quenwix: there is no session bus (" + std::string(error->message) + ").";
        g_error_free(error);
        return failure(message);
    }

    GVariantBuilder parameter;
    g_variant_builder_init(&parameter, G_VARIANT_TYPE("av"));
    g_variant_builder_add(&parameter, "v", g_variant_new_string(std::string(state).c_str()));
    // Never start anything: a shortcut that launched a second copy while the
    // first one started would be worse than a clear message.
    GVariant* reply = g_dbus_connection_call_sync(
        connection, QUENWIX_IDENTIFIER, bus::object_path(QUENWIX_IDENTIFIER).c_str(), bus::interface_name,
        "ActivateAction",
        g_variant_new("(sav@a{sv})", std::string(bus::shortcut_action).c_str(), &parameter, platform_data()),
        G_VARIANT_TYPE_UNIT, G_DBUS_CALL_FLAGS_NO_AUTO_START, call_timeout_ms, nullptr, &error);
    g_object_unref(connection);
    if (reply) {
        g_variant_unref(reply);
        return 0;
    }

    const bool not_running = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                             g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
    if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
    const std::string message = not_running ? "Quenwix is not running." : "Quenwix did not take the shortcut: " +
                                                                                std::string(error->message) + ".";
    g_error_free(error);
    return failure(message);
}
