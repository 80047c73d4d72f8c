#include "platform/http.h"

#include <windows.h>
#include <shlwapi.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <fstream>
#include <thread>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <iterator>
#include <utility>
#include <vector>

#include "platform/expected.h"
#include "platform/system_library_win32.h"
#include "platform/wide_win32.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// Redirect statuses that carry a Location to follow.
bool is_redirect(DWORD status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// WinHTTP's codes have their texts in winhttp.dll, not in the system's table.
std::string winhttp_error_text(DWORD code) {
    wchar_t* buffer = nullptr;
    DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    HMODULE module = nullptr;
    if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
        module = GetModuleHandleW(L"winhttp.dll");
        if (module) flags |= FORMAT_MESSAGE_FROM_HMODULE;
    }
    DWORD length = FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring message;
    if (length != 0 && buffer) message.assign(buffer, length);
    if (buffer) LocalFree(buffer);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r')) message.pop_back();
    std::string text = win32::from_wide(message);
    if (text.empty()) {
        // Some systems (Wine among them) carry no texts for these codes.
        switch (code) {
        case ERROR_WINHTTP_TIMEOUT: text = "The operation timed out"; break;
        case ERROR_WINHTTP_NAME_NOT_RESOLVED: text = "The server name or address could not be resolved"; break;
        case ERROR_WINHTTP_CANNOT_CONNECT: text = "A connection with the server could not be established"; break;
        case ERROR_WINHTTP_CONNECTION_ERROR:
            text = "The connection with the server was reset or terminated, or an incompatible SSL protocol was "
                   "encountered";
            break;
        case ERROR_WINHTTP_SECURE_FAILURE:
            text = "One or more errors were found in the Secure Sockets Layer (SSL) certificate sent by the server";
            break;
        case ERROR_WINHTTP_SECURE_INVALID_CA: text = "The certificate authority is invalid or incorrect"; break;
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
            text = "The host name in the certificate is invalid or does not match";
            break;
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
            text = "The date in the certificate is invalid or has expired";
            break;
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: text = "An error occurred in the secure channel support"; break;
        case ERROR_WINHTTP_OPERATION_CANCELLED: text = "The operation was canceled"; break;
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: text = "The server response could not be parsed"; break;
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: text = "The URL specified a scheme other than \"http:\" or \"https:\""; break;
        case ERROR_WINHTTP_INVALID_URL: text = "The URL is invalid"; break;
        default: text = "Unknown error"; break;
        }
    }
    return text + " (os error " + std::to_string(code) + ")";
}

std::string last_error_text() {
    DWORD code = GetLastError();
    // Wine lets the socket's own time-out through where WinHTTP reports its own.
    if (code == WSAETIMEDOUT) code = ERROR_WINHTTP_TIMEOUT;
    return winhttp_error_text(code);
}

struct Internet {
    HINTERNET value = nullptr;
    Internet() = default;
    explicit Internet(HINTERNET handle) : value(handle) {}
    Internet(Internet&& other) noexcept : value(std::exchange(other.value, nullptr)) {}
    Internet& operator=(Internet&& other) noexcept {
        if (this != &other) {
            reset();
            value = std::exchange(other.value, nullptr);
        }
        return *this;
    }
    ~Internet() { reset(); }
    void reset() {
        if (value) SYSTEM_CALL(winhttp, WinHttpCloseHandle)(value);
        value = nullptr;
    }
};

// Certificates a test trusts in place of the system's.
struct TrustedCertificates {
    std::vector<PCCERT_CONTEXT> certificates;
    TrustedCertificates() = default;
    TrustedCertificates(const TrustedCertificates&) = delete;
    ~TrustedCertificates() {
        for (auto certificate : certificates) SYSTEM_CALL(crypt32, CertFreeCertificateContext)(certificate);
    }

