// A local HTTPS server for download tests and benchmarks: a certificate made
// on the spot, bodies generated as they are sent, and the ways a server can
// misbehave (redirect chains, dropped connections, stalls).
//
// Routes (query parameters in brackets):
//   /body[size, chunked, drop_after, stall_after, gate, flip_at, pace_ms, ranges]
//       `size` bytes of body_byte(offset); with `chunked` no length is
//       announced; `drop_after` closes the connection after that many bytes of
//       an announced length; `stall_after` sends that many and then nothing;
//       with `gate` the head waits for open_gate(); `flip_at` changes the byte
//       there; `pace_ms` waits that long before each block of 64 KiB. A Range
//       "bytes=N-" gets 206 with the rest from N, unless `ranges` is "ignore"
//       (200 and the whole body), "refuse" (416), "cut" (206 without a
//       length, ending 5 bytes short of the whole) or a number (206 claiming
//       a whole of that many bytes).
//   /redirect[left, to]     redirects `left` more times, then to path `to`
//   /to-http                redirects to a plain http: address
//   /status/<code>          answers with that status
//   /page                   a small HTML page
//   /silent                 accepts the request and never answers
//   /fails-first[size]      the first request waits for open_gate() and gets
//                           503; later ones get a body of `size` bytes
#pragma once

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <optional>
#include <vector>

#include "../common/test_support.h"

namespace test {

using test_support::body_byte;

class HttpsServer {
public:
    explicit HttpsServer(const std::filesystem::path& directory) : certificate_(directory / "server.pem") {
        // A peer that hangs up mid-body must end the write, not the process.
        ::signal(SIGPIPE, SIG_IGN);
        make_certificate();
        server_ = std::make_unique<httplib::SSLServer>(cert_, key_);
        if (!server_->is_valid()) throw std::runtime_error("the test HTTPS server cannot start");
        for (std::size_t i = 0; i < pattern_.size(); ++i) pattern_[i] = body_byte(i);
        add_routes();
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("the test HTTPS server cannot bind");
        // Bound means listening: connections queue until the loop accepts them.
        thread_ = std::thread([this] {
            server_->listen_after_bind();
            loop_ended_ = true;
        });
        // A stop before the loop runs would be lost, and the loop would then
        // wait for a connection forever: a test that sends no request ends
        // that quickly.
        while (!server_->is_running() && !loop_ended_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    ~HttpsServer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            gate_open_ = true;
        }
        changed_.notify_all();
        server_->stop();
        thread_.join();
        X509_free(cert_);
        EVP_PKEY_free(key_);
    }

    std::string url(const std::string& path_and_query) const {
        return "https://127.0.0.1:" + std::to_string(port_) + path_and_query;
    }
    const std::filesystem::path& certificate() const { return certificate_; }
    int port() const { return port_; }
    int requests() const { return requests_; }
    // The Range header of each request, in order; empty for none.
    std::vector<std::string> ranges() const {
        std::lock_guard lock(mutex_);
        return ranges_;
    }

