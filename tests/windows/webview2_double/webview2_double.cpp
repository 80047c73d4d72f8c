// A test build of WebView2Loader.dll: a web view without a browser, for
// running quenwix.exe's window code under Wine, where the WebView2 runtime
// cannot run. It hands out objects for exactly the interfaces the back end
// uses, read in their strictest sense:
// - every callback (completion handlers, events) runs on the thread that
//   created the environment, from that thread's message loop: work is posted
//   to a hidden window of that thread and runs in its window procedure, never
//   inside the call that asked for it; a callback that would run from a
//   message loop pumped inside another callback is a violation (the
//   reference's threading model does not support re-entrancy there);
// - a navigation raises NavigationStarting and, when it goes on,
//   ContentLoading before the document's scripts run;
// - a message's Source is the URI of the document that sent it, as the test
//   says; there is no Origin header anywhere;
// - a message reaches the handlers as "a JSON string" of what the page posted
//   and nothing more: the double parses it and writes it again as a
//   serializer that keeps numbers as 32-bit integers or doubles does
//   (3123456789 becomes 3123456789.0); PostWebMessageAsJson refuses text that
//   is not JSON, and the test can make the next posts fail;
// - every AddRef and Release of its objects is counted: objects are never
//   freed, so a Release past zero is seen, not a crash; what is still alive
//   when the process ends is reported;
// - a call on another thread, or of a method the double does not implement,
//   is reported as a violation;
// - it is the runtime whose version the test names in
//   QUENWIX_WEBVIEW2_DOUBLE_VERSION (120.0.2210.91 when none): an interface
//   the back end asks for is granted from the runtime build that brought it
//   (the third part of the version, the SDK release it pairs with), and
//   every other extension is refused, as the oldest runtime would;
// - WebResourceRequested is raised only for a request that a filter matches:
//   its address by the filter's wildcards, its resource context, and its
//   source (AddWebResourceRequestedFilter's filters see the top document's
//   requests only). Any other request goes to the network untouched.
//
// The test plays the page through two named pipes whose name it gives in
// QUENWIX_WEBVIEW2_DOUBLE (<name>.to-view, which the double reads, and
// <name>.from-view, which it writes). Both carry frames "<kind> <length>\n"
// followed by <length> bytes. From the test:
//   message   "<id>\n<source URI>\n<JSON text>": a web message from the page
//   request   "<method> <URI> [<context> [<source>]]": a request of the page,
//             context a COREWEBVIEW2_WEB_RESOURCE_CONTEXT number (document
//             when none), source "document" (the default), "frame" (a frame
//             of another origin), "shared-worker" or "service-worker"
//   close     ask the window (the controller's parent) to close
//   navigate  "<0|1> <URI>": the page (0) or the user (1) starts a top-level
//             navigation; NavigationStarting is raised first
//   new-window "<0|1> <URI>": window.open or a target=_blank link
//   permission "<kind> <URI>": the page at URI asks for a permission
//   fail      "render" or "unresponsive": the page's render process ended, or
//             did not respond (the reference's reports come every few
//             seconds while it stays so); "browser [<ms>|unreported]": the
//             browser process ended. Its user data folder stays in use for
//             <ms> (500 when none), and an environment asked for meanwhile
//             fails with 0x8007139F; then BrowserProcessExited is raised, or
//             with "unreported" the folder is free after 1 s and nothing is
//             raised (which the reference does not foresee)
//   refuse-posts "<n>": the next n PostWebMessageAsJson calls fail
// To the test:
//   setting   "<name> <value>" for each put_* of the settings
//   filter    "<URI> <context>" for each resource filter, and " sources
//             <kinds>" after it when it was added with its request sources
//   navigated "<URI>"
//   environment "created", or "refused" while the user data folder is in use
//   browser-exited "" when BrowserProcessExited is raised
//   navigation "<URI> cancelled" when NavigationStarting cancelled it
//   new-window "<URI> handled" or "<URI> opened" (a second window would open)
//   permission "<state> saves-in-profile <0|1|unset>"
//   focus     "<reason>" for each MoveFocus
//   controller "AllowExternalDrop <0|1>"
//   document-script, script   scripts added for every document, or run now
//   posted    "<JSON text>" for each PostWebMessageAsJson
//   refused   "<JSON text>" for each PostWebMessageAsJson that failed
//   handled   "<id> read <µs>" or "<id> unread <µs>": whether the handlers read
//             the message, and how long they took
//   response  "<status> <reason>\n<headers>\n\n<body>" of a request, "none"
//             when the handlers set none, "unfiltered" when no filter matched
//   violation "<what>"
//   ledger    "<name> <count>" lines at the end of the process
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "webview2_stubs.h"

