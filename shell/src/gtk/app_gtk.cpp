#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "gtk_app.h"
#include "platform/dirs.h"
#include "platform/display_linux.h"
#include "platform/expected.h"
#include "shell/core_plugins.h"

namespace shell {

namespace gtk {

// ---------------------------------------------------------------------------
// Loop

void Loop::post(std::function<void()> work) {
    bool first;
    {
        std::lock_guard lock(mutex_);
        first = queue_.empty();
        queue_.push_back(std::move(work));
    }
    // One idle source drains the queue; a post made while it drains starts the next.
    if (first) g_idle_add_full(G_PRIORITY_DEFAULT, drain, this, nullptr);
}

gboolean Loop::drain(gpointer self) {
    auto& loop = *static_cast<Loop*>(self);
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(loop.mutex_);
        batch.swap(loop.queue_);
    }
    for (auto& work : batch) run_loop_work(work);
    return G_SOURCE_REMOVE;
}

// ---------------------------------------------------------------------------
// App

namespace {

std::expected<std::filesystem::path, std::string> glib_folder(const char* folder) {
    if (!folder || !*folder) return fail("unknown path");
    return std::filesystem::path(folder);
}

KnownFolders linux_folders() {
    KnownFolders folders;
    folders.home = [] { return platform::home_dir(); };
    folders.temp = []() -> std::expected<std::filesystem::path, std::string> { return platform::temp_dir(); };
    folders.data = [] { return platform::user_data_dir(); };
    // XDG has one data folder for both.
    folders.local_data = [] { return platform::user_data_dir(); };
    folders.config = [] { return glib_folder(g_get_user_config_dir()); };
    folders.cache = [] { return glib_folder(g_get_user_cache_dir()); };
    return folders;
}

}  // namespace

App::App(Context context, std::vector<std::unique_ptr<Plugin>> plugins, Dispatcher dispatcher,
         bool mock_capture_devices, BrowserOpener browser)
    : AppCommon(std::move(context), std::move(plugins), std::move(dispatcher), linux_folders(),
                shell::page_base_url),
      mock_capture_devices_(mock_capture_devices),
      browser_(std::move(browser)) {}

void App::open_in_browser(const std::string& uri, GtkWindow* parent) {
    if (browser_) return browser_(uri);
    GError* error = nullptr;
    if (!gtk_show_uri_on_window(parent, uri.c_str(), GDK_CURRENT_TIME, &error)) {
        std::fprintf(stderr, "Could not open %s in the browser: %s\n", uri.c_str(),
                     error ? error->message : "unknown error");
        g_clear_error(&error);
    }
}

std::expected<void, std::string> App::open_windows() {
    TRY(check_windows());

    web_context_ = webkit_web_context_get_default();
    register_ipc_scheme(*this, web_context_);
    if (!context_.assets.empty()) register_page_scheme(*this, web_context_);

    // The configuration lists one window; it is the one the shell opens.
    add_window(TRY(WebWindow::create(*this, context_.config.windows.front())));
    return {};
}

void App::window_closed(const WebWindow& closed) {
    if (!forget_window(closed) || gtk_main_level() == 0) return;
    end_after_exit_step([] {
        g_idle_add(
            [](gpointer) -> gboolean {
                gtk_main_quit();
                return G_SOURCE_REMOVE;
            },
            nullptr);
    });
}

}  // namespace gtk

namespace {

std::string display_name(platform::DisplayKind server) {
    if (const char* name = gdk_get_display_arg_name()) return name;
    const char* variable = server == platform::DisplayKind::wayland ? "WAYLAND_DISPLAY" : "DISPLAY";
    if (const char* name = std::getenv(variable)) return name;
    return {};
}

}  // namespace

std::expected<void, std::string> Builder::run(Context context) {
    // One display server for the window and the services that act for it
    // (shortcut, clipboard, keys): a fallback GTK picked on its own would
    // leave them speaking to another one.
    const platform::DisplayKind server = platform::display_server();
    const bool wayland = server == platform::DisplayKind::wayland;
    gdk_set_allowed_backends(wayland ? "wayland" : "x11");
    // Wayland names a window's application by this; desktops and their
    // portals match it to the desktop entry of the same name.
    if (wayland) g_set_prgname(context.config.identity.identifier.c_str());
    if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open display: " + display_name(server));

    // Never destroyed: when the window closes, work on other threads (a
    // transcription, a clipboard restore) is abandoned with the process and may
    // still reach the runtime, the loop or a reply until the very end.
    auto* app = new gtk::App(std::move(context), std::move(plugins_), std::move(dispatcher_), mock_capture_devices_,
                             std::move(browser_));

    app->set_exit_step(std::move(exit_step_));
    TRY(app->initialize_plugins());
    TRY(app->open_windows());
    if (setup_) TRY(setup_(*app));
    // The setup step may have closed the window already.
    if (app->has_open_windows()) gtk_main();
    return {};
}

}  // namespace shell
