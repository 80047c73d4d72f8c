// A test build of WebView2Loader.dll: a web view without a browser, for
// running quenwix.exe's window code under Wine, where the WebView2 runtime
// cannot run. It hands out objects for exactly the interfaces the back end
// uses, read in their strictest sense:
// - every callback (completion handlers, events) runs on the thread that
//   created the environment, from that thread's message loop: work is posted
//   to a hidden window of that thread and runs in its window procedure, never
//   inside the call that asked for it;
// - a message's Source is the URI of the document that sent it, as the test
//   says; there is no Origin header anywhere;
// - every AddRef and Release of its objects is counted: objects are never
//   freed, so a Release past zero is seen, not a crash; what is still alive
//   when the process ends is reported;
// - a call on another thread, or of a method the double does not implement,
//   is reported as a violation.
//
// The test plays the page through two named pipes whose name it gives in
// QUENWIX_WEBVIEW2_DOUBLE (<name>.to-view, which the double reads, and
// <name>.from-view, which it writes). Both carry frames "<kind> <length>\n"
// followed by <length> bytes. From the test:
//   message   "<id>\n<source URI>\n<JSON text>": a web message from the page
//   request   "<method> <URI>": a request through WebResourceRequested
//   close     ask the window (the controller's parent) to close
//   navigate  "<0|1> <URI>": the page (0) or the user (1) starts a top-level
//             navigation; NavigationStarting is raised first
//   new-window "<0|1> <URI>": window.open or a target=_blank link
//   permission "<kind> <URI>": the page at URI asks for a permission
//   fail      "browser" or "render": that process of the runtime ended
// To the test:
//   setting   "<name> <value>" for each put_* of the settings
//   filter    "<URI> <context>" for each resource filter
//   navigated "<URI>"
//   navigation "<URI> cancelled" when NavigationStarting cancelled it
//   new-window "<URI> handled" or "<URI> opened" (a second window would open)
//   permission "<state> saves-in-profile <0|1|unset>"
//   focus     "<reason>" for each MoveFocus
//   controller "AllowExternalDrop <0|1>"
//   document-script, script   scripts added for every document, or run now
//   posted    "<JSON text>" for each PostWebMessageAsJson
//   handled   "<id> read <µs>" or "<id> unread <µs>": whether the handlers read
//             the message, and how long they took
//   response  "<status> <reason>\n<headers>\n\n<body>" of a request, or "none"
//   violation "<what>"
//   ledger    "<name> <count>" lines at the end of the process
#include <windows.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "webview2_stubs.h"

namespace webview2_double {

namespace {

// ---------------------------------------------------------------------------
// The ledger and the control channel

enum Kind { environment_kind, controller_kind, view_kind, settings_kind, message_kind, request_args_kind,
            request_kind, response_kind, deferral_kind, navigation_args_kind, new_window_args_kind,
            permission_args_kind, failure_args_kind, kind_count };
constexpr const char* kind_names[kind_count] = {"environment", "controller", "web-view", "settings",
                                                "message-args", "request-args", "request", "response", "deferral",
                                                "navigation-args", "new-window-args", "permission-args",
                                                "process-failed-args"};

// Plain atomics: nothing here is destroyed before the process's end is told.
std::atomic<long> live[kind_count];
std::atomic<long> over_released;
std::atomic<long> violations;

HANDLE to_test = INVALID_HANDLE_VALUE;
std::mutex* write_lock = new std::mutex;  // never destroyed: used until the very end

std::string utf8(const std::wstring& text) {
    if (text.empty()) return {};
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                           nullptr, nullptr);
    std::string out(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length, nullptr, nullptr);
    return out;
}

std::wstring wide(const std::string& text) {
    if (text.empty()) return {};
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length);
    return out;
}

std::string utf8_of(LPCWSTR text) { return text ? utf8(text) : std::string(); }

// A string handed out as the reference says: allocated with CoTaskMemAlloc,
// the caller frees it.
LPWSTR handed_out(const std::string& text) {
    const std::wstring value = wide(text);
    auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((value.size() + 1) * sizeof(wchar_t)));
    if (!out) return nullptr;
    std::copy(value.begin(), value.end(), out);
    out[value.size()] = L'\0';
    return out;
}

void tell(const std::string& kind, const std::string& body) {
    if (to_test == INVALID_HANDLE_VALUE) return;
    const std::string frame = kind + " " + std::to_string(body.size()) + "\n" + body;
    std::lock_guard lock(*write_lock);
    DWORD written = 0;
    for (std::size_t at = 0; at < frame.size(); at += written)
        if (!WriteFile(to_test, frame.data() + at, static_cast<DWORD>(frame.size() - at), &written, nullptr)) return;
}

