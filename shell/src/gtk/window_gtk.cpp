#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <utility>

#include <gdk/gdkwayland.h>

#include "gtk_app.h"
#include "platform/expected.h"
#include "shell/bootstrap.h"
#include "shell/core_plugins.h"
#include "shell/navigation.h"

namespace shell::gtk {

namespace {

// A web process that crashes again within this time after a reload is left
// alone rather than reloaded in a loop.
constexpr gint64 crash_reload_interval_us = 5 * G_USEC_PER_SEC;

bool contains_dark(std::string_view text) {
    std::string lower(text);
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return lower.find("dark") != std::string::npos;
}

}  // namespace

std::expected<std::shared_ptr<WebWindow>, std::string> WebWindow::create(App& app, const WindowConfig& config) {
    std::shared_ptr<WebWindow> window(new WebWindow(app, config));
    TRY(window->build());
    return window;
}

WebWindow::WebWindow(App& app, WindowConfig config)
    : WindowCommon(app.loop()), app_(app), config_(std::move(config)) {}

WebWindow::~WebWindow() = default;

std::expected<void, std::string> WebWindow::build() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!window_) return fail("Could not create the window \"" + config_.label + "\"");
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, config_.title.c_str());
    gtk_window_set_default_size(window, config_.width > 0 ? config_.width : 800,
                                config_.height > 0 ? config_.height : 600);
    if (config_.min_width > 0 || config_.min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = config_.min_width;
        hints.min_height = config_.min_height;
        gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(window, config_.resizable);
    gtk_window_set_decorated(window, config_.decorations);
    gtk_window_set_deletable(window, config_.closable);
    gtk_window_set_keep_above(window, config_.always_on_top);
    gtk_window_set_keep_below(window, config_.always_on_bottom);
    gtk_window_set_skip_taskbar_hint(window, config_.skip_taskbar);
    gtk_window_set_accept_focus(window, config_.focusable);
    if (config_.visible_on_all_workspaces) gtk_window_stick(window);
    if (config_.maximized) gtk_window_maximize(window);
    if (config_.fullscreen) gtk_window_fullscreen(window);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_media_stream(settings, TRUE);
    webkit_settings_set_enable_mock_capture_devices(settings, app_.mock_capture_devices());
    // The inspector is for a page that comes from the development server; a
    // build that carries its page keeps it out of the user's reach.
    webkit_settings_set_enable_developer_extras(settings, app_.context().assets.empty());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string bootstrap = bootstrap_script(ipc_base);
    WebKitUserScript* script =
        webkit_user_script_new(bootstrap.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    // The policy applies as if the server had sent it, whatever the dev server sends.
    const std::string policy = content_security_policy(app_.config(), ipc_http_origin);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW,                               //
                                         "web-context", app_.web_context(),                  //
                                         "settings", settings,                               //
                                         "user-content-manager", content,                    //
                                         "default-content-security-policy", policy.c_str(),  //
                                         nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission_request), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);

    webkit_web_view_load_uri(view_, page_url(app_.page_base_url(), config_.page).c_str());

    gtk_widget_show(GTK_WIDGET(view_));
    if (config_.visible) {
        gtk_widget_show(window_);
        if (config_.focus) gtk_window_present(window);
    } else {
        gtk_widget_realize(window_);
    }
    return {};
}

void WebWindow::on_destroy(GtkWidget*, gpointer data) {
    auto self = static_cast<WebWindow*>(data)->shared_from_this();
    // The web view is torn down after this: none of its signals may reach us.
    if (self->view_) g_signal_handlers_disconnect_by_data(self->view_, self.get());
    self->window_ = nullptr;
    self->view_ = nullptr;
    self->app_.window_closed(*self);
}

void WebWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto& self = *static_cast<WebWindow*>(data);
    if (event == WEBKIT_LOAD_COMMITTED) forget_page_listeners(self.app_, self.config_.label);
}

