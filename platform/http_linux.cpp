#include "platform/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/expected.h"

namespace platform {

namespace {

// How much curl takes from the connection at a time: the curl tool's own size,
// so the two compare fairly.
constexpr long receive_buffer_size = 100 * 1024;
// Read-ahead above this pauses the transfer until the caller catches up.
constexpr std::size_t read_ahead_limit = 1024 * 1024;
// How long one wait for the connection may last before curl's own timers are
// looked at again; curl shortens it when one of them is due.
constexpr int poll_interval_ms = 1000;

void initialise_curl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

struct HttpBody::Transfer {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    char error[CURL_ERROR_SIZE] = {};
    std::string first_url;

    bool head_done = false;  // the head of the final response has arrived
    bool finished = false;
    std::string failure;     // the client's text once `finished` with an error

    std::string range;                        // the Range asked for, as curl keeps a pointer to it
    std::optional<ContentRange> content_range;  // of the latest response head
    std::stop_token stop;
    // Wakes the wait for the connection when the transfer is stopped.
    std::unique_ptr<std::stop_callback<std::function<void()>>> on_stop;

    std::vector<char> pending;  // body bytes read ahead of the caller
    std::size_t offset = 0;
    bool paused = false;
    // The caller's buffer while it waits with nothing pending: the body goes
    // there first, the rest to `pending`.
    std::span<char> direct;
    std::size_t direct_filled = 0;

    Transfer() : multi(curl_multi_init()), easy(curl_easy_init()) {}
    ~Transfer() {
        on_stop.reset();
        if (multi && easy) curl_multi_remove_handle(multi, easy);
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
    }

    long status() const {
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        return code;
    }

    long redirects() const {
        long count = 0;
        curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &count);
        return count;
    }

    std::string text_for(CURLcode code) const {
        // curl words a refused address as a protocol it lacks; say what happened.
        if (code == CURLE_UNSUPPORTED_PROTOCOL)
            return effective_url() + ": refused, only https addresses are fetched" + redirected_from();
        return error[0] ? std::string(error) : std::string(curl_easy_strerror(code));
    }

    std::string redirected_from() const {
        return redirects() > 0 ? " (redirected from " + first_url + ")" : std::string();
    }

    std::string effective_url() const {
        const char* url = nullptr;
        curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
        return url ? url : first_url;
    }

    std::string status_text() const {
        return effective_url() + ": status code " + std::to_string(status()) + redirected_from();
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<Transfer*>(user);
        std::size_t length = size * count;
        std::string_view line(data, length);
        // Each response of a redirect chain brings its own head.
        if (line.starts_with("HTTP/")) self->content_range.reset();
        constexpr std::string_view range_name = "content-range:";
        if (line.size() > range_name.size() &&
            std::equal(range_name.begin(), range_name.end(), line.begin(),
                       [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); }))
            self->content_range = parse_content_range(line.substr(range_name.size()));
        bool blank = (length == 2 && data[0] == '\r' && data[1] == '\n') || (length == 1 && data[0] == '\n');
        if (blank) {
            long code = self->status();
            // A redirect's head is followed by the next response's; an
            // informational head by the real one.
            if (code >= 200 && !(code >= 300 && code < 400)) self->head_done = true;
        }
        return length;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<Transfer*>(user);
        std::size_t length = size * count;
        if (!self->head_done) return length;  // the body of a redirect
        if (self->pending.size() - self->offset >= read_ahead_limit) {
            self->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        std::size_t to_caller = std::min(length, self->direct.size() - self->direct_filled);
        if (to_caller > 0) {
            std::memcpy(self->direct.data() + self->direct_filled, data, to_caller);
            self->direct_filled += to_caller;
            if (to_caller == length) return length;
        }
        if (self->offset == self->pending.size()) {
            self->pending.clear();
            self->offset = 0;
        }
        self->pending.insert(self->pending.end(), data + to_caller, data + length);
        return length;
    }

