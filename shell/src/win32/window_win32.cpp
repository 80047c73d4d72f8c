#include <shellscalingapi.h>

#include "com_win32.h"
#include "platform/wide_win32.h"
#include "shell/bootstrap.h"
#include "shell/channel.h"
#include "shell/core_plugins.h"
#include "shell/navigation.h"
#include "shell/runtime.h"
#include "webview_app.h"

#include <shellapi.h>  // after <windows.h>, which it needs

#include <variant>

namespace shell::win32 {

namespace {

constexpr const wchar_t* window_class = L"QuenwixWindow";
constexpr int application_icon = 32512;  // the executable's icon group
constexpr UINT default_dpi = USER_DEFAULT_SCREEN_DPI;

// How often calls whose pieces stopped coming are looked for.
constexpr UINT_PTR abandoned_calls_timer = 1;
constexpr UINT abandoned_calls_check_ms = 1000;

// Posted to the window when the web view's browser process has ended: the web
// view is made again from the window's own message, never inside the event.
constexpr UINT recover_web_view_message = WM_APP + 1;

std::string taken_text(LPWSTR text) {
    std::string out = platform::win32::from_wide(text);
    CoTaskMemFree(text);
    return out;
}

// A render process that crashes again within this time after a reload is
// left alone rather than reloaded in a loop.
constexpr ULONGLONG crash_reload_interval_ms = 5000;

std::expected<void, std::string> register_window_class() {
    static const std::expected<void, std::string> registered = []() -> std::expected<void, std::string> {
        HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSEXW type{};
        type.cbSize = sizeof type;
        type.style = CS_HREDRAW | CS_VREDRAW;
        type.lpfnWndProc = DefWindowProcW;  // each window installs its own on creation
        type.hInstance = instance;
        type.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(application_icon));
        type.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(application_icon), IMAGE_ICON,
                                                     GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON),
                                                     LR_DEFAULTCOLOR));
        type.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
        type.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
        type.lpszClassName = window_class;
        if (!RegisterClassExW(&type) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
            return std::unexpected("Could not register the window class: " + hresult_text(HRESULT_FROM_WIN32(GetLastError())));
        return {};
    }();
    return registered;
}

// The outer size of a window whose client area is `width` x `height` logical
// pixels, at `dpi`.
SIZE outer_size_for(HWND window, int width, int height, UINT dpi) {
    const auto style = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE));
    const auto ex_style = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_EXSTYLE));
    RECT rect{0, 0, MulDiv(width, static_cast<int>(dpi), default_dpi), MulDiv(height, static_cast<int>(dpi), default_dpi)};
    AdjustWindowRectExForDpi(&rect, style, FALSE, ex_style, dpi);
    return {rect.right - rect.left, rect.bottom - rect.top};
}

}  // namespace

std::expected<std::shared_ptr<WebWindow>, std::string> WebWindow::create(App& app, const WindowConfig& config,
                                                                         ICoreWebView2Environment* environment) {
    std::shared_ptr<WebWindow> window(new WebWindow(app, config));
    if (auto built = window->build_window(); !built) return std::unexpected(built.error());
    if (!environment) return window;
    if (auto viewed = window->build_web_view(environment); !viewed) {
        if (window->window_) DestroyWindow(window->window_);
        return std::unexpected(viewed.error());
    }
    return window;
}

// A window still open is closed quietly with its last owner (only ever on the
// loop's thread: windows the app holds are released there once closed).
WebWindow::WebWindow(App& app, WindowConfig config)
    : WindowCommon(app.loop()), app_(app), config_(std::move(config)) {}

WebWindow::~WebWindow() {
    if (!window_ || GetWindowThreadProcessId(window_, nullptr) != GetCurrentThreadId()) return;
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
}