namespace webview2_double {

namespace {

// ---------------------------------------------------------------------------
// The ledger and the control channel

enum Kind { environment_kind, controller_kind, view_kind, settings_kind, message_kind, request_args_kind,
            request_kind, response_kind, deferral_kind, navigation_args_kind, new_window_args_kind,
            permission_args_kind, failure_args_kind, loading_args_kind, exit_args_kind, kind_count };
constexpr const char* kind_names[kind_count] = {"environment", "controller", "web-view", "settings",
                                                "message-args", "request-args", "request", "response", "deferral",
                                                "navigation-args", "new-window-args", "permission-args",
                                                "process-failed-args", "content-loading-args",
                                                "browser-exited-args"};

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

// A web message as the runtime hands it on: the page's value written again.
// Whole numbers outside the 32-bit range come out as doubles do, with ".0".
void write_again(const nlohmann::ordered_json& value, std::string& out) {
    using nlohmann::ordered_json;
    switch (value.type()) {
    case ordered_json::value_t::object: {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first) out += ',';
            first = false;
            out += ordered_json(key).dump();
            out += ':';
            write_again(member, out);
        }
        out += '}';
        return;
    }
    case ordered_json::value_t::array: {
        out += '[';
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i) out += ',';
            write_again(value[i], out);
        }
        out += ']';
        return;
    }
    case ordered_json::value_t::number_unsigned:
    case ordered_json::value_t::number_integer: {
        const auto number = value.get<long long>();
        out += std::to_string(number);
        if (number > INT32_MAX || number < INT32_MIN) out += ".0";
        return;
    }
    default: out += value.dump();
    }
}

// The runtime the double stands for.
std::string runtime_version() {
    wchar_t value[128];
    const DWORD length = GetEnvironmentVariableW(L"QUENWIX_WEBVIEW2_DOUBLE_VERSION", value, 128);
    if (length == 0 || length >= 128) return "120.0.2210.91";
    return utf8(std::wstring(value, length));
}

// Whether the runtime has what SDK release 1.0.<build> brought.
bool runtime_has(int build) {
    static const int own = [] {
        const std::string version = runtime_version();
        const std::size_t first = version.find('.');
        const std::size_t second = first == std::string::npos ? first : version.find('.', first + 1);
        return second == std::string::npos ? 0 : std::atoi(version.c_str() + second + 1);
    }();
    return own >= build;
}

// The builds that brought the extensions the back end asks for (the
// reference's "Applies to ... Introduced").
constexpr int environment5_build = 992;
constexpr int controller4_build = 1185;
constexpr int permission_args3_build = 1661;
constexpr int web_view22_build = 2365;

