// The web view's requests that the back end answers itself, through
// WebView2's resource-request interception:
// - the built-in page of a release build, under http://app.localhost/;
// - in a development build, the page's documents from the development
//   server, fetched here so that they carry the content security policy as a
//   response header (WebView2 has no setting that imposes one).
// The page's calls do not come this way but as web messages
// (window_web_view_win32.cpp): whether an intercepted request carries its body or an
// Origin header is not documented. Every request the filters let in gets a
// response here: one left unanswered would go on to the network, where
// *.localhost is this machine and anything may listen.
#include <shlwapi.h>
#include <winhttp.h>

#include <memory>
#include <thread>

#include "com_win32.h"
#include "platform/expected.h"
#include "platform/system_library_win32.h"
#include "platform/wide_win32.h"
#include "shell/config.h"
#include "webview_app.h"

namespace shell::win32 {

namespace {

using platform::win32::from_wide;
using platform::win32::to_wide;
using Args = ICoreWebView2WebResourceRequestedEventArgs;

// Waits for the development server, each: name lookup, connection, sending,
// and the response.
constexpr int dev_server_timeout_ms = 30000;

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(text[i]) != lower(prefix[i])) return false;
    }
    return true;
}

std::string taken_string(LPWSTR text) {
    if (!text) return {};
    std::string out = from_wide(text);
    CoTaskMemFree(text);
    return out;
}

// Sets the response of a request that is being handled right now or whose
// deferral is still open. On the loop's thread.
void respond(App& app, Args* args, int status, const char* reason, std::string_view body, const std::string& headers) {
    if (!app.environment()) return;  // the last window has closed
    ComPtr<IStream> stream;
    stream.Attach(SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()), static_cast<UINT>(body.size())));
    ComPtr<ICoreWebView2WebResourceResponse> response;
    const HRESULT made = app.environment()->CreateWebResourceResponse(
        stream.Get(), status, to_wide(reason).c_str(), to_wide(headers).c_str(), &response);
    if (SUCCEEDED(made)) args->put_Response(response.Get());
}

// A request answered later, from any thread: the web view's objects are the
// loop thread's, so they are used and released there only.
class Pending {
public:
    Pending(App& app, Args* args) : app_(app), args_(args) {
        args_->AddRef();
        if (FAILED(args_->GetDeferral(&deferral_))) deferral_ = nullptr;
    }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

    ~Pending() {
        auto drop = [&app = app_, args = args_, deferral = deferral_, done = done_] {
            // Never left to go on to the network.
            if (!done) respond(app, args, 503, "Service Unavailable", "", "Content-Type: text/plain");
            if (deferral && !done) deferral->Complete();
            if (deferral) deferral->Release();
            args->Release();
        };
        if (app_.loop().on_loop_thread()) {
            drop();
        } else {
            app_.loop().post(drop);
        }
    }

    // From any thread; the first answer counts.
    static void answer(const std::shared_ptr<Pending>& pending, int status, std::string reason, std::string body,
                       std::string headers) {
        auto finish = [pending, status, reason = std::move(reason), body = std::move(body),
                       headers = std::move(headers)] {
            if (pending->done_) return;
            pending->done_ = true;
            respond(pending->app_, pending->args_, status, reason.c_str(), body, headers);
            if (pending->deferral_) pending->deferral_->Complete();
        };
        if (pending->app_.loop().on_loop_thread()) return finish();
        pending->app_.loop().post(std::move(finish));
    }

private:
    App& app_;
    Args* args_;
    ICoreWebView2Deferral* deferral_ = nullptr;
    bool done_ = false;  // on the loop's thread only
};

// The page's calls travel as web messages, which no policy governs; nothing
// answers the IPC's HTTP origin here, and a fetch to it would go out to
// whatever listens on this machine, so the policy does not let the page try.
std::string page_headers(const App& app, std::string_view content_type) {
    return "Content-Type: " + std::string(content_type) +
           "\r\nContent-Security-Policy: " + content_security_policy(app.config(), {}) +
           "\r\nX-Content-Type-Options: nosniff";
}