std::expected<void, std::string> WebWindow::build_window() {
    if (auto registered = register_window_class(); !registered) return registered;

    DWORD style = WS_OVERLAPPEDWINDOW;
    if (!config_.resizable) style &= ~(WS_THICKFRAME | WS_MAXIMIZEBOX);
    if (!config_.maximizable) style &= ~WS_MAXIMIZEBOX;
    if (!config_.minimizable) style &= ~WS_MINIMIZEBOX;
    if (!config_.decorations) style = WS_POPUP | (config_.resizable ? WS_THICKFRAME : 0);
    DWORD ex_style = 0;
    if (config_.always_on_top) ex_style |= WS_EX_TOPMOST;
    if (config_.skip_taskbar) ex_style |= WS_EX_TOOLWINDOW;

    // The system places the window; its size follows once the monitor, and so
    // the scale, is known.
    const std::wstring title = platform::win32::to_wide(config_.title);
    window_ = CreateWindowExW(ex_style, window_class, title.c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT,
                              CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (!window_)
        return std::unexpected("Could not create the window \"" + config_.label +
                               "\": " + hresult_text(HRESULT_FROM_WIN32(GetLastError())));
    SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    SetWindowLongPtrW(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&WebWindow::window_procedure));

    const SIZE size = outer_size_for(window_, config_.width > 0 ? config_.width : 800,
                                     config_.height > 0 ? config_.height : 600, dpi());
    SetWindowPos(window_, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    if (!config_.closable) EnableMenuItem(GetSystemMenu(window_, FALSE), SC_CLOSE, MF_BYCOMMAND | MF_GRAYED);
    if (config_.content_protected) SetWindowDisplayAffinity(window_, WDA_EXCLUDEFROMCAPTURE);

    if (config_.visible) {
        ShowWindow(window_, config_.maximized ? SW_SHOWMAXIMIZED : config_.focus ? SW_SHOWNORMAL : SW_SHOWNOACTIVATE);
        if (config_.focus) SetForegroundWindow(window_);
        UpdateWindow(window_);
    }
    return {};
}

std::expected<void, std::string> WebWindow::build_web_view(ICoreWebView2Environment* environment) {
    auto* handler = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
        IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
        [weak = weak_from_this()](HRESULT result, ICoreWebView2Controller* controller) -> HRESULT {
            if (auto self = weak.lock()) return self->on_controller(result, controller);
            if (controller) controller->Close();
            return S_OK;
        });
    const HRESULT started = environment->CreateCoreWebView2Controller(window_, handler);
    handler->Release();
    if (FAILED(started)) return std::unexpected("Cannot create the web view: " + hresult_text(started));
    // The window is up and drawn meanwhile; a close during the wait is a close.
    pump_until([this] { return web_view_settled_ || closed(); });
    if (closed()) return {};
    if (!web_view_error_.empty()) return std::unexpected(web_view_error_);
    return {};
}

HRESULT WebWindow::on_controller(HRESULT result, ICoreWebView2Controller* controller) {
    web_view_settled_ = true;
    if (FAILED(result) || !controller) {
        web_view_error_ = "Cannot create the web view: " + hresult_text(FAILED(result) ? result : E_POINTER);
        return S_OK;
    }
    if (closed()) {
        controller->Close();
        return S_OK;
    }
    controller_ = controller;
    if (HRESULT got = controller_->get_CoreWebView2(&view_); FAILED(got) || !view_) {
        web_view_error_ = "Cannot create the web view: " + hresult_text(FAILED(got) ? got : E_POINTER);
        return S_OK;
    }
    configure_web_view();
    // The window took the focus before its web view existed; without this,
    // Enter and Escape reach the page only after the user clicks into it.
    if (GetActiveWindow() == window_) focus_page();
    return S_OK;
}

void WebWindow::focus_page() {
    if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
}