    std::expected<void, std::string> load(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
        for (std::size_t at = pem.find(begin); at != std::string::npos; at = pem.find(begin, at)) {
            std::size_t stop = pem.find(end, at);
            if (stop == std::string::npos) break;
            std::string block = pem.substr(at, stop + end.size() - at);
            at = stop + end.size();
            DWORD size = 0;
            if (!SYSTEM_CALL(crypt32, CryptStringToBinaryA)(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                                      nullptr, &size, nullptr, nullptr))
                continue;
            std::vector<BYTE> der(size);
            if (!SYSTEM_CALL(crypt32, CryptStringToBinaryA)(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                                      der.data(), &size, nullptr, nullptr))
                continue;
            if (auto certificate = SYSTEM_CALL(crypt32, CertCreateCertificateContext)(X509_ASN_ENCODING, der.data(), size))
                certificates.push_back(certificate);
        }
        if (certificates.empty())
            return fail("no certificate could be read from " + win32::from_wide(file.native()));
        return {};
    }

    // The server's certificate is one of ours or was issued and signed by one
    // of ours. Its name and dates WinHTTP has already checked.
    bool vouch_for(PCCERT_CONTEXT server) const {
        for (auto trusted : certificates) {
            if (SYSTEM_CALL(crypt32, CertCompareCertificate)(X509_ASN_ENCODING, server->pCertInfo, trusted->pCertInfo)) return true;
            if (SYSTEM_CALL(crypt32, CertCompareCertificateName)(X509_ASN_ENCODING, &server->pCertInfo->Issuer,
                                           &trusted->pCertInfo->Subject) &&
                SYSTEM_CALL(crypt32, CryptVerifyCertificateSignatureEx)(0, X509_ASN_ENCODING, CRYPT_VERIFY_CERT_SIGN_SUBJECT_CERT,
                                                  const_cast<CERT_CONTEXT*>(server),
                                                  CRYPT_VERIFY_CERT_SIGN_ISSUER_CERT,
                                                  const_cast<CERT_CONTEXT*>(trusted), 0, nullptr))
                return true;
        }
        return false;
    }
};

struct Address {
    std::wstring host;
    INTERNET_PORT port = 0;
    std::wstring path;  // with the query
    bool https = false;
};