void serve_page_file(App& app, Args* args, const std::string& uri, const std::string& method) {
    if (method != "GET" && method != "HEAD")
        return respond(app, args, 405, "Method Not Allowed", "", page_headers(app, "text/plain"));
    const Asset* asset = find_asset(app.context(), std::string_view(uri).substr(std::string_view(page_http_origin).size()));
    if (!asset) return respond(app, args, 404, "Not Found", "", page_headers(app, "text/plain"));
    respond(app, args, 200, "OK", method == "HEAD" ? std::string_view() : asset->data,
            page_headers(app, asset->mime_type));
}

// ---------------------------------------------------------------------------
// The development server's documents

struct InternetClose {
    void operator()(HINTERNET handle) const { SYSTEM_CALL(winhttp, WinHttpCloseHandle)(handle); }
};
using Internet = std::unique_ptr<void, InternetClose>;

struct Document {
    int status = 0;
    std::string reason;
    std::string content_type;
    std::string body;
};

// WinHTTP's own codes (12001-12186) have their texts in winhttp.dll, not in
// the system's table.
std::string last_winhttp_error(const char* step) {
    const DWORD code = GetLastError();
    if (code < 12000 || code >= 13000) return std::string(step) + ": " + hresult_text(HRESULT_FROM_WIN32(code));
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
            FORMAT_MESSAGE_IGNORE_INSERTS,
        GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring message = length && buffer ? std::wstring(buffer, length) : L"Unknown error";
    if (buffer) LocalFree(buffer);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r')) message.pop_back();
    return std::string(step) + ": " + from_wide(message) + " (os error " + std::to_string(code) + ")";
}

std::wstring query_text(HINTERNET request, DWORD what) {
    DWORD size = 0;
    SYSTEM_CALL(winhttp, WinHttpQueryHeaders)(request, what, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size, WINHTTP_NO_HEADER_INDEX);
    if (size == 0) return {};
    std::wstring text(size / sizeof(wchar_t), L'\0');
    if (!SYSTEM_CALL(winhttp, WinHttpQueryHeaders)(request, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size, WINHTTP_NO_HEADER_INDEX))
        return {};
    text.resize(size / sizeof(wchar_t));
    return text;
}