void WebWindow::recover_web_view() {
    if (closed()) return;
    if (recovered_) {
        app_.end_with("The web view's browser process ended again after it had been restarted");
        return;
    }
    recovered_ = true;
    KillTimer(window_, abandoned_calls_timer);
    if (controller_) controller_->Close();
    controller_.Reset();
    view_.Reset();
    web_view_settled_ = false;
    web_view_error_.clear();
    // Calls of the page that died are never finished; the new page starts afresh.
    calls_ = CallAssembler{};
    auto environment = app_.renew_environment();
    if (!environment) return app_.end_with(environment.error());
    if (auto viewed = build_web_view(*environment); !viewed) return app_.end_with(viewed.error());
}

void WebWindow::configure_web_view() {
    fit_web_view();
    controller_->put_IsVisible(IsWindowVisible(window_) ? TRUE : FALSE);
    // The page takes no files: one dropped from another program is refused
    // before it can become a navigation (runtimes before 1.0.1185 lack the
    // setting; the navigation check below stops the drop there).
    ComPtr<ICoreWebView2Controller4> drops;
    if (SUCCEEDED(controller_->QueryInterface(IID_ICoreWebView2Controller4, reinterpret_cast<void**>(drops.GetAddressOf()))) &&
        drops)
        drops->put_AllowExternalDrop(FALSE);

    ComPtr<ICoreWebView2Settings> settings;
    if (SUCCEEDED(view_->get_Settings(&settings)) && settings) {
        settings->put_IsStatusBarEnabled(FALSE);
        settings->put_AreHostObjectsAllowed(FALSE);
        // The page's calls travel as web messages (docs/channel.md).
        settings->put_IsWebMessageEnabled(TRUE);
        // A development build's page comes from a dev server and wants its tools.
        settings->put_AreDevToolsEnabled(app_.context().assets.empty() ? TRUE : FALSE);
    }

    serve_requests(app_, view_.Get());

    EventRegistrationToken token{};
    // The page may hear the microphone when it is the application's own page;
    // nothing else is granted.
    auto* permission = make_handler<ICoreWebView2PermissionRequestedEventHandler>(
        IID_ICoreWebView2PermissionRequestedEventHandler,
        [this](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) -> HRESULT {
            LPWSTR uri = nullptr;
            COREWEBVIEW2_PERMISSION_KIND kind = COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION;
            args->get_Uri(&uri);
            args->get_PermissionKind(&kind);
            const bool own_page = uri && origin_of(platform::win32::from_wide(uri)) == app_.app_origin();
            if (uri) CoTaskMemFree(uri);
            const bool allow = own_page && kind == COREWEBVIEW2_PERMISSION_KIND_MICROPHONE;
            // Decided afresh on every request: a decision kept in the profile
            // would be the runtime's, made without this check, on later runs.
            // Runtimes before 1.0.1661 keep none to begin with.
            ComPtr<ICoreWebView2PermissionRequestedEventArgs3> per_run;
            if (SUCCEEDED(args->QueryInterface(IID_ICoreWebView2PermissionRequestedEventArgs3,
                                               reinterpret_cast<void**>(per_run.GetAddressOf()))) &&
                per_run)
                per_run->put_SavesInProfile(FALSE);
            return args->put_State(allow ? COREWEBVIEW2_PERMISSION_STATE_ALLOW : COREWEBVIEW2_PERMISSION_STATE_DENY);
        });
    view_->add_PermissionRequested(permission, &token);
    permission->Release();

    add_navigation_handlers();

    auto* message = make_handler<ICoreWebView2WebMessageReceivedEventHandler>(
        IID_ICoreWebView2WebMessageReceivedEventHandler,
        [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
            receive_piece(args);
            return S_OK;
        });
    view_->add_WebMessageReceived(message, &token);
    message->Release();
    // Calls whose pieces stopped coming are freed even when no other piece
    // comes after them.
    SetTimer(window_, abandoned_calls_timer, abandoned_calls_check_ms, nullptr);

    auto* loading = make_handler<ICoreWebView2ContentLoadingEventHandler>(
        IID_ICoreWebView2ContentLoadingEventHandler,
        [this](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*) -> HRESULT {
            forget_page_listeners(app_, config_.label);
            return S_OK;
        });
    view_->add_ContentLoading(loading, &token);
    loading->Release();

    auto* failed = make_handler<ICoreWebView2ProcessFailedEventHandler>(
        IID_ICoreWebView2ProcessFailedEventHandler,
        [this](ICoreWebView2* view, ICoreWebView2ProcessFailedEventArgs* args) -> HRESULT {
            COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
            args->get_ProcessFailedKind(&kind);
            if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
                PostMessageW(window_, recover_web_view_message, 0, 0);
                return S_OK;
            }
            if (kind != COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED) return S_OK;
            const ULONGLONG now = GetTickCount64();
            if (last_crash_ != 0 && now - last_crash_ < crash_reload_interval_ms) return S_OK;
            last_crash_ = now;
            return view->Reload();
        });
    view_->add_ProcessFailed(failed, &token);
    failed->Release();

    // The IPC bootstrap goes in before the first navigation, so the page's own
    // scripts always find it.
    const std::wstring bootstrap = platform::win32::to_wide(bootstrap_script(std::string(ipc_http_origin) + "/"));
    const std::wstring url = platform::win32::to_wide(page_url(app_.page_base_url(), config_.page));
    auto* added = make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
        IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
        [weak = weak_from_this(), url](HRESULT result, LPCWSTR) -> HRESULT {
            auto self = weak.lock();
            if (!self || !self->view_) return S_OK;
            if (FAILED(result))
                std::fprintf(stderr, "The page's IPC script could not be installed: %s\n", hresult_text(result).c_str());
            return self->view_->Navigate(url.c_str());
        });
    view_->AddScriptToExecuteOnDocumentCreated(bootstrap.c_str(), added);
    added->Release();
}