    // Moves the transfer on: lets curl work, and waits for the connection when
    // it had nothing to do.
    void step() {
        int running = 0;
        std::size_t had = pending.size() - offset + direct_filled;
        bool head_before = head_done;
        if (CURLMcode code = curl_multi_perform(multi, &running); code != CURLM_OK) {
            finish(std::string(curl_multi_strerror(code)));
            return;
        }
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg != CURLMSG_DONE) continue;
            CURLcode result = message->data.result;
            if (result == CURLE_OK) {
                finish({});
            } else {
                finish(text_for(result));
            }
        }
        if (finished || head_done != head_before || pending.size() - offset + direct_filled != had) return;
        curl_multi_poll(multi, nullptr, 0, poll_interval_ms, nullptr);
    }

    void finish(std::string text) {
        finished = true;
        failure = std::move(text);
        if (failure.empty() && !head_done) head_done = true;  // a last head with nothing to follow
    }
};

HttpBody::HttpBody(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
HttpBody::HttpBody(HttpBody&&) noexcept = default;
HttpBody& HttpBody::operator=(HttpBody&&) noexcept = default;
HttpBody::~HttpBody() = default;

int HttpBody::status() const { return static_cast<int>(transfer_->status()); }

std::optional<ContentRange> HttpBody::content_range() const { return transfer_->content_range; }

std::optional<std::uint64_t> HttpBody::announced_length() const {
    curl_off_t length = -1;
    if (curl_easy_getinfo(transfer_->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(length);
}

std::expected<std::size_t, std::string> HttpBody::read(std::span<char> buffer) {
    Transfer& t = *transfer_;
    for (;;) {
        if (t.stop.stop_requested()) return fail(std::string(http_stopped_text));
        if (std::size_t available = t.pending.size() - t.offset; available > 0) {
            std::size_t taken = std::min(available, buffer.size());
            std::memcpy(buffer.data(), t.pending.data() + t.offset, taken);
            t.offset += taken;
            return taken;
        }
        if (t.paused) {
            // Resuming hands the held-back piece to on_body at once.
            t.paused = false;
            curl_easy_pause(t.easy, CURLPAUSE_CONT);
            continue;
        }
        if (t.finished) {
            if (!t.failure.empty()) return fail(t.failure);
            return 0;
        }
        t.direct = buffer;
        t.direct_filled = 0;
        t.step();
        std::size_t filled = std::exchange(t.direct_filled, 0);
        t.direct = {};
        if (filled > 0) return filled;
    }
}

std::expected<HttpBody, std::string> http_get(std::string_view url, const HttpOptions& options) {
    initialise_curl();
    auto transfer = std::make_unique<HttpBody::Transfer>();
    HttpBody::Transfer& t = *transfer;
    if (!t.multi || !t.easy) return fail("cannot start an HTTP transfer");
    t.first_url = std::string(url);

    CURL* easy = t.easy;
    curl_easy_setopt(easy, CURLOPT_URL, t.first_url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.error);
    // Only HTTPS, redirects included: a model fetched over plain HTTP could
    // have been swapped on the way.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options.deadline.count()));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, receive_buffer_size);
    if (!options.trusted_certificates.empty()) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, options.trusted_certificates.c_str());
        curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }
    if (options.range_from) {
        t.range = std::to_string(*options.range_from) + "-";
        curl_easy_setopt(easy, CURLOPT_RANGE, t.range.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HttpBody::Transfer::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpBody::Transfer::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    if (CURLMcode code = curl_multi_add_handle(t.multi, easy); code != CURLM_OK)
        return fail(std::string(curl_multi_strerror(code)));

    t.stop = options.stop;
    t.on_stop = std::make_unique<std::stop_callback<std::function<void()>>>(
        t.stop, std::function<void()>([multi = t.multi] { curl_multi_wakeup(multi); }));

    while (!t.head_done && !t.finished) {
        if (t.stop.stop_requested()) return fail(std::string(http_stopped_text));
        t.step();
    }
    if (!t.head_done) return fail(t.failure);
    const bool unsatisfiable_range = options.range_from && t.status() == 416;
    if (t.status() >= 400 && !unsatisfiable_range) return fail(t.status_text());
    return HttpBody(std::move(transfer));
}

}  // namespace platform