void violation(const std::string& what) {
    ++violations;
    tell("violation", what);
}

// ---------------------------------------------------------------------------
// The environment's thread and its message loop

DWORD ui_thread = 0;
HWND poster = nullptr;
constexpr UINT run_posted = WM_APP + 17;
std::mutex* queue_lock = new std::mutex;
std::deque<std::function<void()>>* queue = new std::deque<std::function<void()>>;

bool on_ui_thread(const char* method) {
    if (GetCurrentThreadId() == ui_thread) return true;
    violation(std::string(method) + " was called on another thread than the environment's");
    return false;
}

// Runs `work` later from the UI thread's message loop.
void post(std::function<void()> work) {
    {
        std::lock_guard lock(*queue_lock);
        queue->push_back(std::move(work));
    }
    PostMessageW(poster, run_posted, 0, 0);
}

LRESULT CALLBACK poster_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message != run_posted) return DefWindowProcW(window, message, wparam, lparam);
    std::function<void()> work;
    {
        std::lock_guard lock(*queue_lock);
        if (queue->empty()) return 0;
        work = std::move(queue->front());
        queue->pop_front();
    }
    work();
    return 0;
}

// ---------------------------------------------------------------------------
// Counted objects

// Objects are never freed: a Release past zero is counted, not a crash.
class Counted {
protected:
    explicit Counted(Kind kind) : kind_(kind) { ++live[kind]; }
    virtual ~Counted() = default;
    // Lets go of what the object holds when its last reference goes.
    virtual void drop() {}

    ULONG add_ref() {
        if (refs_.load() == 0) violation(std::string("AddRef of a released ") + kind_names[kind_]);
        return ++refs_;
    }
    ULONG release() {
        ULONG current = refs_.load();
        do {
            if (current == 0) {
                ++over_released;
                violation(std::string("Release of a released ") + kind_names[kind_]);
                return 0;
            }
        } while (!refs_.compare_exchange_weak(current, current - 1));
        if (current == 1) {
            --live[kind_];
            drop();
        }
        return current - 1;
    }
    template <class Interface>
    HRESULT query(REFIID riid, void** object, REFIID own, Interface* self) {
        if (!object) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, own)) {
            *object = self;
            add_ref();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }

private:
    Kind kind_;
    std::atomic<ULONG> refs_{1};
};