// The window shows the application's page and nothing else: a link, a form, a
// script or a dropped file that would load another document is stopped, and a
// web link the user followed opens in the browser instead.
void WebWindow::add_navigation_handlers() {
    EventRegistrationToken token{};
    auto* navigation = make_handler<ICoreWebView2NavigationStartingEventHandler>(
        IID_ICoreWebView2NavigationStartingEventHandler,
        [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
            LPWSTR uri = nullptr;
            BOOL user = FALSE;
            if (FAILED(args->get_Uri(&uri)) || !uri) return args->put_Cancel(TRUE);
            const std::string target = taken_text(uri);
            if (FAILED(args->get_IsUserInitiated(&user))) user = FALSE;
            const NavigationDecision decision = navigation_decision(target, app_.app_origin(), user != FALSE);
            if (decision == NavigationDecision::stay) return S_OK;
            args->put_Cancel(TRUE);
            // Starting the browser may take a while and pump messages: not
            // inside the runtime's event.
            if (decision == NavigationDecision::open_in_browser) app_.loop().post([target] { open_in_browser(target); });
            return S_OK;
        });
    view_->add_NavigationStarting(navigation, &token);
    navigation->Release();

    // One window only: a pop-up or a link to a new window never opens one of
    // the runtime's; a web link the user followed goes to the browser.
    auto* new_window = make_handler<ICoreWebView2NewWindowRequestedEventHandler>(
        IID_ICoreWebView2NewWindowRequestedEventHandler,
        [this](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
            const HRESULT handled = args->put_Handled(TRUE);
            LPWSTR uri = nullptr;
            BOOL user = FALSE;
            if (FAILED(args->get_Uri(&uri)) || !uri) return handled;
            const std::string target = taken_text(uri);
            if (FAILED(args->get_IsUserInitiated(&user))) user = FALSE;
            if (navigation_decision(target, app_.app_origin(), user != FALSE) == NavigationDecision::open_in_browser)
                app_.loop().post([target] { open_in_browser(target); });
            return handled;
        });
    view_->add_NewWindowRequested(new_window, &token);
    new_window->Release();
}

