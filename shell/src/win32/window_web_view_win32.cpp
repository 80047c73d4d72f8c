// The window's web view: making it (and making it again when its browser
// process ended), what its page may do (the microphone, navigation, new
// windows), and the page's calls, which arrive as web messages in pieces and
// are answered the same way.
#include "com_win32.h"
#include "platform/expected.h"
#include "platform/wide_win32.h"
#include "shell/bootstrap.h"
#include "shell/channel.h"
#include "shell/core_plugins.h"
#include "shell/navigation.h"
#include "shell/runtime.h"
#include "webview_app.h"

#include <shellapi.h>  // after <windows.h>, which it needs

#include <optional>
#include <string>
#include <variant>

namespace shell::win32 {

namespace {

// The period of the window's abandoned_calls_timer.
constexpr auto abandoned_calls_check_ms =
    static_cast<UINT>(std::chrono::milliseconds(ipc_abandoned_check_every).count());

std::string taken_text(LPWSTR text) {
    std::string out = platform::win32::from_wide(text);
    CoTaskMemFree(text);
    return out;
}

// What a navigation or a new window asks for: the address, and whether the
// user asked for it. Nothing when the runtime names no address.
struct Requested {
    std::string uri;
    bool by_user = false;
};

template <class Args>
std::optional<Requested> requested(Args* args) {
    LPWSTR uri = nullptr;
    if (FAILED(args->get_Uri(&uri)) || !uri) return std::nullopt;
    Requested request{taken_text(uri)};
    BOOL user = FALSE;
    request.by_user = SUCCEEDED(args->get_IsUserInitiated(&user)) && user != FALSE;
    return request;
}

// A render process that crashes again within this time after a reload gets
// a new web view instead; one that crashes again as soon after that is left
// on the runtime's error page rather than restarted in a loop.
constexpr ULONGLONG crash_reload_interval_ms = 5000;

// The runtime reports an unresponsive page every few seconds while it stays
// so; after this long of reports that follow each other the page is reloaded
// (a reload is a navigation, which the reference names as the way out). A
// pause longer than the gap starts the count afresh.
constexpr ULONGLONG unresponsive_reload_after_ms = 15000;
constexpr ULONGLONG unresponsive_gap_ms = 10000;

// What the reports name when a web view is made on a user data folder that
// the browser process before it still holds: "the group or resource is not in
// the correct state" and "the requested resource is in use".
bool folder_in_use(HRESULT result) {
    return result == HRESULT_FROM_WIN32(ERROR_INVALID_STATE) || result == HRESULT_FROM_WIN32(ERROR_BUSY);
}

// Before the one retry on a folder still in use.
constexpr auto busy_folder_retry_after = std::chrono::seconds(2);

}  // namespace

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
    if (FAILED(started)) return fail("Cannot create the web view: " + hresult_text(started));
    // The window is up and drawn meanwhile; a close during the wait is a close.
    pump_until([this] { return web_view_settled_ || closed(); });
    if (closed()) return {};
    if (!web_view_error_.empty()) return fail(web_view_error_);
    return {};
}