// The page may hear the microphone (and learn the devices' names, for its
// chooser) when it is the application's own page; nothing else is granted.
gboolean WebWindow::on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
    auto& self = *static_cast<WebWindow*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    const bool own_page = uri && origin_of(uri) == self.app_.app_origin();
    bool allow = false;
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        allow = own_page && webkit_user_media_permission_is_for_audio_device(media) &&
                !webkit_user_media_permission_is_for_video_device(media) &&
                !webkit_user_media_permission_is_for_display_device(media);
    } else if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
        allow = own_page;
    }
    if (allow) {
        webkit_permission_request_allow(request);
    } else {
        webkit_permission_request_deny(request);
    }
    return TRUE;
}

void WebWindow::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
    auto& self = *static_cast<WebWindow*>(data);
    const gint64 now = g_get_monotonic_time();
    if (self.last_crash_ != 0 && now - self.last_crash_ < crash_reload_interval_us) return;
    self.last_crash_ = now;
    webkit_web_view_reload(view);
}

// The window shows the application's page and nothing else: a link, a form,
// a script or a file dropped on it never replaces the page (a page of another
// origin would be left in the window until a restart). A web link the user
// follows opens in the browser instead. WebKit asks for frames as well as for
// the window; the page has no frames of another origin to lose.
bool WebWindow::may_navigate(WebKitNavigationAction* action) {
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (!uri) return false;
    switch (navigation_decision(uri, app_.app_origin(), webkit_navigation_action_is_user_gesture(action))) {
    case NavigationDecision::stay: return true;
    case NavigationDecision::open_in_browser: app_.open_in_browser(uri, GTK_WINDOW(window_)); return false;
    case NavigationDecision::drop: return false;
    }
    return false;
}

gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
    auto& self = *static_cast<WebWindow*>(data);
    // Responses (what to do with a download, say) are left to WebKit.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const bool stays = self.may_navigate(action);
    // There is one window: a request for another never opens one.
    if (stays && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        webkit_policy_decision_use(decision);
    } else {
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

// window.open() asks for a new view directly; none is made.
GtkWidget* WebWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    (void)static_cast<WebWindow*>(data)->may_navigate(action);
    return nullptr;
}

// ---------------------------------------------------------------------------
// Requests

void WebWindow::do_unminimize() { gtk_window_deiconify(GTK_WINDOW(window_)); }
void WebWindow::do_show() {
    if (!gtk_widget_get_visible(window_)) mapped_anew_ = true;
    gtk_widget_show(window_);
}
void WebWindow::do_hide() { gtk_widget_hide(window_); }

// A hidden window stays hidden: focusing is not showing.
void WebWindow::do_focus() {
    if (!gtk_widget_get_visible(window_)) return;
    GdkDisplay* display = gtk_widget_get_display(window_);
    if (GDK_IS_WAYLAND_DISPLAY(display)) return focus_on_wayland(display);
    gtk_window_present_with_time(GTK_WINDOW(window_), app_.focus().focus_time(window_));
}

// A Wayland compositor moves the focus to a window only on an activation
// token from the user's action; GTK's own request carries no input event, and
// a compositor may then only mark the window as wanting attention. Without a
// token, a window mapped anew takes the focus as any new window does, so one
// that stays in the background is hidden and shown again.
void WebWindow::focus_on_wayland(GdkDisplay* display) {
    GtkWindow* window = GTK_WINDOW(window_);
    const bool mapped_anew = std::exchange(mapped_anew_, false);
    if (auto token = app_.focus().take_activation_token()) {
        gdk_wayland_display_set_startup_notification_id(display, token->c_str());
    } else if (!mapped_anew && !gtk_window_is_active(window)) {
        gtk_widget_hide(window_);
        gtk_widget_show(window_);
    }
    gtk_window_present(window);
}

// ---------------------------------------------------------------------------
// Queries

GdkWindow* WebWindow::gdk_window() const { return window_ ? gtk_widget_get_window(window_) : nullptr; }

namespace {

// Where the pointer is, in physical pixels at the window's scale.
Position pointer_position(GdkDisplay* display, int scale) {
    if (!display) return {};
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return {};
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return {x * scale, y * scale};
}

std::optional<std::string> desktop_theme() {
    // GTK_THEME=Name:dark overrides the desktop's choice.
    if (const char* forced = std::getenv("GTK_THEME"); forced && *forced)
        return contains_dark(forced) ? "dark" : "light";
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return std::nullopt;
    gboolean prefer_dark = FALSE;
    gchar* theme_name = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme_name, nullptr);
    const bool dark = prefer_dark || (theme_name && contains_dark(theme_name));
    g_free(theme_name);
    return dark ? "dark" : "light";
}

}  // namespace