void WebWindow::receive_piece(ICoreWebView2WebMessageReceivedEventArgs* args) {
    // Who sent it is settled before anything of the message is read. A page of
    // another origin gets no answer: one would go to that page.
    LPWSTR source = nullptr;
    if (FAILED(args->get_Source(&source)) || !source) return;
    const std::string origin = origin_of(taken_text(source));
    if (origin != app_.app_origin()) {
        std::fprintf(stderr, "A message from %s was refused: only the application's page may call\n",
                     origin.empty() ? "a page without an origin" : origin.c_str());
        return;
    }
    LPWSTR json = nullptr;
    if (FAILED(args->get_WebMessageAsJson(&json)) || !json) return;
    auto piece = parse_piece_message(taken_text(json));
    if (!piece) {
        // Another script's message has nobody waiting for an answer.
        if (!piece.error().call) return;
        calls_.drop(config_.label, *piece.error().call);
        return post_to_page(reply_messages(*piece.error().call, {false, std::move(piece.error().message)}));
    }
    const std::uint64_t number = piece->header.call;
    auto outcome = calls_.accept(config_.label, piece->header, piece->data);
    if (!outcome) return post_to_page(reply_messages(number, {false, std::move(outcome.error())}));
    if (std::holds_alternative<PieceAccepted>(*outcome))
        return post_to_page({piece_ack_message(number, piece->header.index)});

    Invocation call;
    call.command = std::move(piece->header.command);
    call.payload = std::move(std::get<Payload>(*outcome));
    call.window_label = config_.label;
    call.responder = Responder([weak = weak_from_this(), &loop = app_.loop(), number](Reply reply) {
        auto deliver = [weak, number, reply = std::move(reply)] {
            if (auto self = weak.lock()) self->post_to_page(reply_messages(number, reply));
        };
        if (loop.on_loop_thread()) return deliver();
        loop.post(std::move(deliver));
    });
    const Responder responder = call.responder;
    const std::string command = call.command;
    // A command that throws ends like a task that panicked: its call is
    // answered and the event loop goes on.
    try {
        app_.route(origin, std::move(call));
    } catch (const std::exception& e) {
        responder.reject(TaskRuntime::panic_description(command, e.what()));
    } catch (...) {
        responder.reject(TaskRuntime::panic_description(command, {}));
    }
}

// Messages go to whatever document the web view shows now; a reply is given
// only to the application's own page, which may have navigated away since.
void WebWindow::post_to_page(const std::vector<std::string>& messages) {
    if (!view_) return;
    LPWSTR source = nullptr;
    if (FAILED(view_->get_Source(&source)) || !source) return;
    if (origin_of(taken_text(source)) != app_.app_origin()) return;
    for (const auto& message : messages) {
        const HRESULT posted = view_->PostWebMessageAsJson(platform::win32::to_wide(message).c_str());
        if (FAILED(posted)) {
            std::fprintf(stderr, "A reply could not be given to the page: %s\n", hresult_text(posted).c_str());
            return;
        }
    }
}

void WebWindow::fit_web_view() {
    if (!controller_ || !window_) return;
    RECT client{};
    GetClientRect(window_, &client);
    controller_->put_Bounds(client);
}

UINT WebWindow::dpi() const {
    const UINT value = window_ ? GetDpiForWindow(window_) : 0;
    return value ? value : default_dpi;
}

LRESULT CALLBACK WebWindow::window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<WebWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!self) return DefWindowProcW(window, message, wparam, lparam);
    return self->handle(message, wparam, lparam);
}

