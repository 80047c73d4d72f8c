#include <shlobj.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "com_win32.h"
#include "platform/dirs.h"
#include "platform/expected.h"
#include "platform/wide_win32.h"
#include "shell/core_plugins.h"
#include "webview_app.h"

namespace shell {

namespace win32 {

namespace {

// How long a new environment waits for the old browser process to let go of
// the user data folder, where the runtime reports it; the reference names no
// time, and a report that never comes must not leave the window empty.
constexpr auto browser_exit_wait = std::chrono::seconds(10);

// Chromium's own switch: a fake microphone for tests without sound hardware.
constexpr std::wstring_view fake_capture_devices_argument = L"--use-fake-device-for-media-stream";

// Adds a switch to those the web view's browser process is started with,
// after any the user's environment already holds there.
void add_browser_argument(std::wstring_view argument) {
    constexpr const wchar_t* variable = L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";
    std::wstring arguments;
    if (const DWORD size = GetEnvironmentVariableW(variable, nullptr, 0); size > 0) {
        arguments.resize(size);
        arguments.resize(GetEnvironmentVariableW(variable, arguments.data(), size));
    }
    if (arguments.find(argument) != std::wstring::npos) return;
    if (!arguments.empty()) arguments += L' ';
    arguments += argument;
    SetEnvironmentVariableW(variable, arguments.c_str());
}

std::expected<std::filesystem::path, std::string> known_folder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    const HRESULT found = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
    if (FAILED(found) || !path) {
        if (path) CoTaskMemFree(path);
        return fail("unknown path");
    }
    std::filesystem::path folder(path);
    CoTaskMemFree(path);
    return folder;
}

KnownFolders windows_folders() {
    KnownFolders folders;
    folders.home = [] { return platform::home_dir(); };
    folders.temp = []() -> std::expected<std::filesystem::path, std::string> { return platform::temp_dir(); };
    folders.data = [] { return platform::user_data_dir(); };
    folders.local_data = [] { return known_folder(FOLDERID_LocalAppData); };
    // Settings roam with the user; caches stay on this machine.
    folders.config = [] { return known_folder(FOLDERID_RoamingAppData); };
    folders.cache = [] { return known_folder(FOLDERID_LocalAppData); };
    return folders;
}

}  // namespace

App::App(Context context, std::vector<std::unique_ptr<Plugin>> plugins, Dispatcher dispatcher,
         bool mock_capture_devices, std::unique_ptr<MessageLoop> loop, WebView2Runtime runtime)
    : AppCommon(std::move(context), std::move(plugins), std::move(dispatcher), windows_folders(),
                win32_page_base_url),
      mock_capture_devices_(mock_capture_devices),
      loop_(std::move(loop)),
      webview2_(std::move(runtime)) {}

std::expected<void, std::string> App::create_environment() {
    // The web view's profile (cache, permissions) is this machine's, not the
    // roaming profile's, and never beside the executable, which an installer
    // may have put where the user cannot write.
    auto local = known_folder(FOLDERID_LocalAppData);
    if (!local) return fail("Cannot find the local application data folder: " + local.error());
    const std::filesystem::path profile = *local / context_.config.identity.identifier / "WebView2";

    if (mock_capture_devices_) add_browser_argument(fake_capture_devices_argument);

    // Shared with the handler, which may outlive this call when the wait is cut short.
    auto outcome = std::make_shared<HRESULT>(E_PENDING);
    auto* handler = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
        [this, outcome](HRESULT result, ICoreWebView2Environment* environment) -> HRESULT {
            *outcome = SUCCEEDED(result) && !environment ? E_POINTER : result;
            if (SUCCEEDED(*outcome)) environment_ = environment;
            return S_OK;
        });
    const HRESULT started = webview2_.create_environment(nullptr, profile.c_str(), nullptr, handler);
    handler->Release();
    environment_result_ = started;
    if (FAILED(started)) return fail("Cannot start the WebView2 runtime: " + hresult_text(started));
    if (!pump_until([&] { return *outcome != E_PENDING; }))
        return fail("The program was asked to end while the web view started");
    environment_result_ = *outcome;
    if (FAILED(*outcome)) return fail("Cannot start the WebView2 runtime: " + hresult_text(*outcome));
    watch_browser_exit();
    return {};
}