#define COUNTED_IUNKNOWN(Interface)                                                                   \
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {                   \
        return query(riid, object, IID_##Interface, static_cast<Interface*>(this));                    \
    }                                                                                                 \
    ULONG STDMETHODCALLTYPE AddRef() override { return add_ref(); }                                   \
    ULONG STDMETHODCALLTYPE Release() override { return release(); }

// The caller's reference to an object handed out through an out parameter.
template <class T, class Interface>
HRESULT hand_out(T* object, Interface** out) {
    if (!out) return E_POINTER;
    object->AddRef();
    *out = object;
    return S_OK;
}

// Handlers registered for an event, each held until removed or the view closes.
template <class Handler>
class Handlers {
public:
    HRESULT add(Handler* handler, EventRegistrationToken* token) {
        if (!handler || !token) return E_POINTER;
        handler->AddRef();
        token->value = ++next_;
        list_.emplace(token->value, handler);
        return S_OK;
    }
    void clear() {
        auto list = std::move(list_);
        list_.clear();
        for (auto& [token, handler] : list) handler->Release();
    }
    // Invokes each one; a handler that removes itself meanwhile is still held here.
    template <class... Args>
    void raise(Args... args) {
        std::vector<Handler*> now;
        for (auto& [token, handler] : list_) {
            handler->AddRef();
            now.push_back(handler);
        }
        for (Handler* handler : now) {
            handler->Invoke(args...);
            handler->Release();
        }
    }

private:
    std::map<std::int64_t, Handler*> list_;
    std::int64_t next_ = 0;
};

// ---------------------------------------------------------------------------
// Settings

class Settings final : public ICoreWebView2SettingsStub, public Counted {
public:
    Settings() : Counted(settings_kind) {}
    COUNTED_IUNKNOWN(ICoreWebView2Settings)

    bool web_messages() const { return web_messages_; }

#define RECORDED_SETTING(Name)                                           \
    HRESULT STDMETHODCALLTYPE put_##Name(BOOL value) override {          \
        if (!on_ui_thread("put_" #Name)) return RPC_E_WRONG_THREAD;      \
        tell("setting", #Name " " + std::to_string(value ? 1 : 0));       \
        return S_OK;                                                     \
    }
    RECORDED_SETTING(IsStatusBarEnabled)
    RECORDED_SETTING(AreHostObjectsAllowed)
    RECORDED_SETTING(AreDevToolsEnabled)
    RECORDED_SETTING(IsScriptEnabled)
    RECORDED_SETTING(AreDefaultScriptDialogsEnabled)
    RECORDED_SETTING(AreDefaultContextMenusEnabled)
    RECORDED_SETTING(IsZoomControlEnabled)
    RECORDED_SETTING(IsBuiltInErrorPageEnabled)
#undef RECORDED_SETTING
    HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL value) override {
        if (!on_ui_thread("put_IsWebMessageEnabled")) return RPC_E_WRONG_THREAD;
        // The reference: the setting applies from the next navigation on.
        pending_web_messages_ = value != FALSE;
        tell("setting", "IsWebMessageEnabled " + std::to_string(value ? 1 : 0));
        return S_OK;
    }
    void navigated() { web_messages_ = pending_web_messages_; }

private:
    bool pending_web_messages_ = true;  // the reference's default
    bool web_messages_ = true;
};

// ---------------------------------------------------------------------------
// A web message from the page

class MessageArgs final : public ICoreWebView2WebMessageReceivedEventArgs, public Counted {
public:
    MessageArgs(std::string source, std::string json) : Counted(message_kind), source_(std::move(source)), json_(std::move(json)) {}
    COUNTED_IUNKNOWN(ICoreWebView2WebMessageReceivedEventArgs)

    bool read() const { return read_; }

    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override {
        if (!on_ui_thread("WebMessageReceivedEventArgs::get_Source")) return RPC_E_WRONG_THREAD;
        if (!source) return E_POINTER;
        *source = handed_out(source_);
        return *source ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) override {
        if (!on_ui_thread("get_WebMessageAsJson")) return RPC_E_WRONG_THREAD;
        if (!json) return E_POINTER;
        read_ = true;
        *json = handed_out(json_);
        return *json ? S_OK : E_OUTOFMEMORY;
    }
    // The reference: E_INVALIDARG when the message is not a string.
    HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) override {
        if (!on_ui_thread("TryGetWebMessageAsString")) return RPC_E_WRONG_THREAD;
        if (!text) return E_POINTER;
        read_ = true;
        *text = nullptr;
        if (json_.empty() || json_.front() != '"') return E_INVALIDARG;
        return unexpected_call("TryGetWebMessageAsString of a string message (not modelled)");
    }

private:
    std::string source_;
    std::string json_;
    bool read_ = false;
};

// ---------------------------------------------------------------------------
// A request through WebResourceRequested

class Response final : public ICoreWebView2WebResourceResponseStub, public Counted {
public:
    Response(IStream* content, int status, std::string reason, std::string headers)
        : Counted(response_kind), content_(content), status_(status), reason_(std::move(reason)), headers_(std::move(headers)) {
        if (content_) content_->AddRef();
    }
    COUNTED_IUNKNOWN(ICoreWebView2WebResourceResponse)

    std::string describe() const {
        std::string body;
        if (content_) {
            char buffer[4096];
            ULONG got = 0;
            LARGE_INTEGER start{};
            content_->Seek(start, STREAM_SEEK_SET, nullptr);
            while (SUCCEEDED(content_->Read(buffer, sizeof buffer, &got)) && got > 0) body.append(buffer, got);
        }
        return std::to_string(status_) + " " + reason_ + "\n" + headers_ + "\n\n" + body;
    }

private:
    void drop() override {
        if (content_) content_->Release();
        content_ = nullptr;
    }
    IStream* content_;
    int status_;
    std::string reason_;
    std::string headers_;
};

class Request final : public ICoreWebView2WebResourceRequestStub, public Counted {
public:
    Request(std::string method, std::string uri) : Counted(request_kind), method_(std::move(method)), uri_(std::move(uri)) {}
    COUNTED_IUNKNOWN(ICoreWebView2WebResourceRequest)

    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
        if (!on_ui_thread("WebResourceRequest::get_Uri")) return RPC_E_WRONG_THREAD;
        if (!uri) return E_POINTER;
        *uri = handed_out(uri_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override {
        if (!on_ui_thread("WebResourceRequest::get_Method")) return RPC_E_WRONG_THREAD;
        if (!method) return E_POINTER;
        *method = handed_out(method_);
        return S_OK;
    }

private:
    std::string method_;
    std::string uri_;
};

class RequestArgs;

class Deferral final : public ICoreWebView2Deferral, public Counted {
public:
    explicit Deferral(RequestArgs* args);
    COUNTED_IUNKNOWN(ICoreWebView2Deferral)
    HRESULT STDMETHODCALLTYPE Complete() override;

private:
    void drop() override;
    RequestArgs* args_;
};

class RequestArgs final : public ICoreWebView2WebResourceRequestedEventArgsStub, public Counted {
public:
    explicit RequestArgs(Request* request) : Counted(request_args_kind), request_(request) {}
    COUNTED_IUNKNOWN(ICoreWebView2WebResourceRequestedEventArgs)

    HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
        if (!on_ui_thread("get_Request")) return RPC_E_WRONG_THREAD;
        return hand_out(request_, request);
    }
    HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
        if (!on_ui_thread("put_Response")) return RPC_E_WRONG_THREAD;
        if (response) response->AddRef();
        if (response_) response_->Release();
        response_ = static_cast<Response*>(response);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override {
        if (!on_ui_thread("GetDeferral")) return RPC_E_WRONG_THREAD;
        if (!deferral) return E_POINTER;
        deferred_ = true;
        *deferral = new Deferral(this);
        return S_OK;
    }

    // After the handlers ran, or when the deferral completes: what the page gets.
    void settle() {
        if (settled_) return violation("a request's deferral completed twice");
        settled_ = true;
        tell("response", response_ ? response_->describe() : std::string("none"));
    }
    bool deferred() const { return deferred_; }

private:
    void drop() override {
        if (response_) response_->Release();
        request_->Release();
        response_ = nullptr;
    }
    Request* request_;
    Response* response_ = nullptr;
    bool deferred_ = false;
    bool settled_ = false;
};

Deferral::Deferral(RequestArgs* args) : Counted(deferral_kind), args_(args) { args_->AddRef(); }

HRESULT STDMETHODCALLTYPE Deferral::Complete() {
    if (!on_ui_thread("Deferral::Complete")) return RPC_E_WRONG_THREAD;
    args_->settle();
    return S_OK;
}

void Deferral::drop() { args_->Release(); }

// ---------------------------------------------------------------------------
// Navigation, new windows, permissions and failures: the events' arguments

class NavigationArgs final : public ICoreWebView2NavigationStartingEventArgsStub, public Counted {
public:
    NavigationArgs(std::string uri, bool user) : Counted(navigation_args_kind), uri_(std::move(uri)), user_(user) {}
    COUNTED_IUNKNOWN(ICoreWebView2NavigationStartingEventArgs)

    bool cancelled() const { return cancel_; }

    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
        if (!on_ui_thread("NavigationStartingEventArgs::get_Uri")) return RPC_E_WRONG_THREAD;
        if (!uri) return E_POINTER;
        *uri = handed_out(uri_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) override {
        if (!on_ui_thread("NavigationStartingEventArgs::get_IsUserInitiated")) return RPC_E_WRONG_THREAD;
        if (!user) return E_POINTER;
        *user = user_ ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* redirected) override {
        if (!redirected) return E_POINTER;
        *redirected = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override {
        if (!cancel) return E_POINTER;
        *cancel = cancel_ ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
        if (!on_ui_thread("NavigationStartingEventArgs::put_Cancel")) return RPC_E_WRONG_THREAD;
        cancel_ = cancel != FALSE;
        return S_OK;
    }

private:
    std::string uri_;
    bool user_;
    bool cancel_ = false;
};

// Without Handled and without a NewWindow, the reference opens the request in
// a new window of the runtime's own.
class NewWindowArgs final : public ICoreWebView2NewWindowRequestedEventArgsStub, public Counted {
public:
    NewWindowArgs(std::string uri, bool user) : Counted(new_window_args_kind), uri_(std::move(uri)), user_(user) {}
    COUNTED_IUNKNOWN(ICoreWebView2NewWindowRequestedEventArgs)

    bool handled() const { return handled_; }

    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
        if (!on_ui_thread("NewWindowRequestedEventArgs::get_Uri")) return RPC_E_WRONG_THREAD;
        if (!uri) return E_POINTER;
        *uri = handed_out(uri_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) override {
        if (!on_ui_thread("NewWindowRequestedEventArgs::get_IsUserInitiated")) return RPC_E_WRONG_THREAD;
        if (!user) return E_POINTER;
        *user = user_ ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
        if (!on_ui_thread("NewWindowRequestedEventArgs::put_Handled")) return RPC_E_WRONG_THREAD;
        handled_ = handled != FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override {
        if (!handled) return E_POINTER;
        *handled = handled_ ? TRUE : FALSE;
        return S_OK;
    }

private:
    std::string uri_;
    bool user_;
    bool handled_ = false;
};

class PermissionArgs final : public ICoreWebView2PermissionRequestedEventArgs3Stub, public Counted {
public:
    PermissionArgs(std::string uri, COREWEBVIEW2_PERMISSION_KIND kind)
        : Counted(permission_args_kind), uri_(std::move(uri)), kind_(kind) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ICoreWebView2PermissionRequestedEventArgs) ||
            IsEqualIID(riid, IID_ICoreWebView2PermissionRequestedEventArgs2) ||
            IsEqualIID(riid, IID_ICoreWebView2PermissionRequestedEventArgs3)) {
            *object = static_cast<ICoreWebView2PermissionRequestedEventArgs3*>(this);
            add_ref();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return add_ref(); }
    ULONG STDMETHODCALLTYPE Release() override { return release(); }

    std::string describe() const {
        const char* states[] = {"default", "allow", "deny"};
        return std::string(states[state_]) + " saves-in-profile " +
               (saves_ < 0 ? std::string("unset") : std::to_string(saves_));
    }

    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
        if (!on_ui_thread("PermissionRequestedEventArgs::get_Uri")) return RPC_E_WRONG_THREAD;
        if (!uri) return E_POINTER;
        *uri = handed_out(uri_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_PermissionKind(COREWEBVIEW2_PERMISSION_KIND* kind) override {
        if (!on_ui_thread("get_PermissionKind")) return RPC_E_WRONG_THREAD;
        if (!kind) return E_POINTER;
        *kind = kind_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_State(COREWEBVIEW2_PERMISSION_STATE state) override {
        if (!on_ui_thread("PermissionRequestedEventArgs::put_State")) return RPC_E_WRONG_THREAD;
        if (state < COREWEBVIEW2_PERMISSION_STATE_DEFAULT || state > COREWEBVIEW2_PERMISSION_STATE_DENY)
            return E_INVALIDARG;
        state_ = state;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_SavesInProfile(BOOL saves) override {
        if (!on_ui_thread("put_SavesInProfile")) return RPC_E_WRONG_THREAD;
        saves_ = saves ? 1 : 0;
        return S_OK;
    }

private:
    std::string uri_;
    COREWEBVIEW2_PERMISSION_KIND kind_;
    COREWEBVIEW2_PERMISSION_STATE state_ = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
    int saves_ = -1;
};

class FailureArgs final : public ICoreWebView2ProcessFailedEventArgs, public Counted {
public:
    explicit FailureArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind) : Counted(failure_args_kind), kind_(kind) {}
    COUNTED_IUNKNOWN(ICoreWebView2ProcessFailedEventArgs)

    HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) override {
        if (!on_ui_thread("get_ProcessFailedKind")) return RPC_E_WRONG_THREAD;
        if (!kind) return E_POINTER;
        *kind = kind_;
        return S_OK;
    }

private:
    COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
};

// ---------------------------------------------------------------------------
// The web view, its controller and the environment

class WebView final : public ICoreWebView2Stub, public Counted {
public:
    WebView() : Counted(view_kind) {}
    COUNTED_IUNKNOWN(ICoreWebView2)

    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override {
        if (!on_ui_thread("get_Settings")) return RPC_E_WRONG_THREAD;
        return hand_out(settings_, settings);
    }
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override {
        if (!on_ui_thread("ICoreWebView2::get_Source")) return RPC_E_WRONG_THREAD;
        if (!uri) return E_POINTER;
        *uri = handed_out(source_.empty() ? "about:blank" : source_);
        return S_OK;
    }
    // The reference: Navigate starts a navigation, which NavigationStarting's
    // handlers may cancel before anything loads.
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
        if (!on_ui_thread("Navigate")) return RPC_E_WRONG_THREAD;
        if (closed_) return closed_error;
        AddRef();
        post([this, target = utf8_of(uri)] {
            navigate(target, false);
            Release();
        });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
        if (!on_ui_thread("AddScriptToExecuteOnDocumentCreated")) return RPC_E_WRONG_THREAD;
        if (closed_) return closed_error;
        tell("document-script", utf8_of(script));
        if (handler) {
            handler->AddRef();
            post([handler] {
                handler->Invoke(S_OK, L"script-1");
                handler->Release();
            });
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
        if (!on_ui_thread("ExecuteScript")) return RPC_E_WRONG_THREAD;
        if (closed_) return closed_error;
        tell("script", utf8_of(script));
        if (handler) {
            handler->AddRef();
            post([handler] {
                handler->Invoke(S_OK, L"null");
                handler->Release();
            });
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
        if (!on_ui_thread("PostWebMessageAsJson")) return RPC_E_WRONG_THREAD;
        if (closed_) return closed_error;
        if (!json) return E_INVALIDARG;
        tell("posted", utf8_of(json));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri,
                                                             COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
        if (!on_ui_thread("AddWebResourceRequestedFilter")) return RPC_E_WRONG_THREAD;
        tell("filter", utf8_of(uri) + " " + std::to_string(static_cast<int>(context)));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() override { return on_ui_thread("OpenDevToolsWindow") ? S_OK : RPC_E_WRONG_THREAD; }
    HRESULT STDMETHODCALLTYPE Reload() override { return on_ui_thread("Reload") ? S_OK : RPC_E_WRONG_THREAD; }

#define EVENT(Name, Handler, list)                                                                   \
    HRESULT STDMETHODCALLTYPE add_##Name(Handler* handler, EventRegistrationToken* token) override { \
        if (!on_ui_thread("add_" #Name)) return RPC_E_WRONG_THREAD;                                   \
        if (closed_) return closed_error;                                                            \
        return list.add(handler, token);                                                             \
    }
    EVENT(WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler, messages_)
    EVENT(WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler, requests_)
    EVENT(PermissionRequested, ICoreWebView2PermissionRequestedEventHandler, permissions_)
    EVENT(NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler, new_windows_)
    EVENT(ContentLoading, ICoreWebView2ContentLoadingEventHandler, loading_)
    EVENT(ProcessFailed, ICoreWebView2ProcessFailedEventHandler, failures_)
    EVENT(NavigationStarting, ICoreWebView2NavigationStartingEventHandler, navigations_)
#undef EVENT

    // A top-level navigation, by the app, the page or the user.
    void navigate(const std::string& uri, bool user) {
        if (closed_) return;
        auto* args = new NavigationArgs(uri, user);
        navigations_.raise(static_cast<ICoreWebView2*>(this), static_cast<ICoreWebView2NavigationStartingEventArgs*>(args));
        const bool cancelled = args->cancelled();
        args->Release();
        if (cancelled) return tell("navigation", uri + " cancelled");
        if (closed_) return;
        source_ = uri;
        settings_->navigated();
        tell("navigated", source_);
    }
    void new_window(const std::string& uri, bool user) {
        if (closed_) return;
        auto* args = new NewWindowArgs(uri, user);
        new_windows_.raise(static_cast<ICoreWebView2*>(this), static_cast<ICoreWebView2NewWindowRequestedEventArgs*>(args));
        tell("new-window", uri + (args->handled() ? " handled" : " opened"));
        args->Release();
    }
    void permission(COREWEBVIEW2_PERMISSION_KIND kind, const std::string& uri) {
        if (closed_) return;
        auto* args = new PermissionArgs(uri, kind);
        permissions_.raise(static_cast<ICoreWebView2*>(this),
                           static_cast<ICoreWebView2PermissionRequestedEventArgs*>(args));
        tell("permission", args->describe());
        args->Release();
    }
    void fail(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
        if (closed_) return;
        auto* args = new FailureArgs(kind);
        failures_.raise(static_cast<ICoreWebView2*>(this), static_cast<ICoreWebView2ProcessFailedEventArgs*>(args));
        args->Release();
    }

    // From the message loop: the page posted a message. Delivered only while
    // the page has chrome.webview, that is, web messages are enabled.
    void receive(const std::string& id, std::string source, std::string json) {
        if (closed_ || !settings_->web_messages()) return tell("handled", id + " undelivered");
        auto* args = new MessageArgs(std::move(source), std::move(json));
        LARGE_INTEGER start{}, end{}, frequency{};
        QueryPerformanceCounter(&start);
        messages_.raise(static_cast<ICoreWebView2*>(this), static_cast<ICoreWebView2WebMessageReceivedEventArgs*>(args));
        QueryPerformanceCounter(&end);
        QueryPerformanceFrequency(&frequency);
        const long long micros = (end.QuadPart - start.QuadPart) * 1'000'000 / frequency.QuadPart;
        tell("handled", id + (args->read() ? " read " : " unread ") + std::to_string(micros));
        args->Release();
    }
    void request(std::string method, std::string uri) {
        if (closed_) return tell("response", "none");
        auto* request = new Request(std::move(method), std::move(uri));
        auto* args = new RequestArgs(request);
        requests_.raise(static_cast<ICoreWebView2*>(this), static_cast<ICoreWebView2WebResourceRequestedEventArgs*>(args));
        if (!args->deferred()) args->settle();
        args->Release();
    }
    void close() {
        closed_ = true;
        clear_handlers();
    }

private:
    static constexpr HRESULT closed_error = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

    void clear_handlers() {
        messages_.clear();
        requests_.clear();
        permissions_.clear();
        new_windows_.clear();
        loading_.clear();
        failures_.clear();
        navigations_.clear();
    }
    void drop() override {
        clear_handlers();
        settings_->Release();
    }

    Settings* settings_ = new Settings;
    std::string source_;
    bool closed_ = false;
    Handlers<ICoreWebView2WebMessageReceivedEventHandler> messages_;
    Handlers<ICoreWebView2WebResourceRequestedEventHandler> requests_;
    Handlers<ICoreWebView2PermissionRequestedEventHandler> permissions_;
    Handlers<ICoreWebView2NewWindowRequestedEventHandler> new_windows_;
    Handlers<ICoreWebView2ContentLoadingEventHandler> loading_;
    Handlers<ICoreWebView2ProcessFailedEventHandler> failures_;
    Handlers<ICoreWebView2NavigationStartingEventHandler> navigations_;
};

// The one web view of the process, for the control channel; only ever used on
// the UI thread. Not a reference: the view is the app's to release.
WebView* current_view = nullptr;
// One environment, and one more after each browser process that ended.
int environments_allowed = 1;
int environments_made = 0;
HWND parent_window = nullptr;

class Controller final : public ICoreWebView2Controller4Stub, public Counted {
public:
    explicit Controller(HWND parent) : Counted(controller_kind), parent_(parent) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ICoreWebView2Controller) ||
            IsEqualIID(riid, IID_ICoreWebView2Controller2) || IsEqualIID(riid, IID_ICoreWebView2Controller3) ||
            IsEqualIID(riid, IID_ICoreWebView2Controller4)) {
            *object = static_cast<ICoreWebView2Controller4*>(this);
            add_ref();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return add_ref(); }
    ULONG STDMETHODCALLTYPE Release() override { return release(); }

    HRESULT STDMETHODCALLTYPE put_AllowExternalDrop(BOOL allow) override {
        if (!on_ui_thread("put_AllowExternalDrop")) return RPC_E_WRONG_THREAD;
        tell("controller", std::string("AllowExternalDrop ") + (allow ? "1" : "0"));
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) override {
        if (!on_ui_thread("get_CoreWebView2")) return RPC_E_WRONG_THREAD;
        if (closed_) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        return hand_out(view_, view);
    }
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL) override { return on_ui_thread("put_IsVisible") ? S_OK : RPC_E_WRONG_THREAD; }
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT) override { return on_ui_thread("put_Bounds") ? S_OK : RPC_E_WRONG_THREAD; }
    HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
        return on_ui_thread("NotifyParentWindowPositionChanged") ? S_OK : RPC_E_WRONG_THREAD;
    }
    HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override {
        if (!on_ui_thread("MoveFocus")) return RPC_E_WRONG_THREAD;
        if (closed_) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        const char* names[] = {"programmatic", "next", "previous"};
        tell("focus", reason >= 0 && reason <= 2 ? names[reason] : "unknown");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Close() override {
        if (!on_ui_thread("Close")) return RPC_E_WRONG_THREAD;
        if (closed_) return S_OK;
        closed_ = true;
        view_->close();
        if (current_view == view_) current_view = nullptr;
        tell("closed", "");
        return S_OK;
    }

private:
    void drop() override { view_->Release(); }

    HWND parent_;
    WebView* view_ = new WebView;
    bool closed_ = false;
};

class Environment final : public ICoreWebView2EnvironmentStub, public Counted {
public:
    Environment() : Counted(environment_kind) {}
    COUNTED_IUNKNOWN(ICoreWebView2Environment)

    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
        if (!on_ui_thread("CreateCoreWebView2Controller")) return RPC_E_WRONG_THREAD;
        if (!handler) return E_POINTER;
        if (!IsWindow(parent)) return E_INVALIDARG;
        handler->AddRef();
        post([handler, parent] {
            auto* controller = new Controller(parent);
            ICoreWebView2* view = nullptr;
            controller->get_CoreWebView2(&view);
            current_view = static_cast<WebView*>(view);
            view->Release();
            parent_window = parent;
            handler->Invoke(S_OK, controller);
            handler->Release();
            // The handler took its own reference when it kept the controller.
            controller->Release();
        });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                        ICoreWebView2WebResourceResponse** response) override {
        if (!on_ui_thread("CreateWebResourceResponse")) return RPC_E_WRONG_THREAD;
        if (!response) return E_POINTER;
        *response = new Response(content, status, utf8_of(reason), utf8_of(headers));
        return S_OK;
    }
};

