// An HTTPS client for one GET at a time whose body is pulled by the caller, so
// the caller decides where each piece goes and when to stop reading.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

namespace platform {

struct HttpOptions {
    // From the start of the request to the last byte of the body: connection,
    // redirects, the response head and the body all count.
    std::chrono::milliseconds deadline{0};
    // For each connection attempt, within the deadline.
    std::chrono::milliseconds connect_timeout{0};
    // Redirects followed, each only to another https: address.
    int max_redirects = 0;
    // Trust only the certificates in this file instead of the system's; empty
    // for the system's. Tests use it for a server of their own.
    std::filesystem::path trusted_certificates;
    // Asks for the body from this byte on ("Range: bytes=N-"). The server may
    // send the whole body instead; status() and content_range() tell which.
    std::optional<std::uint64_t> range_from;
    // Ends the transfer when stopped: the request or the read waiting then
    // fails at once with http_stopped_text.
    std::stop_token stop;
};

inline constexpr std::string_view http_stopped_text = "the transfer was stopped";

// Where a partial body lies in the whole ("Content-Range: bytes 100-199/1000").
struct ContentRange {
    std::uint64_t first = 0;
    std::optional<std::uint64_t> total;  // nothing when the server wrote "*"
};

// The range a Content-Range value describes; nothing for anything else,
// an unsatisfied range ("bytes */1000") included.
inline std::optional<ContentRange> parse_content_range(std::string_view value) {
    auto number = [](std::string_view& text) -> std::optional<std::uint64_t> {
        std::uint64_t result = 0;
        std::size_t digits = 0;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
            if (result > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
            result = result * 10 + static_cast<std::uint64_t>(text[digits++] - '0');
        }
        if (digits == 0) return std::nullopt;
        text.remove_prefix(digits);
        return result;
    };
    auto trim = [](std::string_view text) {
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                                 text.back() == '\n'))
            text.remove_suffix(1);
        return text;
    };
    value = trim(value);
    if (!value.starts_with("bytes ")) return std::nullopt;
    value = trim(value.substr(6));
    auto first = number(value);
    if (!first || !value.starts_with('-')) return std::nullopt;
    value.remove_prefix(1);
    auto last = number(value);
    if (!last || *last < *first || !value.starts_with('/')) return std::nullopt;
    value.remove_prefix(1);
    if (value == "*") return ContentRange{*first, std::nullopt};
    auto total = number(value);
    if (!total || !value.empty() || *last >= *total) return std::nullopt;
    return ContentRange{*first, total};
}

// The body of a response whose head has arrived. Dropping it ends the
// transfer and closes its connection.
class HttpBody {
public:
    HttpBody(HttpBody&&) noexcept;
    HttpBody& operator=(HttpBody&&) noexcept;
    ~HttpBody();

    // The length the server announced, when it did.
    std::optional<std::uint64_t> announced_length() const;
    // The status of the final response: 200, or 206 for a range, or 416 for
    // a range the server cannot give.
    int status() const;
    // The final response's Content-Range, when it had a valid one.
    std::optional<ContentRange> content_range() const;

    // Fills the start of `buffer` with the next bytes of the body and says how
    // many; 0 only at the end of the body. A body that ends before its
    // announced length, a lost connection and the passing of the deadline are
    // errors, with the client's text.
    std::expected<std::size_t, std::string> read(std::span<char> buffer);

    struct Transfer;

private:
    explicit HttpBody(std::unique_ptr<Transfer> transfer);
    friend std::expected<HttpBody, std::string> http_get(std::string_view url, const HttpOptions& options);
    std::unique_ptr<Transfer> transfer_;
};

// Sends a GET for `url` (https: only) and waits for the head of the final
// response. Fails with the client's text when no response comes (name
// resolution, connection, TLS, a refused or one redirect too many, the
// deadline, a stop) or when its status is 400 or above: then the text is the
// final URL, ": status code ", the status and, after redirects,
// " (redirected from <url>)". A 416 answering a range is no failure: the
// caller decides what to ask for instead.
std::expected<HttpBody, std::string> http_get(std::string_view url, const HttpOptions& options);

}  // namespace platform
