// The download of the default model from a local HTTPS server: what is left on
// disk after each way a transfer can end, and the texts the page receives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "app/src/lib.h"
#include "app/src/speech.h"
#include "https_server.h"
#include "platform/files.h"
#include "speech_fixture.h"

namespace {

using speech_fixture::Sandbox;
using speech_fixture::WindowlessApp;
using test_support::holds_body;
using testing::HasSubstr;
using testing::StartsWith;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t MiB = 1024 * 1024;
const std::string incomplete = "Downloaded model is incomplete. Please retry.";
const std::string too_large = "Downloaded model is larger than 200 MiB and was discarded.";

class Download : public testing::Test {
protected:
    Download() : server(sandbox.root) {}

    std::expected<std::string, std::string> download(const std::string& path_and_query,
                                                     std::chrono::milliseconds deadline = 600s) {
        quenwix::ModelSource source{.url = server.url(path_and_query),
                                    .deadline = deadline,
                                    .trusted_certificates = server.certificate()};
        return quenwix::download_default_model(sandbox.places(), source);
    }

    fs::path target() const { return sandbox.model_dir() / "ggml-base.bin"; }
    fs::path partial() const { return sandbox.model_dir() / "ggml-base.bin.part"; }

    Sandbox sandbox;
    test::HttpsServer server;
};

TEST_F(Download, request_failures_create_no_temporary_file) {
    struct Case {
        std::string path;
        std::chrono::milliseconds deadline;
        std::string expected;  // a prefix when it ends in "*"
    };
    const std::string redirected = "/redirect?left=4&to=%2Fstatus%2F404";
    const std::vector<Case> cases = {
        {"/status/404", 600s, "Download failed: " + server.url("/status/404") + ": status code 404"},
        // Five redirects are followed; the text names where the chain began.
        {redirected, 600s,
         "Download failed: " + server.url("/status/404") + ": status code 404 (redirected from " +
             server.url(redirected) + ")"},
        {"/redirect?left=5&to=%2Fstatus%2F404", 600s, "Download failed: Maximum (5) redirects followed"},
        {"/silent", 1s, "Download failed: Operation timed out after *"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto result = download(c.path, c.deadline);
        ASSERT_FALSE(result) << *result;
        if (c.expected.ends_with("*"))
            EXPECT_THAT(result.error(), StartsWith(c.expected.substr(0, c.expected.size() - 1)));
        else
            EXPECT_EQ(result.error(), c.expected);
        EXPECT_FALSE(fs::exists(partial()));
        EXPECT_FALSE(fs::exists(target()));
    }
}

TEST_F(Download, refuses_redirects_to_plain_http_and_unverified_servers) {
    auto redirect = download("/to-http");
    ASSERT_FALSE(redirect);
    EXPECT_EQ(redirect.error(), "Download failed: http://127.0.0.1:9/model.bin: refused, only https addresses are "
                                "fetched (redirected from " + server.url("/to-http") + ")");

    int requests_before = server.requests();
    quenwix::ModelSource untrusted{.url = server.url("/body?size=10"), .trusted_certificates = {}};
    auto unverified = quenwix::download_default_model(sandbox.places(), untrusted);
    ASSERT_FALSE(unverified);
    EXPECT_THAT(unverified.error(), StartsWith("Download failed: SSL certificate problem"));
    EXPECT_EQ(server.requests(), requests_before);
}

TEST_F(Download, a_failed_request_leaves_an_earlier_temporary_file_as_it_was) {
    Sandbox::write(partial(), "left from last time");
    ASSERT_FALSE(download("/status/500"));
    EXPECT_EQ(Sandbox::read(partial()), "left from last time");
}

TEST_F(Download, keeps_only_bodies_between_100_and_200_mib) {
    struct Case {
        std::string path;
        std::optional<std::string> error;
        std::uint64_t kept = 0;
    };
    const std::vector<Case> cases = {
        {"/page", incomplete},
        {"/body?size=" + std::to_string(100 * MiB - 1), incomplete},
        {"/body?size=" + std::to_string(100 * MiB), std::nullopt, 100 * MiB},
        {"/body?chunked&size=" + std::to_string(200 * MiB), std::nullopt, 200 * MiB},
        // Past the cap, with and without an announced length: nothing is kept.
        {"/body?chunked&size=" + std::to_string(200 * MiB + 1), too_large},
        {"/body?size=" + std::to_string(200 * MiB + 1), too_large},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        fs::remove(target());
        auto result = download(c.path);
        if (c.error) {
            ASSERT_FALSE(result) << *result;
            EXPECT_EQ(result.error(), *c.error);
            EXPECT_FALSE(fs::exists(target()));
        } else {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(*result, target().string());
            EXPECT_TRUE(holds_body(target(), c.kept));
        }
        EXPECT_FALSE(fs::exists(partial()));
    }
}

TEST_F(Download, a_dropped_connection_keeps_the_partial_file_and_the_next_call_starts_over) {
    auto dropped = download("/body?size=" + std::to_string(100 * MiB) + "&drop_after=" + std::to_string(50 * MiB));
    ASSERT_FALSE(dropped);
    EXPECT_THAT(dropped.error(), StartsWith("Download interrupted: "));
    EXPECT_EQ(fs::file_size(partial()), 50 * MiB);
    EXPECT_FALSE(fs::exists(target()));

    auto whole = download("/body?size=" + std::to_string(100 * MiB + 7));
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_TRUE(holds_body(target(), 100 * MiB + 7));
    EXPECT_FALSE(fs::exists(partial()));

    // The page's next look at the setup finds the model where the download put it.
    auto setup = quenwix::speech_setup(sandbox.places());
    ASSERT_TRUE(setup) << setup.error();
    EXPECT_EQ(setup->model, *whole);
}

TEST_F(Download, a_stalled_body_ends_at_the_deadline) {
    auto stalled = download("/body?size=" + std::to_string(100 * MiB) + "&stall_after=" + std::to_string(MiB), 1500ms);
    ASSERT_FALSE(stalled);
    EXPECT_THAT(stalled.error(), StartsWith("Download interrupted: Operation timed out after 15"));
    EXPECT_EQ(fs::file_size(partial()), MiB);
}

TEST_F(Download, a_model_already_there_is_answered_without_a_request) {
    Sandbox::write(target(), "any content at all");
    auto result = download("/body?size=10");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, target().string());

    // Through the command, as the page calls it.
    WindowlessApp app(sandbox);
    std::promise<shell::Reply> reply;
    shell::Invocation call{.command = "download_speech_model",
                           .payload = {.kind = shell::Payload::Kind::json, .body = "{}"},
                           .window_label = "main",
                           .responder = shell::Responder([&](shell::Reply r) { reply.set_value(std::move(r)); })};
    ASSERT_TRUE(quenwix::dispatch_command(app, call));
    shell::Reply answer = reply.get_future().get();
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.body, shell::json_string(target().string()));