// ---------------------------------------------------------------------------
// The control channel's reader

bool read_exactly(HANDLE pipe, char* into, std::size_t size) {
    for (std::size_t at = 0; at < size;) {
        DWORD got = 0;
        if (!ReadFile(pipe, into + at, static_cast<DWORD>(std::min<std::size_t>(size - at, 1 << 20)), &got, nullptr) ||
            got == 0)
            return false;
        at += got;
    }
    return true;
}

void read_commands(HANDLE pipe) {
    while (true) {
        std::string head;
        char c;
        while (read_exactly(pipe, &c, 1) && c != '\n') head += c;
        if (head.empty()) return;
        const std::size_t space = head.find(' ');
        const std::string kind = head.substr(0, space);
        const std::size_t length = space == std::string::npos ? 0 : std::stoull(head.substr(space + 1));
        std::string body(length, '\0');
        if (!read_exactly(pipe, body.data(), length)) return;
        post([kind, body = std::move(body)]() mutable {
            if (kind == "close") {
                if (parent_window) PostMessageW(parent_window, WM_CLOSE, 0, 0);
                return;
            }
            if (!current_view) return tell("handled", "none");
            const bool user = body.starts_with("1 ");
            const std::string uri = body.substr(std::min<std::size_t>(2, body.size()));
            if (kind == "navigate") return current_view->navigate(uri, user);
            if (kind == "new-window") return current_view->new_window(uri, user);
            if (kind == "permission") {
                const std::size_t space = body.find(' ');
                return current_view->permission(static_cast<COREWEBVIEW2_PERMISSION_KIND>(std::stoi(body.substr(0, space))),
                                                body.substr(space + 1));
            }
            if (kind == "fail" && body == "render") return current_view->fail(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
            if (kind == "fail" && body == "browser") {
                // The reference: every web view of the environment is gone with
                // its browser process; the app recovers with a new environment.
                WebView* dead = current_view;
                ++environments_allowed;
                dead->fail(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
                dead->close();
                if (current_view == dead) current_view = nullptr;
                return;
            }
            if (kind == "message") {
                const std::size_t first = body.find('\n');
                const std::size_t second = body.find('\n', first + 1);
                current_view->receive(body.substr(0, first), body.substr(first + 1, second - first - 1),
                                      body.substr(second + 1));
            } else if (kind == "request") {
                const std::size_t space = body.find(' ');
                current_view->request(body.substr(0, space), body.substr(space + 1));
            }
        });
    }
}

std::wstring env_text(const wchar_t* name) {
    wchar_t value[512];
    const DWORD length = GetEnvironmentVariableW(name, value, 512);
    return length > 0 && length < 512 ? std::wstring(value, length) : std::wstring();
}

bool connect_to_test() {
    const std::wstring name = env_text(L"QUENWIX_WEBVIEW2_DOUBLE");
    if (name.empty()) return true;
    const std::wstring base = L"\\\\.\\pipe\\" + name;
    HANDLE from_test = CreateFileW((base + L".to-view").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    to_test = CreateFileW((base + L".from-view").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (from_test == INVALID_HANDLE_VALUE || to_test == INVALID_HANDLE_VALUE) return false;
    std::thread(read_commands, from_test).detach();
    return true;
}

void tell_ledger() {
    std::string text;
    for (int kind = 0; kind < kind_count; ++kind)
        text += std::string("live ") + kind_names[kind] + " " + std::to_string(live[kind].load()) + "\n";
    text += "over-released " + std::to_string(over_released.load()) + "\n";
    text += "violations " + std::to_string(violations.load()) + "\n";
    tell("ledger", text);
}

}  // namespace

HRESULT unexpected_call(const char* method) {
    violation(std::string(method) + " is not implemented by the double (the back end was not expected to call it)");
    return E_NOTIMPL;
}

}  // namespace webview2_double

using namespace webview2_double;

namespace {

HRESULT make_environment(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    ++environments_made;
    handler->AddRef();
    post([handler] {
        auto* environment = new Environment;
        handler->Invoke(S_OK, environment);
        handler->Release();
        environment->Release();
    });
    return S_OK;
}

}  // namespace

extern "C" {

__declspec(dllexport) HRESULT STDAPICALLTYPE GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* version) {
    if (!version) return E_POINTER;
    *version = handed_out("120.0.2210.91 (double)");
    return S_OK;
}

__declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*, ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    if (!handler) return E_POINTER;
    if (environments_made >= environments_allowed)
        return unexpected_call("a second CreateCoreWebView2EnvironmentWithOptions while the browser process runs");
    if (ui_thread != 0) {
        if (!on_ui_thread("CreateCoreWebView2EnvironmentWithOptions")) return RPC_E_WRONG_THREAD;
        return make_environment(handler);
    }
    ui_thread = GetCurrentThreadId();
    WNDCLASSEXW type{};
    type.cbSize = sizeof type;
    type.lpfnWndProc = poster_procedure;
    type.hInstance = GetModuleHandleW(nullptr);
    type.lpszClassName = L"QuenwixWebView2Double";
    RegisterClassExW(&type);
    poster = CreateWindowExW(0, type.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, type.hInstance, nullptr);
    if (!poster) return HRESULT_FROM_WIN32(GetLastError());
    if (!connect_to_test()) return HRESULT_FROM_WIN32(ERROR_PIPE_NOT_CONNECTED);
    return make_environment(handler);
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_DETACH) tell_ledger();
    return TRUE;
}

}  // extern "C"