HRESULT WebWindow::on_controller(HRESULT result, ICoreWebView2Controller* controller) {
    web_view_settled_ = true;
    web_view_result_ = result;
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

void WebWindow::drop_web_view() {
    KillTimer(window_, abandoned_calls_timer);
    if (controller_) controller_->Close();
    controller_.Reset();
    view_.Reset();
    web_view_settled_ = false;
    web_view_error_.clear();
    web_view_result_ = S_OK;
    // Calls of the page that died are never finished; the new page starts afresh.
    calls_ = CallAssembler{};
}

void WebWindow::recover_web_view() {
    if (closed()) return;
    if (recovered_) {
        app_.end_with("The web view's browser process ended again after it had been restarted");
        return;
    }
    recovered_ = true;
    drop_web_view();
    for (int attempt = 1;; ++attempt) {
        auto environment = app_.renew_environment(attempt == 1);
        std::string error;
        HRESULT result = S_OK;
        if (!environment) {
            error = environment.error();
            result = app_.environment_result();
        } else if (auto viewed = build_web_view(*environment); !viewed) {
            error = viewed.error();
            result = web_view_result_;
        } else {
            return;
        }
        if (closed()) return;
        if (attempt > 1 || !folder_in_use(result)) return app_.end_with(error);
        // The old browser process may not have let go of the folder yet, most
        // of all where the runtime does not report its end.
        drop_web_view();
        if (!pump_until([this] { return closed(); }, busy_folder_retry_after) || closed()) return;
    }
}

void WebWindow::recreate_web_view() {
    if (closed() || !app_.environment()) return;
    drop_web_view();
    if (auto viewed = build_web_view(app_.environment()); !viewed) app_.end_with(viewed.error());
}

HRESULT WebWindow::on_process_failed(ICoreWebView2* view, COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
    const ULONGLONG now = GetTickCount64();
    switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
        PostMessageW(window_, recover_web_view_message, 0, 0);
        return S_OK;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
        if (unresponsive_since_ == 0 || now - unresponsive_last_ > unresponsive_gap_ms) unresponsive_since_ = now;
        unresponsive_last_ = now;
        if (now - unresponsive_since_ < unresponsive_reload_after_ms) return S_OK;
        unresponsive_since_ = 0;
        std::fprintf(stderr, "The page did not respond for %llu seconds and is loaded again\n",
                     static_cast<unsigned long long>(unresponsive_reload_after_ms / 1000));
        return view->Reload();
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED: {
        // The runtime shows its error page meanwhile.
        const bool again = last_crash_ != 0 && now - last_crash_ < crash_reload_interval_ms;
        last_crash_ = now;
        if (!again) return view->Reload();
        if (recreated_at_ != 0 && now - recreated_at_ < crash_reload_interval_ms) {
            std::fprintf(stderr, "The page's process keeps ending; the window shows the web view's error page\n");
            return S_OK;
        }
        recreated_at_ = now;
        // Made again from the window's own message, never inside the event.
        PostMessageW(window_, recreate_web_view_message, 0, 0);
        return S_OK;
    }
    default:
        return S_OK;
    }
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
            if (FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
            return on_process_failed(view, kind);
        });
    view_->add_ProcessFailed(failed, &token);
    failed->Release();

    // The IPC bootstrap goes in before the first navigation, so the page's own
    // scripts always find it.
    const std::wstring bootstrap = platform::win32::to_wide(bootstrap_script(ipc_http_base));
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
            const auto request = requested(args);
            if (!request) return args->put_Cancel(TRUE);
            const NavigationDecision decision = navigation_decision(request->uri, app_.app_origin(), request->by_user);
            if (decision == NavigationDecision::stay) return S_OK;
            args->put_Cancel(TRUE);
            // Starting the browser may take a while and pump messages: not
            // inside the runtime's event.
            if (decision == NavigationDecision::open_in_browser)
                app_.loop().post([target = request->uri] { open_in_browser(target); });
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
            const auto request = requested(args);
            if (!request) return handled;
            if (navigation_decision(request->uri, app_.app_origin(), request->by_user) ==
                NavigationDecision::open_in_browser)
                app_.loop().post([target = request->uri] { open_in_browser(target); });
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
        return post_to_page(*piece.error().call, reply_messages(*piece.error().call, {false, std::move(piece.error().message)}));
    }
    const std::uint64_t number = piece->header.call;
    auto outcome = calls_.accept(config_.label, piece->header, piece->data);
    if (!outcome) return post_to_page(number, reply_messages(number, {false, std::move(outcome.error())}));
    if (std::holds_alternative<PieceAccepted>(*outcome))
        return post_to_page(number, {piece_ack_message(number, piece->header.index)});

    Invocation call;
    call.command = std::move(piece->header.command);
    call.payload = std::move(std::get<Payload>(*outcome));
    call.window_label = config_.label;
    call.responder = Responder([weak = weak_from_this(), &loop = app_.loop(), number](Reply reply) {
        auto deliver = [weak, number, reply = std::move(reply)] {
            if (auto self = weak.lock()) self->post_to_page(number, reply_messages(number, reply));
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
// only to the application's own page, which may have navigated away since
// (and then has nobody waiting: its calls ended with its document).
void WebWindow::post_to_page(std::uint64_t call, const std::vector<std::string>& messages) {
    if (!view_) return;
    LPWSTR source = nullptr;
    if (FAILED(view_->get_Source(&source)) || !source) return;
    if (origin_of(taken_text(source)) != app_.app_origin()) return;
    for (const auto& message : messages) {
        const HRESULT posted = view_->PostWebMessageAsJson(platform::win32::to_wide(message).c_str());
        if (SUCCEEDED(posted)) continue;
        std::fprintf(stderr, "A reply could not be given to the page: %s\n", hresult_text(posted).c_str());
        // The page would wait for the rest until its time limit: a short
        // failure in its place ends the call now, and a call whose pieces
        // are still coming goes with it.
        calls_.drop(config_.label, call);
        const auto failure = reply_messages(
            call, {false, "The reply to this call could not be given to the page: " + hresult_text(posted)});
        if (FAILED(view_->PostWebMessageAsJson(platform::win32::to_wide(failure.front()).c_str())))
            std::fprintf(stderr, "Nor could the page be told that its call failed\n");
        return;
    }
}

// Only http(s) addresses come here (navigation_decision); the shell starts the
// user's browser for them, never a program named by the page.
void open_in_browser(const std::string& uri) {
    const std::wstring target = platform::win32::to_wide(uri);
    const auto started = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (started <= 32) std::fprintf(stderr, "The link %s could not be opened in the browser (%lld)\n", uri.c_str(),
                                    static_cast<long long>(started));
}

}  // namespace shell::win32