LRESULT WebWindow::handle(UINT message, WPARAM wparam, LPARAM lparam) {
    HWND window = window_;
    switch (message) {
    case WM_GETMINMAXINFO: {
        if (config_.min_width <= 0 && config_.min_height <= 0) break;
        auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
        const SIZE least = outer_size_for(window, config_.min_width, config_.min_height, dpi());
        limits->ptMinTrackSize.x = least.cx;
        limits->ptMinTrackSize.y = least.cy;
        return 0;
    }
    case WM_DPICHANGED: {
        // Windows suggests where the window goes at the new scale.
        const auto* suggested = reinterpret_cast<const RECT*>(lparam);
        SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    case WM_SIZE:
        if (wparam != SIZE_MINIMIZED) fit_web_view();
        break;
    case WM_MOVE:
    case WM_MOVING:
        if (controller_) controller_->NotifyParentWindowPositionChanged();
        break;
    case WM_SHOWWINDOW:
        if (controller_) controller_->put_IsVisible(wparam ? TRUE : FALSE);
        break;
    case WM_SETFOCUS:
        // The keyboard belongs to the page, not the frame around it.
        if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
        return 0;
    case recover_web_view_message:
        recover_web_view();
        return 0;
    case WM_TIMER:
        if (wparam != abandoned_calls_timer) break;
        calls_.drop_abandoned();
        return 0;
    case WM_CLOSE:
        if (!config_.closable) return 0;
        DestroyWindow(window);
        return 0;
    case WM_DESTROY: {
        auto self = shared_from_this();
        KillTimer(window, abandoned_calls_timer);
        if (controller_) controller_->Close();
        controller_.Reset();
        view_.Reset();
        window_ = nullptr;
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        app_.window_closed(*this);
        return 0;
    }
    default:
        break;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

// ---------------------------------------------------------------------------
// Requests

// Only http(s) addresses come here (navigation_decision); the shell starts the
// user's browser for them, never a program named by the page.
void open_in_browser(const std::string& uri) {
    const std::wstring target = platform::win32::to_wide(uri);
    const auto started = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (started <= 32) std::fprintf(stderr, "The link %s could not be opened in the browser (%lld)\n", uri.c_str(),
                                    static_cast<long long>(started));
}

void WebWindow::do_unminimize() {
    if (IsIconic(window_)) ShowWindow(window_, SW_RESTORE);
}

void WebWindow::do_show() {
    if (!IsWindowVisible(window_)) ShowWindow(window_, SW_SHOW);
}

void WebWindow::do_hide() { ShowWindow(window_, SW_HIDE); }

// Focusing is neither showing nor restoring: a hidden or minimised window
// stays as it is, and one already in front is left alone.
void WebWindow::do_focus() {
    if (!IsWindowVisible(window_) || IsIconic(window_)) return;
    // The frame may hold the focus while the page does not (after a click
    // on the title bar, say): every request ends with the keys in the page.
    bring_to_front();
    focus_page();
}

void WebWindow::bring_to_front() {
    if (GetForegroundWindow() == window_) return;
    if (SetForegroundWindow(window_) && GetForegroundWindow() == window_) return;

    // Windows hands the foreground only to the process that had the latest
    // input (a hot key counts) and otherwise just flashes the taskbar button.
    // Sharing the foreground thread's input state for a moment lets the
    // request through when the user asked for the window.
    HWND front = GetForegroundWindow();
    const DWORD own_thread = GetCurrentThreadId();
    const DWORD front_thread = front ? GetWindowThreadProcessId(front, nullptr) : 0;
    const bool attached = front_thread && front_thread != own_thread && AttachThreadInput(own_thread, front_thread, TRUE);
    BringWindowToTop(window_);
    SetForegroundWindow(window_);
    SetFocus(window_);
    if (attached) AttachThreadInput(own_thread, front_thread, FALSE);
    if (GetForegroundWindow() == window_) return;

    FLASHWINFO flash{};
    flash.cbSize = sizeof flash;
    flash.hwnd = window_;
    flash.dwFlags = FLASHW_ALL | FLASHW_TIMERNOFG;
    FlashWindowEx(&flash);
}

// ---------------------------------------------------------------------------
// Queries

bool WebWindow::is_visible() const { return window_ && IsWindowVisible(window_); }
bool WebWindow::is_minimized() const { return window_ && IsIconic(window_); }
bool WebWindow::is_maximized() const { return window_ && IsZoomed(window_); }
bool WebWindow::is_focused() const { return window_ && GetForegroundWindow() == window_; }
bool WebWindow::is_fullscreen() const { return false; }  // the configuration opens no full-screen window

std::string WebWindow::title() const {
    if (!window_) return config_.title;
    const int length = GetWindowTextLengthW(window_);
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    const int copied = GetWindowTextW(window_, text.data(), length + 1);
    text.resize(static_cast<std::size_t>(copied > 0 ? copied : 0));
    return platform::win32::from_wide(text);
}

double WebWindow::scale_factor() const { return static_cast<double>(dpi()) / default_dpi; }

Window::Size WebWindow::inner_size() const {
    RECT rect{};
    if (window_) GetClientRect(window_, &rect);
    return {rect.right - rect.left, rect.bottom - rect.top};
}

Window::Size WebWindow::outer_size() const {
    RECT rect{};
    if (window_) GetWindowRect(window_, &rect);
    return {rect.right - rect.left, rect.bottom - rect.top};
}

Window::Position WebWindow::inner_position() const {
    POINT origin{0, 0};
    if (window_) ClientToScreen(window_, &origin);
    return {origin.x, origin.y};
}

Window::Position WebWindow::outer_position() const {
    RECT rect{};
    if (window_) GetWindowRect(window_, &rect);
    return {rect.left, rect.top};
}

void WebWindow::toggle_maximize() {
    if (!window_) return;
    ShowWindow(window_, IsZoomed(window_) ? SW_RESTORE : SW_MAXIMIZE);
}

std::vector<Window::Monitor> WebWindow::monitors() const {
    std::vector<Monitor> list;
    auto collect = [](HMONITOR monitor, HDC, LPRECT, LPARAM data) -> BOOL {
        auto& found = *reinterpret_cast<std::vector<Monitor>*>(data);
        MONITORINFOEXW info{};
        info.cbSize = sizeof info;
        if (!GetMonitorInfoW(monitor, &info)) return TRUE;
        UINT dpi_x = default_dpi;
        UINT dpi_y = default_dpi;
        if (FAILED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y))) dpi_x = default_dpi;
        Monitor entry;
        entry.name = platform::win32::from_wide(info.szDevice);
        entry.position = {info.rcMonitor.left, info.rcMonitor.top};
        entry.size = {info.rcMonitor.right - info.rcMonitor.left, info.rcMonitor.bottom - info.rcMonitor.top};
        entry.work_area_position = {info.rcWork.left, info.rcWork.top};
        entry.work_area_size = {info.rcWork.right - info.rcWork.left, info.rcWork.bottom - info.rcWork.top};
        entry.scale_factor = static_cast<double>(dpi_x) / default_dpi;
        entry.primary = (info.dwFlags & MONITORINFOF_PRIMARY) != 0;
        found.push_back(std::move(entry));
        return TRUE;
    };
    EnumDisplayMonitors(nullptr, nullptr, collect, reinterpret_cast<LPARAM>(&list));
    return list;
}

Window::Position WebWindow::cursor_position() const {
    POINT point{};
    if (!GetCursorPos(&point)) return {};
    return {point.x, point.y};
}

std::optional<std::string> WebWindow::theme() const {
    DWORD light = 1;
    DWORD size = sizeof light;
    const LSTATUS read = RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                                      L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size);
    // Systems before the setting existed have only the light theme.
    if (read != ERROR_SUCCESS) return "light";
    return light ? "light" : "dark";
}

void WebWindow::do_eval_script(std::string script) {
    if (!view_) return;
    view_->ExecuteScript(platform::win32::to_wide(script).c_str(), nullptr);
}

// WebView2 opens its tools in a window of their own and offers no way to
// close them from here; the user closes that window.
void WebWindow::do_toggle_devtools() {
    if (view_) view_->OpenDevToolsWindow();
}

}  // namespace shell::win32