std::optional<Address> crack(const std::wstring& url) {
    URL_COMPONENTS parts = {};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = DWORD(-1);
    if (!SYSTEM_CALL(winhttp, WinHttpCrackUrl)(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) return std::nullopt;
    Address address;
    address.https = parts.nScheme == INTERNET_SCHEME_HTTPS;
    address.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    address.port = parts.nPort;
    address.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    address.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (address.path.empty()) address.path = L"/";
    return address;
}

// The Location of a redirect made absolute against the address it came from.
std::wstring resolve(const std::wstring& base, const std::wstring& location) {
    std::wstring combined(2084, L'\0');
    DWORD size = static_cast<DWORD>(combined.size());
    if (FAILED(UrlCombineW(base.c_str(), location.c_str(), combined.data(), &size, URL_ESCAPE_UNSAFE)))
        return location;
    combined.resize(size);
    return combined;
}

std::optional<std::wstring> header(HINTERNET request, DWORD query) {
    DWORD size = 0;
    SYSTEM_CALL(winhttp, WinHttpQueryHeaders)(request, query, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size, WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    if (!SYSTEM_CALL(winhttp, WinHttpQueryHeaders)(request, query, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                             WINHTTP_NO_HEADER_INDEX))
        return std::nullopt;
    value.resize(size / sizeof(wchar_t));
    return value;
}

}  // namespace

// The handles of one transfer. Shared with a blocking call that a stop
// left behind, which uses them until it ends.
struct Handles {
    Internet session;
    Internet connection;
    Internet request;  // replaced and read under the transfer's `closing`, which a stop takes to close it
};

// How a blocking call ended: its result and the error it left.
struct CallEnd {
    BOOL ok = FALSE;
    DWORD error = 0;
};

// Runs a blocking WinHTTP call on a thread of its own and waits for it, or
// only until `stop`: a stop answers at once, and the call is left to end by
// itself. Closing its handle ends it at once where WinHTTP does as documented;
// Wine's goes on waiting until the call's own time-out. `call` must own all
// it uses.
template <class Call>
std::optional<CallEnd> call_until_stopped(const std::stop_token& stop, Call call) {
    struct Pending {
        std::mutex mutex;
        std::condition_variable ended;
        std::optional<CallEnd> end;
    };
    auto pending = std::make_shared<Pending>();
    std::thread([pending, call = std::move(call)]() mutable {
        CallEnd end;
        end.ok = call();
        end.error = GetLastError();
        std::lock_guard lock(pending->mutex);
        pending->end = end;
        pending->ended.notify_all();
    }).detach();
    std::stop_callback wake(stop, [&] {
        std::lock_guard lock(pending->mutex);
        pending->ended.notify_all();
    });
    std::unique_lock lock(pending->mutex);
    pending->ended.wait(lock, [&] { return pending->end.has_value() || stop.stop_requested(); });
    if (!pending->end) return std::nullopt;
    SetLastError(pending->end->error);
    return pending->end;
}

struct HttpBody::Transfer {
    std::shared_ptr<Handles> handles = std::make_shared<Handles>();
    Internet& session = handles->session;
    Internet& connection = handles->connection;
    Internet& request = handles->request;
    std::optional<Clock::time_point> deadline;
    std::optional<std::uint64_t> length;
    int status = 0;
    std::optional<ContentRange> content_range;
    std::stop_token stop;
    std::uint64_t received = 0;
    bool finished = false;
    std::shared_ptr<std::vector<char>> piece;  // what a read reads into

    // A stop closes the request handle from the stopping thread: WinHTTP then
    // ends the synchronous call under way on it (a send, the wait for the
    // head, a read), where a check between calls would wait for a stalled
    // read's time-out.
    std::mutex closing;
    bool stopped = false;
    // Last, so that it goes first: once it is gone no stop touches the handles.
    std::optional<std::stop_callback<std::function<void()>>> on_stop;

    void watch_stop() {
        on_stop.emplace(stop, [this] {
            std::lock_guard lock(closing);
            stopped = true;
            request.reset();
        });
    }

    // The request handle for the next call, nothing once stopped. A stop
    // during the call closes it and the call fails.
    HINTERNET live_request() {
        std::lock_guard lock(closing);
        return stopped ? nullptr : request.value;
    }

    // Puts a new request in place of the last one; false once stopped.
    bool replace_request(Internet next) {
        std::lock_guard lock(closing);
        if (stopped) return false;
        request = std::move(next);
        return true;
    }

    // Milliseconds left for one blocking call; nothing once the deadline has
    // passed. Never 0, which WinHTTP reads as "no limit".
    std::optional<int> left(std::chrono::milliseconds cap = std::chrono::milliseconds(INT_MAX)) const {
        if (!deadline) return static_cast<int>(cap.count());
        auto remaining = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
        if (remaining.count() <= 0) return std::nullopt;
        return static_cast<int>(std::min(remaining, cap).count());
    }
};

HttpBody::HttpBody(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
HttpBody::HttpBody(HttpBody&&) noexcept = default;
HttpBody& HttpBody::operator=(HttpBody&&) noexcept = default;
HttpBody::~HttpBody() = default;

std::optional<std::uint64_t> HttpBody::announced_length() const { return transfer_->length; }

int HttpBody::status() const { return transfer_->status; }

std::optional<ContentRange> HttpBody::content_range() const { return transfer_->content_range; }

std::expected<std::size_t, std::string> HttpBody::read(std::span<char> buffer) {
    Transfer& t = *transfer_;
    HINTERNET request = t.live_request();
    if (!request) return fail(std::string(http_stopped_text));
    if (t.finished || buffer.empty()) return 0;
    auto left = t.left();
    if (!left) return fail(winhttp_error_text(ERROR_WINHTTP_TIMEOUT));
    // WinHTTP has no overall limit of its own: each read may take only what
    // is left of the deadline.
    DWORD timeout = static_cast<DWORD>(*left);
    SYSTEM_CALL(winhttp, WinHttpSetOption)(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof timeout);
    DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
    // Read into a piece of its own: a call a stop leaves behind must not
    // write into the caller's buffer after the answer.
    // Kept between reads unless a call left behind still holds it.
    if (!t.piece || t.piece.use_count() > 1) t.piece = std::make_shared<std::vector<char>>();
    t.piece->resize(wanted);
    auto piece = t.piece;
    auto got = std::make_shared<DWORD>(0);
    auto end = call_until_stopped(t.stop, [handles = t.handles, request, piece, got] {
        return SYSTEM_CALL(winhttp, WinHttpReadData)(request, piece->data(), static_cast<DWORD>(piece->size()),
                                                     got.get());
    });
    if (!end || t.stop.stop_requested()) return fail(std::string(http_stopped_text));
    if (!end->ok) return fail(last_error_text());
    std::copy_n(piece->data(), *got, buffer.data());
    const DWORD count = *got;
    if (count == 0) {
        if (t.length && t.received < *t.length)
            return fail("the connection closed with " + std::to_string(*t.length - t.received) +
                        " bytes of the body still to come");
        t.finished = true;
        return 0;
    }
    t.received += count;
    return count;
}

std::expected<HttpBody, std::string> http_get(std::string_view url, const HttpOptions& options) {
    auto transfer = std::make_unique<HttpBody::Transfer>();
    HttpBody::Transfer& t = *transfer;
    if (options.deadline.count() > 0) t.deadline = Clock::now() + options.deadline;
    t.stop = options.stop;
    t.watch_stop();
    std::wstring range_header;
    if (options.range_from) range_header = L"Range: bytes=" + std::to_wstring(*options.range_from) + L"-";

    TrustedCertificates trusted;
    if (!options.trusted_certificates.empty()) TRY(trusted.load(options.trusted_certificates));

    t.session = Internet(SYSTEM_CALL(winhttp, WinHttpOpen)(L"Quenwix", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                     WINHTTP_NO_PROXY_BYPASS, 0));
    if (!t.session.value) return fail(last_error_text());

    const std::string first_url(url);
    std::wstring current = win32::to_wide(url);
    int redirects = 0;
    auto redirected_from = [&] { return redirects > 0 ? " (redirected from " + first_url + ")" : std::string(); };
    auto timed_out = [&] { return winhttp_error_text(ERROR_WINHTTP_TIMEOUT); };

    for (;;) {
        if (t.stop.stop_requested()) return fail(std::string(http_stopped_text));
        auto address = crack(current);
        if (!address) return fail(win32::from_wide(current) + ": not a valid address" + redirected_from());
        // Only HTTPS, redirects included: a model fetched over plain HTTP could
        // have been swapped on the way.
        if (!address->https)
            return fail(win32::from_wide(current) + ": refused, only https addresses are fetched" +
                        redirected_from());

        if (!t.replace_request(Internet())) return fail(std::string(http_stopped_text));
        t.connection = Internet(SYSTEM_CALL(winhttp, WinHttpConnect)(t.session.value, address->host.c_str(), address->port, 0));
        if (!t.connection.value) return fail(last_error_text());
        Internet opened(SYSTEM_CALL(winhttp, WinHttpOpenRequest)(t.connection.value, L"GET", address->path.c_str(), nullptr,
                                                                 WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                                 WINHTTP_FLAG_SECURE));
        if (!opened.value) return fail(last_error_text());
        HINTERNET request = opened.value;
        if (!t.replace_request(std::move(opened))) return fail(std::string(http_stopped_text));
        // A call that fails because a stop closed its handle says so.
        auto call_failed = [&] {
            return t.stop.stop_requested() ? std::string(http_stopped_text) : last_error_text();
        };

        // Redirects are followed here, one by one, so that each target is
        // checked and the count and the first address are known.
        DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
        SYSTEM_CALL(winhttp, WinHttpSetOption)(request, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
        if (!trusted.certificates.empty()) {
            // The test's own authority is unknown to the system; the check of
            // the server's certificate against it follows below.
            DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
            SYSTEM_CALL(winhttp, WinHttpSetOption)(request, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
        }
        auto left = t.left();
        if (!left) return fail(timed_out());
        auto connect_left = t.left(options.connect_timeout.count() > 0 ? options.connect_timeout
                                                                      : std::chrono::milliseconds(INT_MAX));
        SYSTEM_CALL(winhttp, WinHttpSetTimeouts)(request, *left, connect_left.value_or(1), *left, *left);
        // The wait for the head has a limit of its own (90 s by default).
        DWORD head_timeout = static_cast<DWORD>(*left);
        SYSTEM_CALL(winhttp, WinHttpSetOption)(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &head_timeout, sizeof head_timeout);

        auto sent = call_until_stopped(t.stop, [handles = t.handles, request, range_header] {
            const wchar_t* headers = range_header.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : range_header.c_str();
            const DWORD headers_length = range_header.empty() ? 0 : static_cast<DWORD>(range_header.size());
            return SYSTEM_CALL(winhttp, WinHttpSendRequest)(request, headers, headers_length, WINHTTP_NO_REQUEST_DATA,
                                                            0, 0, 0);
        });
        if (!sent) return fail(std::string(http_stopped_text));
        if (!sent->ok) return fail(call_failed());
        if (!trusted.certificates.empty()) {
            // The bare GET has gone out by now, which gives nothing away; what
            // must not be believed is the answer of a server we cannot vouch for.
            PCCERT_CONTEXT server = nullptr;
            DWORD size = sizeof server;
            bool vouched = SYSTEM_CALL(winhttp, WinHttpQueryOption)(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &server, &size) &&
                           server && trusted.vouch_for(server);
            if (server) SYSTEM_CALL(crypt32, CertFreeCertificateContext)(server);
            if (!vouched) return fail(winhttp_error_text(ERROR_WINHTTP_SECURE_INVALID_CA));
        }
        auto answered = call_until_stopped(t.stop, [handles = t.handles, request] {
            return SYSTEM_CALL(winhttp, WinHttpReceiveResponse)(request, nullptr);
        });
        if (!answered) return fail(std::string(http_stopped_text));
        if (!answered->ok) return fail(call_failed());

        DWORD status = 0, size = sizeof status;
        if (!SYSTEM_CALL(winhttp, WinHttpQueryHeaders)(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
            return fail(call_failed());

        if (is_redirect(status)) {
            if (auto location = header(request, WINHTTP_QUERY_LOCATION)) {
                if (redirects >= options.max_redirects)
                    return fail("Maximum (" + std::to_string(options.max_redirects) +
                                ") redirects followed");
                current = resolve(current, *location);
                ++redirects;
                continue;
            }
        }
        const bool unsatisfiable_range = options.range_from && status == 416;
        if (status >= 400 && !unsatisfiable_range)
            return fail(win32::from_wide(current) + ": status code " + std::to_string(status) +
                        redirected_from());
        if (auto length = header(request, WINHTTP_QUERY_CONTENT_LENGTH)) {
            try {
                t.length = std::stoull(win32::from_wide(*length));
            } catch (...) {
            }
        }
        t.status = static_cast<int>(status);
        if (auto range = header(request, WINHTTP_QUERY_CONTENT_RANGE))
            t.content_range = parse_content_range(win32::from_wide(*range));
        return HttpBody(std::move(transfer));
    }
}

}  // namespace platform
