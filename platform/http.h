// An HTTPS client for one GET at a time whose body is pulled by the caller, so
// the caller decides where each piece goes and when to stop reading.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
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
};

// The body of a response whose head has arrived. Dropping it ends the
// transfer and closes its connection.
class HttpBody {
public:
    HttpBody(HttpBody&&) noexcept;
    HttpBody& operator=(HttpBody&&) noexcept;
    ~HttpBody();

    // The length the server announced, when it did.
    std::optional<std::uint64_t> announced_length() const;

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
// deadline) or when its status is 400 or above: then the text is the final
// URL, ": status code ", the status and, after redirects,
// " (redirected from <url>)".
std::expected<HttpBody, std::string> http_get(std::string_view url, const HttpOptions& options);

}  // namespace platform
