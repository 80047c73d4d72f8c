// The Windows back end's application and window: a Win32 window holding a
// WebView2 web view, on the message loop of the process's first thread.
#pragma once

#include <windows.h>
#include <wrl/client.h>

#include "WebView2.h"

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "message_loop.h"
#include "shell/app.h"
#include "shell/channel.h"
#include "shell/src/app_common.h"

namespace shell::win32 {

using Microsoft::WRL::ComPtr;

class App;

// The WebView2 loader, shipped beside the executable, and the runtime it finds.
struct WebView2Runtime {
    using CreateEnvironment = HRESULT(STDAPICALLTYPE*)(PCWSTR browser_folder, PCWSTR user_data_folder,
                                                        ICoreWebView2EnvironmentOptions* options,
                                                        ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
    CreateEnvironment create_environment = nullptr;
    std::string version;  // of the installed runtime
};

// Loads the loader and asks it for an installed runtime; the error says what
// is missing, in one line.
std::expected<WebView2Runtime, std::string> find_webview2_runtime();

// One configured window: a top-level Win32 window whose client area the web
// view fills.
class WebWindow final : public WindowCommon<WebWindow> {
public:
    // Creates the window (shown when configured so) and its web view, and
    // waits, pumping messages, until the web view is there or has failed.
    // Without an environment the window stays empty: the frame alone, which
    // is all that runs where there is no WebView2 runtime (tests under Wine).
    static std::expected<std::shared_ptr<WebWindow>, std::string> create(App& app, const WindowConfig& config,
                                                                         ICoreWebView2Environment* environment);
    ~WebWindow() override;

    std::string label() const override { return config_.label; }
    HWND hwnd() const { return window_; }
    ICoreWebView2* web_view() const { return view_.Get(); }
    bool closed() const { return window_ == nullptr; }

    WindowState state() const override;
    std::vector<Monitor> monitors() const override;

private:
    WebWindow(App& app, WindowConfig config);
    std::expected<void, std::string> build_window();
    std::expected<void, std::string> build_web_view(ICoreWebView2Environment* environment);
    HRESULT on_controller(HRESULT result, ICoreWebView2Controller* controller);
    void configure_web_view();
    void add_navigation_handlers();
    // Moves the keyboard focus from the frame into the page.
    void focus_page();
    // The browser process ended: a new environment and web view, once.
    void recover_web_view();
    // The page's render process keeps failing: a new web view on the same
    // environment, in place of the runtime's error page.
    void recreate_web_view();
    // Drops the web view and what its page had in progress.
    void drop_web_view();
    HRESULT on_process_failed(ICoreWebView2* view, COREWEBVIEW2_PROCESS_FAILED_KIND kind);
    // One piece of a page's call, as a web message.
    void receive_piece(ICoreWebView2WebMessageReceivedEventArgs* args);
    // Posts the messages for one call; when one cannot be posted, the call
    // ends with a short failure in place of the rest.
    void post_to_page(std::uint64_t call, const std::vector<std::string>& messages);
    friend class WindowCommon<WebWindow>;
    void do_unminimize();
    void do_show();
    void do_hide();
    void do_focus();
    void do_toggle_maximize();
    void bring_to_front();
    void do_eval_script(std::string script);
    void do_toggle_devtools();
    void fit_web_view();
    UINT dpi() const;
    static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);

    // How often calls whose pieces stopped coming are looked for: the window's timer.
    static constexpr UINT_PTR abandoned_calls_timer = 1;
    // Posted to the window when the web view's browser process has ended: the
    // web view is made again from the window's own message, never inside the event.
    static constexpr UINT recover_web_view_message = WM_APP + 1;
    static constexpr UINT recreate_web_view_message = WM_APP + 2;

    App& app_;
    WindowConfig config_;
    HWND window_ = nullptr;  // null once the window has been destroyed
    ComPtr<ICoreWebView2Controller> controller_;
    ComPtr<ICoreWebView2> view_;
    bool web_view_settled_ = false;  // the controller arrived, or failed
    std::string web_view_error_;
    HRESULT web_view_result_ = S_OK;  // of the last attempt to make the controller
    ULONGLONG last_crash_ = 0;        // of the page's render process, GetTickCount64
    ULONGLONG recreated_at_ = 0;      // when the web view was last made again after crashes
    ULONGLONG unresponsive_since_ = 0;  // the first of the current run of unresponsive reports
    ULONGLONG unresponsive_last_ = 0;
    bool recovered_ = false;  // the web view was made again after its browser process ended
    CallAssembler calls_;  // the page's calls still arriving in pieces
};

class App final : public AppCommon<WebWindow> {
public:
    App(Context context, std::vector<std::unique_ptr<Plugin>> plugins, Dispatcher dispatcher,
        bool mock_capture_devices, std::unique_ptr<MessageLoop> loop, WebView2Runtime runtime);

    EventLoop& loop() override { return *loop_; }
    MessageLoop& message_loop() { return *loop_; }

    std::expected<void, std::string> open_windows();
    // A window was destroyed; the last one ends the loop.
    void window_closed(const WebWindow& window);

    ICoreWebView2Environment* environment() const { return environment_.Get(); }
    // A fresh environment in place of the current one, made, `after_browser_exit`,
    // once the browser process that ended has let go of the user data folder.
    std::expected<ICoreWebView2Environment*, std::string> renew_environment(bool after_browser_exit);
    // Of the last environment that could not be made.
    HRESULT environment_result() const { return environment_result_; }

    // Ends the program as a failed start would: the loop ends, and the run
    // reports `reason`.
    void end_with(std::string reason);
    const std::string& ended_with() const { return ended_with_; }

private:
    std::expected<void, std::string> create_environment();
    void watch_browser_exit();

    bool mock_capture_devices_;
    std::unique_ptr<MessageLoop> loop_;
    WebView2Runtime webview2_;
    ComPtr<ICoreWebView2Environment> environment_;
    HRESULT environment_result_ = S_OK;
    // Set where the runtime reports the end of the environment's browser
    // process (ICoreWebView2Environment5), once that end has come.
    bool reports_browser_exit_ = false;
    bool browser_exited_ = false;
    unsigned environment_generation_ = 0;
    std::string ended_with_;
};

// The address the window's pages are found under: the development server's,
// or the page origin's when the page is built in (WebView2 serves a scheme of
// our own less readily than an http origin it can intercept).
std::string win32_page_base_url(const Context& context);

// Serves the web view's requests that never reach the network: the built-in
// page, and the development page with the content security policy put on it.
void serve_requests(App& app, ICoreWebView2* view);

// Shows an address in the user's browser, by the shell's association for its scheme.
void open_in_browser(const std::string& uri);

// Pumps messages until `done()` holds. False when the loop was asked to quit
// meanwhile; the quit is passed on to the outer loop.
bool pump_until(const std::function<bool()>& done);
// The same for at most `limit`; true also when the time ran out.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace shell::win32