// A plain GET of a page from the development server, on a worker thread.
std::expected<Document, std::string> fetch_document(const std::wstring& url) {
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!SYSTEM_CALL(winhttp, WinHttpCrackUrl)(url.c_str(), 0, 0, &parts)) return fail(last_winhttp_error("Bad address"));
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) path = L"/";

    Internet session(SYSTEM_CALL(winhttp, WinHttpOpen)(L"Quenwix", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return fail(last_winhttp_error("Cannot open an HTTP session"));
    SYSTEM_CALL(winhttp, WinHttpSetTimeouts)(session.get(), dev_server_timeout_ms, dev_server_timeout_ms, dev_server_timeout_ms,
                       dev_server_timeout_ms);
    Internet connection(SYSTEM_CALL(winhttp, WinHttpConnect)(session.get(), host.c_str(), parts.nPort, 0));
    if (!connection) return fail(last_winhttp_error("Cannot connect"));
    const DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
    Internet request(SYSTEM_CALL(winhttp, WinHttpOpenRequest)(connection.get(), L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                        WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
    if (!request) return fail(last_winhttp_error("Cannot make the request"));
    if (!SYSTEM_CALL(winhttp, WinHttpSendRequest)(request.get(), L"Accept: text/html,*/*;q=0.8\r\n", static_cast<DWORD>(-1),
                            WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !SYSTEM_CALL(winhttp, WinHttpReceiveResponse)(request.get(), nullptr))
        return fail(last_winhttp_error("No answer"));

    Document document;
    DWORD status = 0;
    DWORD size = sizeof status;
    SYSTEM_CALL(winhttp, WinHttpQueryHeaders)(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    document.status = static_cast<int>(status);
    document.reason = from_wide(query_text(request.get(), WINHTTP_QUERY_STATUS_TEXT));
    document.content_type = from_wide(query_text(request.get(), WINHTTP_QUERY_CONTENT_TYPE));
    while (true) {
        DWORD available = 0;
        if (!SYSTEM_CALL(winhttp, WinHttpQueryDataAvailable)(request.get(), &available))
            return fail(last_winhttp_error("The answer broke off"));
        if (available == 0) break;
        const std::size_t start = document.body.size();
        document.body.resize(start + available);
        DWORD read = 0;
        if (!SYSTEM_CALL(winhttp, WinHttpReadData)(request.get(), document.body.data() + start, available, &read))
            return fail(last_winhttp_error("The answer broke off"));
        document.body.resize(start + read);
    }
    return document;
}

std::string escape_html(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

void serve_dev_document(App& app, Args* args, const std::string& uri, const std::string& method) {
    if (method != "GET")
        return respond(app, args, 405, "Method Not Allowed", "", page_headers(app, "text/plain"));
    auto pending = std::make_shared<Pending>(app, args);
    std::thread([pending, uri, &app] {
        auto document = fetch_document(to_wide(uri));
        if (!document) {
            // The window stays usable and says what is missing.
            std::string body = "<!doctype html><meta charset=\"utf-8\"><title>Quenwix</title>"
                               "<p>The page could not be loaded from " + escape_html(uri) + ": " +
                               escape_html(document.error()) + "</p><p>Start the development server and reload.</p>";
            return Pending::answer(pending, 502, "Bad Gateway", std::move(body),
                                   page_headers(app, "text/html; charset=utf-8"));
        }
        const std::string type = document->content_type.empty() ? "text/html" : document->content_type;
        std::string reason = document->reason.empty() ? "OK" : document->reason;
        Pending::answer(pending, document->status, std::move(reason), std::move(document->body),
                        page_headers(app, type) + "\r\nCache-Control: no-store");
    }).detach();
}

// Requests of every source: the older call "does not behave as expected for
// iframes", and a frame's or a worker's request to the page's origin left to
// the network would reach whatever listens on this machine. Runtimes before
// 1.0.2365 have only the older call.
void add_filter(ICoreWebView2* view, const std::wstring& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
    ComPtr<ICoreWebView2_22> all_sources;
    if (SUCCEEDED(view->QueryInterface(IID_ICoreWebView2_22, reinterpret_cast<void**>(all_sources.GetAddressOf()))) &&
        all_sources &&
        SUCCEEDED(all_sources->AddWebResourceRequestedFilterWithRequestSourceKinds(
            uri.c_str(), context, COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_ALL)))
        return;
    view->AddWebResourceRequestedFilter(uri.c_str(), context);
}

}  // namespace

std::string win32_page_base_url(const Context& context) {
    if (context.assets.empty()) return context.config.dev_url;
    return std::string(page_http_origin) + "/";
}

void serve_requests(App& app, ICoreWebView2* view) {
    const bool built_in = !app.context().assets.empty();
    // Only documents carry the policy; the rest of the dev server's files load
    // as they are.
    const std::wstring page_filter = to_wide(app.app_origin() + "/*");
    add_filter(view, page_filter, built_in ? COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL : COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT);

    auto* handler = make_handler<ICoreWebView2WebResourceRequestedEventHandler>(
        IID_ICoreWebView2WebResourceRequestedEventHandler,
        [&app, built_in](ICoreWebView2*, Args* args) -> HRESULT {
            ComPtr<ICoreWebView2WebResourceRequest> request;
            if (FAILED(args->get_Request(&request)) || !request) {
                respond(app, args, 400, "Bad Request", "", page_headers(app, "text/plain"));
                return S_OK;
            }
            LPWSTR uri_text = nullptr;
            LPWSTR method_text = nullptr;
            request->get_Uri(&uri_text);
            request->get_Method(&method_text);
            const std::string uri = taken_string(uri_text);
            std::string method = taken_string(method_text);
            if (method.empty()) method = "GET";

            if (built_in && starts_with_ignoring_case(uri, std::string(page_http_origin) + "/"))
                serve_page_file(app, args, uri, method);
            else if (!built_in && starts_with_ignoring_case(uri, app.app_origin() + "/"))
                serve_dev_document(app, args, uri, method);
            else
                respond(app, args, 404, "Not Found", "", page_headers(app, "text/plain"));
            return S_OK;
        });
    EventRegistrationToken token{};
    view->add_WebResourceRequested(handler, &token);
    handler->Release();
}

}  // namespace shell::win32
