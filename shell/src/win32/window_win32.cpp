// The window itself: a top-level Win32 window sized for the monitor's scale,
// its messages, the requests made of it and what it reports. Its web view is
// made and served in window_web_view_win32.cpp.
#include <shellscalingapi.h>

#include "com_win32.h"
#include "platform/expected.h"
#include "platform/wide_win32.h"
#include "webview_app.h"

namespace shell::win32 {

namespace {

constexpr const wchar_t* window_class = L"QuenwixWindow";
constexpr int application_icon = 32512;  // the executable's icon group
constexpr UINT default_dpi = USER_DEFAULT_SCREEN_DPI;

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
            return fail("Could not register the window class: " + hresult_text(HRESULT_FROM_WIN32(GetLastError())));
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
    TRY(window->build_window());
    if (!environment) return window;
    if (auto viewed = window->build_web_view(environment); !viewed) {
        if (window->window_) DestroyWindow(window->window_);
        return fail(viewed.error());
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
    TRY(register_window_class());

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
        return fail("Could not create the window \"" + config_.label +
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
    case recreate_web_view_message:
        recreate_web_view();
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

void WebWindow::do_unminimize() {
    if (IsIconic(window_)) ShowWindow(window_, SW_RESTORE);
}

void WebWindow::do_show() {
    if (!IsWindowVisible(window_)) ShowWindow(window_, SW_SHOW);
}

void WebWindow::do_hide() { ShowWindow(window_, SW_HIDE); }

void WebWindow::do_toggle_maximize() { ShowWindow(window_, IsZoomed(window_) ? SW_RESTORE : SW_MAXIMIZE); }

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

namespace {

std::string window_text(HWND window) {
    const int length = GetWindowTextLengthW(window);
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    const int copied = GetWindowTextW(window, text.data(), length + 1);
    text.resize(static_cast<std::size_t>(copied > 0 ? copied : 0));
    return platform::win32::from_wide(text);
}

std::string app_theme() {
    DWORD light = 1;
    DWORD size = sizeof light;
    const LSTATUS read = RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                                      L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size);
    // Systems before the setting existed have only the light theme.
    if (read != ERROR_SUCCESS) return "light";
    return light ? "light" : "dark";
}

}  // namespace

// Sizes and positions are the system's own: physical pixels, for a process
// aware of each monitor's scale.
WindowState WebWindow::state() const {
    WindowState state;
    state.title = config_.title;
    state.scale_factor = static_cast<double>(dpi()) / default_dpi;
    state.theme = app_theme();
    if (POINT cursor{}; GetCursorPos(&cursor)) state.cursor_position = {cursor.x, cursor.y};
    // Never full screen: the configuration opens no such window, and nothing makes one.
    if (!window_) return state;
    state.title = window_text(window_);
    state.visible = IsWindowVisible(window_);
    state.minimized = IsIconic(window_);
    state.maximized = IsZoomed(window_);
    state.focused = GetForegroundWindow() == window_;
    RECT client{};
    GetClientRect(window_, &client);
    state.inner_size = {client.right - client.left, client.bottom - client.top};
    RECT frame{};
    GetWindowRect(window_, &frame);
    state.outer_size = {frame.right - frame.left, frame.bottom - frame.top};
    state.outer_position = {frame.left, frame.top};
    POINT origin{0, 0};
    ClientToScreen(window_, &origin);
    state.inner_position = {origin.x, origin.y};
    return state;
}

std::vector<Monitor> WebWindow::monitors() const {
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
