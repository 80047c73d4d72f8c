// The GTK back end's application, event loop and window.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/app.h"
#include "shell/src/app_common.h"
#include "window_focus.h"

namespace shell::gtk {

// GTK's default main context, fed through one queue so that work runs in the
// order it was posted, whichever thread posted it.
class Loop final : public EventLoop {
public:
    Loop() : thread_(std::this_thread::get_id()) {}
    void post(std::function<void()> work) override;
    bool on_loop_thread() const override { return std::this_thread::get_id() == thread_; }

private:
    static gboolean drain(gpointer self);

    std::thread::id thread_;
    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
};

class App;

// One configured window: a GtkWindow holding a WebKitWebView that fills it.
class WebWindow final : public WindowCommon<WebWindow> {
public:
    static std::expected<std::shared_ptr<WebWindow>, std::string> create(App& app, const WindowConfig& config);
    ~WebWindow() override;

    std::string label() const override { return config_.label; }
    WebKitWebView* web_view() const { return view_; }
    bool closed() const { return window_ == nullptr; }

    WindowState state() const override;
    std::vector<Monitor> monitors() const override;

private:
    WebWindow(App& app, WindowConfig config);
    std::expected<void, std::string> build();
    friend class WindowCommon<WebWindow>;
    void do_unminimize();
    void do_show();
    void do_hide();
    void do_focus();
    void focus_on_wayland(GdkDisplay* display);
    void do_toggle_maximize();
    void do_eval_script(std::string script);
    void do_toggle_devtools();
    GdkWindow* gdk_window() const;

    static void on_destroy(GtkWidget*, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
    static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest*, gpointer self);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
    bool may_navigate(WebKitNavigationAction* action);

    App& app_;
    WindowConfig config_;
    GtkWidget* window_ = nullptr;  // null once the window has been destroyed
    WebKitWebView* view_ = nullptr;
    gint64 last_crash_ = 0;
    // Shown from hidden since the last focus request: the compositor gives a
    // window it maps anew the focus by itself.
    bool mapped_anew_ = false;
};

class App final : public AppCommon<WebWindow> {
public:
    App(Context context, std::vector<std::unique_ptr<Plugin>> plugins, Dispatcher dispatcher,
        bool mock_capture_devices, BrowserOpener browser);

    EventLoop& loop() override { return loop_; }

    std::expected<void, std::string> open_windows();
    // A window was destroyed; the last one ends the loop.
    void window_closed(const WebWindow& window);

    bool mock_capture_devices() const { return mock_capture_devices_; }
    // Shows `uri` in the system's browser (or hands it to the test's opener).
    void open_in_browser(const std::string& uri, GtkWindow* parent);
    WebKitWebContext* web_context() const { return web_context_; }
    // What input from outside the windows (a global shortcut) means for their focus.
    WindowFocus& focus() { return focus_; }

private:
    bool mock_capture_devices_;
    BrowserOpener browser_;
    Loop loop_;
    WindowFocus focus_;
    WebKitWebContext* web_context_ = nullptr;
};

// Registers the "ipc" scheme on the app's web context.
void register_ipc_scheme(App& app, WebKitWebContext* context);
// Registers the scheme a built-in page is served from.
void register_page_scheme(App& app, WebKitWebContext* context);

}  // namespace shell::gtk