    EXPECT_EQ(server.requests(), 0);
    EXPECT_EQ(Sandbox::read(target()), "any content at all");
}

// Whether a second call waits for the lock on the file at `path`, which a
// first holds: this process has the file open twice.
bool someone_waits_for(const fs::path& path) {
    struct stat wanted;
    if (::stat(path.c_str(), &wanted) != 0) return false;
    int handles = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
        struct stat info;
        if (::stat(entry.path().c_str(), &info) == 0 && info.st_dev == wanted.st_dev && info.st_ino == wanted.st_ino)
            ++handles;
    }
    return handles >= 2;
}

// Waits until `condition` holds; false after 10 s without.
bool wait_until(const std::function<bool()>& condition) {
    auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST_F(Download, a_second_call_waits_for_the_first_and_takes_its_model) {
    const std::string path = "/body?gate&size=" + std::to_string(100 * MiB);
    auto first = std::async(std::launch::async, [&] { return download(path); });
    EXPECT_TRUE(wait_until([&] { return server.requests() == 1; }));
    auto second = std::async(std::launch::async, [&] { return download(path); });
    EXPECT_TRUE(wait_until([&] { return someone_waits_for(partial()); }));
    server.open_gate();

    auto first_result = first.get();
    auto second_result = second.get();
    ASSERT_TRUE(first_result) << first_result.error();
    ASSERT_TRUE(second_result) << second_result.error();
    EXPECT_EQ(*second_result, *first_result);
    EXPECT_EQ(server.requests(), 1);
    EXPECT_TRUE(holds_body(target(), 100 * MiB));
    EXPECT_FALSE(fs::exists(partial()));
}

TEST_F(Download, a_second_call_runs_its_own_transfer_when_the_first_fails) {
    const std::string path = "/fails-first?size=" + std::to_string(100 * MiB);
    auto first = std::async(std::launch::async, [&] { return download(path); });
    EXPECT_TRUE(wait_until([&] { return server.requests() == 1; }));
    auto second = std::async(std::launch::async, [&] { return download(path); });
    EXPECT_TRUE(wait_until([&] { return someone_waits_for(partial()); }));
    server.open_gate();

    auto first_result = first.get();
    auto second_result = second.get();
    ASSERT_FALSE(first_result);
    EXPECT_THAT(first_result.error(), HasSubstr(": status code 503"));
    ASSERT_TRUE(second_result) << second_result.error();
    EXPECT_EQ(server.requests(), 2);
    EXPECT_TRUE(holds_body(target(), 100 * MiB));
    EXPECT_FALSE(fs::exists(partial()));
}

TEST_F(Download, the_wait_for_another_download_counts_against_the_deadline) {
    const std::string still_running =
        "Download failed: another download of the model is still running. Please retry when it has finished.";
    fs::create_directories(sandbox.model_dir());
    Sandbox::write(partial(), "the other download's");

    // Held for longer than the whole deadline: no request at all.
    {
        auto other = platform::LockedFile::open(partial(), std::chrono::steady_clock::now());
        ASSERT_TRUE(other && *other);
        auto result = download("/body?size=10", 1s);
        ASSERT_FALSE(result) << *result;
        EXPECT_EQ(result.error(), still_running);
        EXPECT_EQ(server.requests(), 0);
        EXPECT_EQ(Sandbox::read(partial()), "the other download's");
        EXPECT_FALSE(fs::exists(target()));
    }

    // Held for half of it: the request gets only what is left. A server that
    // never answers shows how long that was.
    auto other = platform::LockedFile::open(partial(), std::chrono::steady_clock::now());
    ASSERT_TRUE(other && *other);
    auto waiting = std::async(std::launch::async, [&] { return download("/silent", 2s); });
    EXPECT_TRUE(wait_until([&] { return someone_waits_for(partial()); }));
    std::this_thread::sleep_for(1s);
    other->reset();
    auto result = waiting.get();
    ASSERT_FALSE(result) << *result;
    EXPECT_THAT(result.error(), StartsWith("Download failed: Operation timed out after "));
    const int waited_for_answer = std::stoi(result.error().substr(result.error().find("after ") + 6));
    EXPECT_LT(waited_for_answer, 1500) << result.error();
}

}  // namespace