    void open_gate() {
        {
            std::lock_guard lock(mutex_);
            gate_open_ = true;
        }
        changed_.notify_all();
    }

private:
    void make_certificate() {
        key_ = EVP_EC_gen("P-256");
        cert_ = X509_new();
        X509_set_version(cert_, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert_), 86400);
        X509_set_pubkey(cert_, key_);
        X509_NAME* name = X509_get_subject_name(cert_);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                                   -1, -1, 0);
        X509_set_issuer_name(cert_, name);
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, cert_, cert_, nullptr, nullptr, 0);
        for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                  std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
            X509_add_ext(cert_, extension, -1);
            X509_EXTENSION_free(extension);
        }
        X509_sign(cert_, key_, EVP_sha256());
        FILE* file = std::fopen(certificate_.c_str(), "w");
        if (!file) throw std::runtime_error("cannot write the test certificate");
        PEM_write_X509(file, cert_);
        std::fclose(file);
    }

    static std::uint64_t number(const httplib::Request& request, const char* key, std::uint64_t fallback) {
        if (!request.has_param(key)) return fallback;
        return std::stoull(request.get_param_value(key));
    }

    // Waits until the gate opens or the server stops; false when stopping.
    bool wait_for_gate() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return gate_open_ || stopping_; });
        return !stopping_;
    }

    void wait_until_stopping() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_; });
    }

    struct BodyShape {
        std::optional<std::uint64_t> flip_at;
        std::chrono::milliseconds pace{0};
    };

    // Copies body bytes [offset, end) into the sink, at most one pattern block.
    bool send(httplib::DataSink& sink, std::uint64_t offset, std::uint64_t end, const BodyShape& shape) {
        std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(end - offset, block_size));
        if (shape.pace.count() > 0) std::this_thread::sleep_for(shape.pace);
        const char* block = pattern_.data() + offset % 251;
        if (!shape.flip_at || *shape.flip_at < offset || *shape.flip_at >= offset + count)
            return sink.write(block, count);
        std::string changed(block, count);
        changed[*shape.flip_at - offset] ^= 0x5A;
        return sink.write(changed.data(), changed.size());
    }

    void serve_body(const httplib::Request& request, httplib::Response& response) {
        const std::uint64_t size = number(request, "size", 0);
        const std::uint64_t drop_after = number(request, "drop_after", size);
        const std::uint64_t stall_after = number(request, "stall_after", size);
        BodyShape shape;
        if (request.has_param("flip_at")) shape.flip_at = number(request, "flip_at", 0);
        shape.pace = std::chrono::milliseconds(number(request, "pace_ms", 0));
        if (request.has_param("gate") && !wait_for_gate()) return;
        if (request.has_param("chunked")) {
            response.set_chunked_content_provider(
                "application/octet-stream", [this, size, shape](std::size_t offset, httplib::DataSink& sink) {
                    if (offset >= size) {
                        sink.done();
                        return true;
                    }
                    return send(sink, offset, size, shape);
                });
            return;
        }
        // httplib serves a Range of a provided body by itself; the other
        // answers take the request's ranges away from it.
        const std::string ranges = request.get_param_value("ranges");
        if (request.has_header("Range") && !ranges.empty()) {
            auto& own = const_cast<httplib::Request&>(request).ranges;
            own.clear();
            if (ranges == "refuse") {
                response.status = 416;
                response.set_header("Content-Range", "bytes */" + std::to_string(size));
                return;
            }
            const std::uint64_t from = std::stoull(request.get_header_value("Range").substr(6));
            if (ranges == "cut") {
                response.status = 206;
                response.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                         std::to_string(size - 1) + "/" + std::to_string(size));
                response.set_chunked_content_provider(
                    "application/octet-stream", [this, from, size, shape](std::size_t offset, httplib::DataSink& sink) {
                        if (from + offset >= size - 5) {
                            sink.done();
                            return true;
                        }
                        return send(sink, from + offset, size - 5, shape);
                    });
                return;
            }
            if (ranges != "ignore") {
                response.status = 206;
                response.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                         std::to_string(size - 1) + "/" + ranges);
                response.set_content_provider(
                    size - from, "application/octet-stream",
                    [this, from, size, shape](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                        return send(sink, from + offset, size, shape);
                    });
                return;
            }
        }
        response.set_content_provider(
            size, "application/octet-stream",
            [this, drop_after, stall_after, shape](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                if (offset >= drop_after) return false;
                if (offset >= stall_after) {
                    wait_until_stopping();
                    return false;
                }
                return send(sink, offset,
                            offset + std::min<std::uint64_t>({length, drop_after - offset, stall_after - offset}),
                            shape);
            });
    }

    void add_routes() {
        server_->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
            {
                std::lock_guard lock(mutex_);
                ranges_.push_back(request.get_header_value("Range"));
            }
            ++requests_;
            return httplib::Server::HandlerResponse::Unhandled;
        });
        server_->Get("/body", [this](const auto& request, auto& response) { serve_body(request, response); });
        server_->Get("/redirect", [this](const httplib::Request& request, httplib::Response& response) {
            std::uint64_t left = number(request, "left", 0);
            std::string to = request.get_param_value("to");
            if (left == 0) return response.set_redirect(url(to), 302);
            std::string encoded;
            for (char c : to) encoded += c == '/' ? std::string("%2F") : std::string(1, c);
            response.set_redirect(url("/redirect?left=" + std::to_string(left - 1) + "&to=" + encoded), 302);
        });
        server_->Get("/to-http", [](const httplib::Request&, httplib::Response& response) {
            response.set_redirect("http://127.0.0.1:9/model.bin", 302);
        });
        server_->Get(R"(/status/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
            response.status = std::stoi(request.matches[1]);
            response.set_content("not here", "text/plain");
        });
        server_->Get("/page", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("<!doctype html><title>Model</title><p>Sign in to download.</p>", "text/html");
        });
        server_->Get("/silent", [this](const httplib::Request&, httplib::Response&) { wait_until_stopping(); });
        server_->Get("/fails-first", [this](const httplib::Request& request, httplib::Response& response) {
            if (failed_once_.exchange(true)) return serve_body(request, response);
            wait_for_gate();
            response.status = 503;
        });
    }

    static constexpr std::size_t block_size = 64 * 1024;

    std::filesystem::path certificate_;
    EVP_PKEY* key_ = nullptr;
    X509* cert_ = nullptr;
    std::unique_ptr<httplib::SSLServer> server_;
    std::array<char, block_size + 251> pattern_{};
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> loop_ended_{false};
    std::atomic<int> requests_{0};
    std::atomic<bool> failed_once_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> ranges_;
    std::condition_variable changed_;
    bool gate_open_ = false;
    bool stopping_ = false;
};

}  // namespace test