// GTK measures in logical pixels; the state is in physical ones. A window not
// yet realised has no frame: its outer size is its inner one.
WindowState WebWindow::state() const {
    WindowState state;
    state.title = config_.title;
    state.theme = desktop_theme();
    if (!window_) {
        state.cursor_position = pointer_position(gdk_display_get_default(), 1);
        return state;
    }
    GtkWindow* window = GTK_WINDOW(window_);
    const int scale = gtk_widget_get_scale_factor(window_);
    state.cursor_position = pointer_position(gtk_widget_get_display(window_), scale);
    if (const char* title = gtk_window_get_title(window)) state.title = title;
    state.visible = gtk_widget_get_visible(window_);
    state.maximized = gtk_window_is_maximized(window);
    state.focused = gtk_window_is_active(window);
    state.scale_factor = scale;
    int width = 0;
    int height = 0;
    gtk_window_get_size(window, &width, &height);
    state.inner_size = {width * scale, height * scale};
    state.outer_size = state.inner_size;

    GdkWindow* surface = gdk_window();
    if (!surface) return state;
    const GdkWindowState flags = gdk_window_get_state(surface);
    state.minimized = flags & GDK_WINDOW_STATE_ICONIFIED;
    state.fullscreen = flags & GDK_WINDOW_STATE_FULLSCREEN;
    const int surface_scale = gdk_window_get_scale_factor(surface);
    GdkRectangle frame{};
    gdk_window_get_frame_extents(surface, &frame);
    state.outer_size = {frame.width * surface_scale, frame.height * surface_scale};
    state.outer_position = {frame.x * surface_scale, frame.y * surface_scale};
    int x = 0;
    int y = 0;
    gdk_window_get_origin(surface, &x, &y);
    state.inner_position = {x * surface_scale, y * surface_scale};
    return state;
}

std::vector<Monitor> WebWindow::monitors() const {
    GdkDisplay* display = window_ ? gtk_widget_get_display(window_) : gdk_display_get_default();
    std::vector<Monitor> list;
    if (!display) return list;
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        if (!monitor) continue;
        GdkRectangle geometry{};
        GdkRectangle work_area{};
        gdk_monitor_get_geometry(monitor, &geometry);
        gdk_monitor_get_workarea(monitor, &work_area);
        const int scale = gdk_monitor_get_scale_factor(monitor);
        Monitor entry;
        if (const char* model = gdk_monitor_get_model(monitor)) entry.name = model;
        entry.position = {geometry.x * scale, geometry.y * scale};
        entry.size = {geometry.width * scale, geometry.height * scale};
        entry.work_area_position = {work_area.x * scale, work_area.y * scale};
        entry.work_area_size = {work_area.width * scale, work_area.height * scale};
        entry.scale_factor = scale;
        entry.primary = gdk_monitor_is_primary(monitor);
        list.push_back(std::move(entry));
    }
    // X11 without a designated primary output: the first one is where new
    // windows go, so it serves as the primary.
    if (!list.empty() && std::ranges::none_of(list, [](const Monitor& m) { return m.primary; }))
        list.front().primary = true;
    return list;
}

void WebWindow::do_toggle_maximize() {
    if (gtk_window_is_maximized(GTK_WINDOW(window_))) {
        gtk_window_unmaximize(GTK_WINDOW(window_));
    } else {
        gtk_window_maximize(GTK_WINDOW(window_));
    }
}

void WebWindow::do_eval_script(std::string script) {
    if (!view_) return;
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

void WebWindow::do_toggle_devtools() {
    if (!view_) return;
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_);
    if (webkit_web_inspector_get_web_view(inspector)) {
        webkit_web_inspector_close(inspector);
    } else {
        webkit_web_inspector_show(inspector);
    }
}

}  // namespace shell::gtk