// Runtimes before 1.0.992 do not report it; then nothing is waited for.
void App::watch_browser_exit() {
    reports_browser_exit_ = false;
    browser_exited_ = false;
    const unsigned generation = ++environment_generation_;
    ComPtr<ICoreWebView2Environment5> reporting;
    if (FAILED(environment_->QueryInterface(IID_ICoreWebView2Environment5,
                                            reinterpret_cast<void**>(reporting.GetAddressOf()))) ||
        !reporting)
        return;
    auto* exited = make_handler<ICoreWebView2BrowserProcessExitedEventHandler>(
        IID_ICoreWebView2BrowserProcessExitedEventHandler,
        [this, generation](ICoreWebView2Environment*, ICoreWebView2BrowserProcessExitedEventArgs*) -> HRESULT {
            // A late report of an environment given up already is not this one's.
            if (generation == environment_generation_) browser_exited_ = true;
            return S_OK;
        });
    EventRegistrationToken token{};
    if (SUCCEEDED(reporting->add_BrowserProcessExited(exited, &token))) reports_browser_exit_ = true;
    exited->Release();
}

std::expected<void, std::string> App::open_windows() {
    TRY(check_windows());
    TRY(create_environment());

    // The configuration lists one window; it is the one the shell opens.
    auto window = TRY(WebWindow::create(*this, context_.config.windows.front(), environment_.Get()));
    // Closed by the user while its web view started: the loop is ending already.
    if (window->closed()) return {};
    add_window(std::move(window));
    return {};
}

std::expected<ICoreWebView2Environment*, std::string> App::renew_environment(bool after_browser_exit) {
    // "raised ... after all resources have been released (including the user
    // data folder)": a new browser process on a folder still in use fails.
    if (after_browser_exit && environment_ && reports_browser_exit_ &&
        !pump_until([this] { return browser_exited_ || !has_open_windows(); }, browser_exit_wait))
        return fail("The program was asked to end while the web view started again");
    if (!has_open_windows()) return fail("The window was closed while its web view started again");
    environment_.Reset();
    TRY(create_environment());
    return environment_.Get();
}

void App::end_with(std::string reason) {
    if (ended_with_.empty()) ended_with_ = std::move(reason);
    PostQuitMessage(0);
}

void App::window_closed(const WebWindow& closed) {
    if (!forget_window(closed)) return;
    // The runtime's objects go with the last window, not with the process:
    // the app itself is never destroyed.
    environment_.Reset();
    end_after_exit_step([this] { message_loop().post([] { PostQuitMessage(0); }); });
}

}  // namespace win32

std::expected<void, std::string> Builder::run(Context context) {
    // WebView2 lives in a single-threaded apartment on the window's thread.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    if (FAILED(com)) return fail("Cannot set up COM on the window's thread: " + win32::hresult_text(com));

    // Checked before anything shows: without the runtime there is no window to open.
    auto webview2 = TRY(win32::find_webview2_runtime());
    auto loop = TRY(win32::MessageLoop::create());

    // Never destroyed: when the window closes, work on other threads (a
    // transcription, a clipboard restore) is abandoned with the process and may
    // still reach the runtime, the loop or a reply until the very end.
    auto* app = new win32::App(std::move(context), std::move(plugins_), std::move(dispatcher_),
                               mock_capture_devices_, std::move(loop), std::move(webview2));

    app->set_exit_step(std::move(exit_step_));
    TRY(app->initialize_plugins());
    TRY(app->open_windows());
    if (setup_) TRY(setup_(*app));
    // The setup step may have closed the window already.
    if (app->has_open_windows()) app->message_loop().run();
    if (!app->ended_with().empty()) return fail(app->ended_with());
    return {};
}

}  // namespace shell