// A filter's address: "*" stands for any characters, "?" for one.
bool wildcard_match(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// Empty when `text` is not JSON.
std::optional<std::string> as_runtime_writes(const std::string& text) {
    const auto value = nlohmann::ordered_json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    std::string out;
    out.reserve(text.size());
    write_again(value, out);
    return out;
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

// Callbacks running now: more than one means a handler pumped messages.
int callbacks_running = 0;

LRESULT CALLBACK poster_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message != run_posted) return DefWindowProcW(window, message, wparam, lparam);
    if (callbacks_running > 0) {
        // Left queued: the runtime would not run it here either.
        violation("a handler of the runtime's callback pumped messages, and another callback was due inside it");
        return 0;
    }
    std::function<void()> work;
    {
        std::lock_guard lock(*queue_lock);
        if (queue->empty()) return 0;
        work = std::move(queue->front());
        queue->pop_front();
    }
    ++callbacks_running;
    work();
    --callbacks_running;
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
        const bool extended = runtime_has(permission_args3_build);
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ICoreWebView2PermissionRequestedEventArgs) ||
            (extended && IsEqualIID(riid, IID_ICoreWebView2PermissionRequestedEventArgs2)) ||
            (extended && IsEqualIID(riid, IID_ICoreWebView2PermissionRequestedEventArgs3))) {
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

class LoadingArgs final : public ICoreWebView2ContentLoadingEventArgs, public Counted {
public:
    explicit LoadingArgs(UINT64 navigation) : Counted(loading_args_kind), navigation_(navigation) {}
    COUNTED_IUNKNOWN(ICoreWebView2ContentLoadingEventArgs)

    HRESULT STDMETHODCALLTYPE get_IsErrorPage(BOOL* error_page) override {
        if (!on_ui_thread("get_IsErrorPage")) return RPC_E_WRONG_THREAD;
        if (!error_page) return E_POINTER;
        *error_page = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* navigation) override {
        if (!on_ui_thread("ContentLoadingEventArgs::get_NavigationId")) return RPC_E_WRONG_THREAD;
        if (!navigation) return E_POINTER;
        *navigation = navigation_;
        return S_OK;
    }

private:
    UINT64 navigation_;
};

// ---------------------------------------------------------------------------
// The web view, its controller and the environment

class WebView final : public ICoreWebView2_22Stub, public Counted {
public:
    WebView() : Counted(view_kind) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ICoreWebView2) ||
            (IsEqualIID(riid, IID_ICoreWebView2_22) && runtime_has(web_view22_build))) {
            *object = static_cast<ICoreWebView2_22*>(this);
            add_ref();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return add_ref(); }
    ULONG STDMETHODCALLTYPE Release() override { return release(); }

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
    // The reference: the argument must be JSON (E_INVALIDARG otherwise). It
    // promises no delivery, so the test may have posts fail.
    HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
        if (!on_ui_thread("PostWebMessageAsJson")) return RPC_E_WRONG_THREAD;
        if (closed_) return closed_error;
        if (!json) return E_INVALIDARG;
        const std::string text = utf8_of(json);
        if (!as_runtime_writes(text)) {
            tell("refused", text);
            return E_INVALIDARG;
        }
        if (posts_to_refuse_ > 0) {
            --posts_to_refuse_;
            tell("refused", text);
            return E_FAIL;
        }
        tell("posted", text);
        return S_OK;
    }
    void refuse_posts(int count) { posts_to_refuse_ = count; }
    HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri,
                                                             COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
        if (!on_ui_thread("AddWebResourceRequestedFilter")) return RPC_E_WRONG_THREAD;
        if (!uri) return E_INVALIDARG;
        filters_.push_back({utf8_of(uri), context, std::nullopt});
        tell("filter", utf8_of(uri) + " " + std::to_string(static_cast<int>(context)));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilterWithRequestSourceKinds(
        LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context, COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS kinds) override {
        if (!on_ui_thread("AddWebResourceRequestedFilterWithRequestSourceKinds")) return RPC_E_WRONG_THREAD;
        if (!runtime_has(web_view22_build)) return unexpected_call("ICoreWebView2_22 of a runtime without it");
        if (!uri) return E_INVALIDARG;
        filters_.push_back({utf8_of(uri), context, kinds});
        tell("filter", utf8_of(uri) + " " + std::to_string(static_cast<int>(context)) + " sources " +
                           std::to_string(static_cast<unsigned>(kinds)));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() override { return on_ui_thread("OpenDevToolsWindow") ? S_OK : RPC_E_WRONG_THREAD; }
    HRESULT STDMETHODCALLTYPE Reload() override {
        if (!on_ui_thread("Reload")) return RPC_E_WRONG_THREAD;
        if (closed_) return closed_error;
        AddRef();
        post([this] {
            navigate(source_, false);
            Release();
        });
        return S_OK;
    }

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
        auto* loading = new LoadingArgs(++navigations_made_);
        loading_.raise(static_cast<ICoreWebView2*>(this), static_cast<ICoreWebView2ContentLoadingEventArgs*>(loading));
        loading->Release();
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
        // What the page posted is always a value; the test's text is taken
        // as it is when it is not, to see what the back end makes of it.
        if (auto written = as_runtime_writes(json)) json = std::move(*written);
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
    void request(std::string method, std::string uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
                 const std::string& source) {
        if (closed_) return tell("response", "none");
        if (!filtered(uri, context, source)) return tell("response", "unfiltered");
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

    struct Filter {
        std::string uri;
        COREWEBVIEW2_WEB_RESOURCE_CONTEXT context;
        std::optional<COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS> kinds;  // none: the older call's
    };
    bool filtered(const std::string& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context, const std::string& source) const {
        const unsigned kind = source == "shared-worker"    ? COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_SHARED_WORKER
                              : source == "service-worker" ? COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_SERVICE_WORKER
                                                           : COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT;
        for (const auto& filter : filters_) {
            if (filter.context != COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL && filter.context != context) continue;
            if (!wildcard_match(filter.uri, uri)) continue;
            if (!filter.kinds ? source == "document" : (static_cast<unsigned>(*filter.kinds) & kind) != 0) return true;
        }
        return false;
    }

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
    std::vector<Filter> filters_;
    UINT64 navigations_made_ = 0;
    int posts_to_refuse_ = 0;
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
// The user data folder is held by a browser process that has ended.
bool folder_in_use = false;
class Environment;
// The environment of the last web view made; not a reference.
Environment* current_environment = nullptr;
HWND parent_window = nullptr;

class Controller final : public ICoreWebView2Controller4Stub, public Counted {
public:
    explicit Controller(HWND parent) : Counted(controller_kind), parent_(parent) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        const bool extended = runtime_has(controller4_build);
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ICoreWebView2Controller) ||
            (extended && (IsEqualIID(riid, IID_ICoreWebView2Controller2) || IsEqualIID(riid, IID_ICoreWebView2Controller3) ||
                          IsEqualIID(riid, IID_ICoreWebView2Controller4)))) {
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

class ExitArgs final : public ICoreWebView2BrowserProcessExitedEventArgs, public Counted {
public:
    ExitArgs() : Counted(exit_args_kind) {}
    COUNTED_IUNKNOWN(ICoreWebView2BrowserProcessExitedEventArgs)

    HRESULT STDMETHODCALLTYPE get_BrowserProcessExitKind(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND* kind) override {
        if (!on_ui_thread("get_BrowserProcessExitKind")) return RPC_E_WRONG_THREAD;
        if (!kind) return E_POINTER;
        *kind = COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_FAILED;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* id) override {
        if (!on_ui_thread("get_BrowserProcessId")) return RPC_E_WRONG_THREAD;
        if (!id) return E_POINTER;
        *id = 4242;
        return S_OK;
    }
};

class Environment final : public ICoreWebView2Environment5Stub, public Counted {
public:
    Environment() : Counted(environment_kind) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ICoreWebView2Environment) ||
            (IsEqualIID(riid, IID_ICoreWebView2Environment5) && runtime_has(environment5_build))) {
            *object = static_cast<ICoreWebView2Environment5*>(this);
            add_ref();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return add_ref(); }
    ULONG STDMETHODCALLTYPE Release() override { return release(); }

    HRESULT STDMETHODCALLTYPE add_BrowserProcessExited(ICoreWebView2BrowserProcessExitedEventHandler* handler,
                                                       EventRegistrationToken* token) override {
        if (!on_ui_thread("add_BrowserProcessExited")) return RPC_E_WRONG_THREAD;
        if (!runtime_has(environment5_build)) return unexpected_call("ICoreWebView2Environment5 of a runtime without it");
        return exits_.add(handler, token);
    }
    // Only a runtime that has the event raises it.
    void browser_exited() {
        if (!runtime_has(environment5_build)) return;
        auto* args = new ExitArgs;
        tell("browser-exited", "");
        exits_.raise(static_cast<ICoreWebView2Environment*>(this), static_cast<ICoreWebView2BrowserProcessExitedEventArgs*>(args));
        args->Release();
    }

    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
        if (!on_ui_thread("CreateCoreWebView2Controller")) return RPC_E_WRONG_THREAD;
        if (!handler) return E_POINTER;
        if (!IsWindow(parent)) return E_INVALIDARG;
        handler->AddRef();
        current_environment = this;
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

private:
    void drop() override { exits_.clear(); }

    Handlers<ICoreWebView2BrowserProcessExitedEventHandler> exits_;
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
            if (kind == "refuse-posts") return current_view->refuse_posts(std::stoi(body));
            if (kind == "fail" && body == "render") return current_view->fail(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
            if (kind == "fail" && body == "unresponsive")
                return current_view->fail(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE);
            if (kind == "fail" && body.starts_with("browser")) {
                // The reference: every web view of the environment is gone with
                // its browser process; the app recovers with a new environment,
                // on a folder that is released only when the process is gone.
                const std::string after = body.size() > 8 ? body.substr(8) : "500";
                const bool reported = after != "unreported";
                const DWORD delay = reported ? static_cast<DWORD>(std::stoul(after)) : 1000;
                WebView* dead = current_view;
                Environment* environment = current_environment;
                environment->AddRef();
                ++environments_allowed;
                folder_in_use = true;
                dead->fail(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
                dead->close();
                if (current_view == dead) current_view = nullptr;
                std::thread([environment, delay, reported] {
                    Sleep(delay);
                    post([environment, reported] {
                        folder_in_use = false;
                        if (reported) environment->browser_exited();
                        environment->Release();
                    });
                }).detach();
                return;
            }
            if (kind == "message") {
                const std::size_t first = body.find('\n');
                const std::size_t second = body.find('\n', first + 1);
                current_view->receive(body.substr(0, first), body.substr(first + 1, second - first - 1),
                                      body.substr(second + 1));
            } else if (kind == "request") {
                std::istringstream words(body);
                std::string method, uri, source = "document";
                int context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT;
                words >> method >> uri >> context >> source;
                current_view->request(method, uri, static_cast<COREWEBVIEW2_WEB_RESOURCE_CONTEXT>(context), source);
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
    handler->AddRef();
    if (folder_in_use) {
        post([handler] {
            tell("environment", "refused");
            handler->Invoke(HRESULT_FROM_WIN32(ERROR_INVALID_STATE), nullptr);
            handler->Release();
        });
        return S_OK;
    }
    ++environments_made;
    post([handler] {
        tell("environment", "created");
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
    *version = handed_out(runtime_version());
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
