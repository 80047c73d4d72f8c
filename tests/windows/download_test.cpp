// Model downloads over WinHTTP from a local HTTPS server that
// scripts/wine-tests starts on the host (tests/windows/https_server.py): the
// texts the page receives and what each ending leaves on disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <functional>
#include <future>
#include <iostream>

#include "app/src/model_download.h"
#include "platform/files.h"
#include "platform/http.h"
#include "windows_fixture.h"
#include "../common/test_catalogue.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace windows_fixture;

// Runs quenwix::download_model against the local HTTPS server, then compares the returned text and
// the files left under a temporary tree. The fixture finds the server through an environment
// variable and a port file, and its helpers build the URLs, the model source and the two paths
// checked on disk: the finished model and its .part file. Query parameters in a URL make the
// server cut off, stall, slow down or hold back a body, while /ranges and /requests report what
// the client asked for. Tests of waiting keep the .part file locked, through a running download or
// directly through platform::LockedFile.
constexpr std::uint64_t MiB = 1024 * 1024;
// 8 * 1048576 + 7 = 8388615 bytes. The number is odd, so no buffer of an even size divides the
// body without a short last piece.
constexpr std::uint64_t model_size = 8 * MiB + 7;
const std::string mismatch =
    "Download failed: the downloaded file is not the expected model (checksum mismatch). Please retry.";
// 12002 is WinHTTP's timeout code, ERROR_WINHTTP_TIMEOUT.
const std::string timed_out = "The operation timed out (os error 12002)";

// GoogleTest builds a new fixture for each test, so no test sees another's files. The cases looped
// over inside one test do share a tree, which is why some loops depend on their order or remove
// files first.
class WindowsDownload : public testing::Test {
protected:
    void SetUp() override {
        wchar_t folder[MAX_PATH];
        DWORD length = GetEnvironmentVariableW(L"QUENWIX_TEST_HTTPS_DIR", folder, MAX_PATH);
        // The call gives 0 when there is no value, and the size it needs when the buffer is too
        // small. In the second case the buffer holds no usable path, so both count as not set.
        if (length == 0 || length >= MAX_PATH)
            GTEST_SKIP() << "QUENWIX_TEST_HTTPS_DIR is not set; scripts/wine-tests starts the test server and sets it";
        server_dir_ = fs::path(std::wstring(folder, length));
        port_ = read_all(server_dir_ / L"port");
        ASSERT_FALSE(port_.empty()) << "no port in " << utf8(server_dir_);
    }

    // By name: Wine matches a certificate's DNS names only, not its IP
    // addresses (Windows matches both).
    std::string url(const std::string& path_and_query) const {
        // The port goes in exactly as it was read from the file.
        return "https://localhost:" + port_ + path_and_query;
    }
    fs::path certificate() const { return server_dir_ / L"server.pem"; }

    // The functions capture the fixture, so the result must not outlive it. Only the data
    // directory has an answer; the other two places report an error.
    quenwix::SpeechPlaces places() const {
        return {
            .app_data_dir = [this]() -> quenwix::PathOrError { return tree_ / L"data"; },
            .resource_dir = []() -> quenwix::PathOrError { return std::unexpected(std::string("none")); },
            .executable_path = []() -> quenwix::PathOrError { return std::unexpected(std::string("none")); },
        };
    }

    // Downloads the default model, here the server's body of `size` bytes.
    std::expected<std::string, std::string> download(const std::string& path_and_query,
                                                     std::chrono::milliseconds deadline = 600s,
                                                     std::uint64_t size = model_size,
                                                     const quenwix::DownloadControl& control = {}) {
        // The size goes into the catalogue only. What the server sends is set by the query, so a
        // test can make the two disagree.
        quenwix::ModelSource source{.catalogue = test_support::body_catalogue(url(path_and_query), size),
                                    .deadline = deadline,
                                    .trusted_certificates = certificate()};
        return quenwix::download_model(places(), "base", source, control);
    }

    // The Range header of the last request for a body, "-" for none.
    std::string last_range() {
        // Takes the text after the last line break: "-\nbytes=3145728-" gives "bytes=3145728-".
        // Without a line break rfind gives npos, and npos + 1 wraps to 0, so a single entry is
        // returned whole.
        auto ranges = fetch("/ranges");
        return ranges.substr(ranges.rfind('\n') + 1);
    }

    // A plain GET of the server's control routes.
    std::string fetch(const std::string& path) {
        platform::HttpOptions options{.deadline = 10s, .connect_timeout = 5s, .max_redirects = 0,
                                      .trusted_certificates = certificate()};
        auto body = platform::http_get(url(path), options);
        // A failure comes back as text beginning with "error: ". Callers that compare texts then
        // fail with the reason in view, and std::stoi throws on it instead of giving a count.
        if (!body) return "error: " + body.error();
        std::string text;
        char buffer[256];
        for (;;) {
            // A read may fill only part of the buffer, so just the bytes it reports are appended.
            // Zero bytes mark the end of the body.
            auto got = body->read(buffer);
            if (!got) return "error: " + got.error();
            if (*got == 0) return text;
            text.append(buffer, *got);
        }
    }

    fs::path target() const { return tree_ / L"data\\speech\\ggml-base.bin"; }
    // The same name as the finished model plus ".part". A test that creates this file beforehand
    // stands in for an earlier or a parallel download.
    fs::path partial() const { return tree_ / L"data\\speech\\ggml-base.bin.part"; }


    TempTree tree_;
    fs::path server_dir_;
    std::string port_;
};

TEST_F(WindowsDownload, request_failures_create_no_temporary_file) {
    // The target is percent-encoded (%2F is a slash) to stay one query value. With left=4 the
    // chain has five redirects and reaches the 404; left=5 needs a sixth and ends at the limit.
    const std::string redirected = "/redirect?left=4&to=%2Fstatus%2F404";
    struct Case {
        std::string path;
        std::string expected;
    } cases[] = {
        {"/status/404", "Download failed: " + url("/status/404") + ": status code 404"},
        {"/status/503", "Download failed: " + url("/status/503") + ": status code 503"},
        // Five redirects are followed; the text names where the chain began.
        {redirected, "Download failed: " + url("/status/404") + ": status code 404 (redirected from " +
                         url(redirected) + ")"},
        {"/redirect?left=5&to=%2Fstatus%2F404", "Download failed: Maximum (5) redirects followed"},
        {"/to-http", "Download failed: http://127.0.0.1:9/model.bin: refused, only https addresses are fetched "
                     "(redirected from " + url("/to-http") + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto result = download(c.path);
        // Must stop the test here: error() may be read only when there is no value.
        ASSERT_FALSE(result) << *result;
        EXPECT_EQ(result.error(), c.expected);
        EXPECT_FALSE(fs::exists(partial()));
        EXPECT_FALSE(fs::exists(target()));
    }
    // Not even a first request goes out over plain HTTP.
    const std::string plain = "http://localhost:" + port_ + "/body?size=10";
    // Built by hand because download() passes its path through url(), which puts https in front.
    quenwix::ModelSource source{.catalogue = test_support::body_catalogue(plain, 10),
                                .deadline = 600s,
                                .trusted_certificates = certificate()};
    auto refused = quenwix::download_model(places(), "base", source);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Download failed: " + plain + ": refused, only https addresses are fetched");
}

TEST_F(WindowsDownload, refuses_a_server_it_cannot_vouch_for) {
    struct Case {
        const char* name;
        fs::path trusted;  // empty: the system's authorities
    } cases[] = {{"the system's authorities do not know the test's", {}},
                 {"a certificate file that holds another certificate", server_dir_ / L"other.pem"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built by hand because download() trusts server.pem, with which the connection would
        // succeed.
        quenwix::ModelSource source{.catalogue = test_support::body_catalogue(url("/body?size=10"), 10),
                                    .deadline = 600s,
                                    .trusted_certificates = c.trusted};
        auto result = quenwix::download_model(places(), "base", source);
        ASSERT_FALSE(result) << *result;
        // Accepts codes from 12000 to 12999, so the test does not depend on which certificate
        // error WinHTTP reports.
        EXPECT_TRUE(matches(result.error(), R"(Download failed: .+ \(os error 12[0-9]{3}\))")) << result.error();
        // Said in words, also where the system has no text for WinHTTP's codes.
        EXPECT_THAT(result.error(), testing::Not(testing::HasSubstr("Unknown error")));
        EXPECT_FALSE(fs::exists(target()));
    }
}

TEST_F(WindowsDownload, keeps_only_a_file_of_the_catalogue_size_and_hash) {
    struct Case {
        std::string path;
        std::optional<std::string> error;
    } cases[] = {
        {"/body?size=" + std::to_string(model_size - 1), mismatch},
        {"/page", mismatch},
        {"/body?size=" + std::to_string(model_size + 1), mismatch},  // refused on its announced length
        {"/body?size=" + std::to_string(model_size), std::nullopt},
    };
    // The matching body has to come last. Once the model is at its target, a further call is
    // answered from there without a request, and the checks that no target exists would fail.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto result = download(c.path);
        EXPECT_FALSE(fs::exists(partial()));
        if (c.error) {
            ASSERT_FALSE(result) << *result;
            EXPECT_EQ(result.error(), *c.error);
            EXPECT_FALSE(fs::exists(target()));
        } else {
            ASSERT_TRUE(result) << result.error();
            // Success returns the path of the model as UTF-8, not its content.
            EXPECT_EQ(*result, utf8(target()));
            EXPECT_TRUE(holds_body(target(), model_size));
        }
    }
}

TEST_F(WindowsDownload, a_dropped_connection_keeps_its_part_and_the_next_call_asks_for_the_rest) {
    // The server announces 8388615 bytes and closes after 3145728, so the client can tell that the
    // body is incomplete.
    auto dropped = download("/body?size=" + std::to_string(model_size) + "&drop_after=" + std::to_string(3 * MiB));
    ASSERT_FALSE(dropped) << *dropped;
    EXPECT_TRUE(matches(dropped.error(), R"(Download interrupted: .+)")) << dropped.error();
    EXPECT_TRUE(holds_body(partial(), 3 * MiB));
    EXPECT_FALSE(fs::exists(target()));

    auto whole = download("/body?size=" + std::to_string(model_size));
    ASSERT_TRUE(whole) << whole.error();
    // The part holds bytes 0 to 3145727, so the open-ended range starts at 3145728, the first one
    // missing.
    EXPECT_EQ(last_range(), "bytes=" + std::to_string(3 * MiB) + "-");
    // Checks the whole body, so a rest joined on at the wrong offset would show up here.
    EXPECT_TRUE(holds_body(target(), model_size));
    EXPECT_FALSE(fs::exists(partial()));
}

TEST_F(WindowsDownload, a_cancelled_download_keeps_its_part_for_the_next_call_to_go_on_from) {
    std::stop_source stop;
    std::uint64_t reported = 0;
    quenwix::DownloadControl control{.progress =
                                         [&](const quenwix::DownloadProgress& progress) {
                                             reported = progress.received;
                                             // Asks for the stop from within the transfer, at the
                                             // first report of 1 MiB or more. The slowed body
                                             // leaves time for the cancel to take effect before
                                             // the end.
                                             if (progress.received >= MiB) stop.request_stop();
                                         },
                                     .stop = stop.get_token()};
    auto cancelled = download("/body?pace_ms=10&size=" + std::to_string(model_size), 600s, model_size, control);
    ASSERT_FALSE(cancelled) << *cancelled;
    EXPECT_EQ(cancelled.error(), "Download failed: cancelled.");
    ASSERT_TRUE(fs::exists(partial()));
    // Read before the next call, which goes on writing to this file and then moves it to the
    // target.
    const auto kept = fs::file_size(partial());
    // More bytes may be written between the last report and the moment the cancel is noticed, so
    // the part may be longer than reported, but never shorter.
    EXPECT_GE(kept, reported);
    EXPECT_LT(kept, model_size);

    auto whole = download("/body?size=" + std::to_string(model_size));
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(last_range(), "bytes=" + std::to_string(kept) + "-");
    EXPECT_TRUE(holds_body(target(), model_size));
}

TEST_F(WindowsDownload, a_stalled_body_ends_at_the_deadline) {
    // The server goes silent after 1 MiB with the connection open, so nothing but the 3 s deadline
    // ends the read.
    auto result = download("/body?size=" + std::to_string(model_size) + "&stall_after=" + std::to_string(MiB), 3s);
    ASSERT_FALSE(result) << *result;
    EXPECT_EQ(result.error(), "Download interrupted: " + timed_out);
    EXPECT_TRUE(holds_body(partial(), MiB));
}

TEST_F(WindowsDownload, a_second_call_waits_for_the_first_and_takes_its_model) {
    // The server's count covers its whole run, other tests included, so only the difference means
    // anything.
    auto requests_before = std::stoi(fetch("/requests"));
    auto first = std::async(std::launch::async, [&] {
        return download("/body?gate=1&size=" + std::to_string(100 * MiB), 600s, 100 * MiB);
    });
    // The first holds the lock on the temporary file while its request waits.
    for (int i = 0; i < 500 && !fs::exists(partial()); ++i) Sleep(10);
    // The loop above gives up after 500 * 10 ms = 5 s. Without the file the first call might not
    // hold the lock yet, and the second could overtake it.
    ASSERT_TRUE(fs::exists(partial()));
    // Its catalogue expects 10 bytes, not 100 MiB. If it made a download of its own, the request
    // count would show it.
    auto second = std::async(std::launch::async, [&] { return download("/body?size=10", 600s, 10); });
    EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
    // Has to come before first.get(), which would otherwise block on a body that the gate holds
    // back.
    EXPECT_THAT(fetch("/open-gate"), testing::Not(testing::StartsWith("error")));

    auto first_result = first.get(), second_result = second.get();
    ASSERT_TRUE(first_result) << first_result.error();
    ASSERT_TRUE(second_result) << second_result.error();
    EXPECT_EQ(*second_result, *first_result);
    EXPECT_TRUE(holds_body(target(), 100 * MiB));
    // One request for two calls. The control routes fetched in between are not counted.
    EXPECT_EQ(std::stoi(fetch("/requests")), requests_before + 1);
}

TEST_F(WindowsDownload, a_model_already_there_is_answered_without_a_request) {
    // 18 bytes where the catalogue says 10: a file at the target is taken as it is, with neither
    // size nor hash checked.
    tree_.file(L"data\\speech\\ggml-base.bin", "any content at all");
    auto requests_before = fetch("/requests");
    auto result = download("/body?size=10", 600s, 10);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, utf8(target()));
    EXPECT_EQ(read_all(target()), "any content at all");
    EXPECT_EQ(fetch("/requests"), requests_before);
}

TEST_F(WindowsDownload, a_wait_for_another_download_ends_at_the_deadline) {
    tree_.file(L"data\\speech\\ggml-base.bin.part", "the other download's");
    // A time limit of now means one attempt without waiting. The lock also holds against other
    // opens in this same process, so the test can play the other download.
    auto other = platform::LockedFile::open(partial(), std::chrono::steady_clock::now());
    // Two levels: the outer value is missing on an error, the inner one when the time ran out
    // before the lock was free.
    ASSERT_TRUE(other && *other);
    auto requests_before = fetch("/requests");

    auto result = download("/body?size=10", 1s, 10);
    ASSERT_FALSE(result) << *result;
    EXPECT_EQ(result.error(),
              "Download failed: another download of the model is still running. Please retry when it has finished.");
    EXPECT_EQ(fetch("/requests"), requests_before);
    // The waiting call must not empty or extend a part that it does not hold.
    EXPECT_EQ(read_all(partial()), "the other download's");
    EXPECT_FALSE(fs::exists(target()));
}

TEST_F(WindowsDownload, a_cancel_ends_a_stalled_transfer_at_once) {
    struct Case {
        const char* name;
        std::string path;
        std::uint64_t part;  // what the part holds when the transfer stalls
    } cases[] = {
        {"no answer at all", "/silent", 0},
        {"a body that stops coming", "/body?size=" + std::to_string(model_size) + "&stall_after=" + std::to_string(MiB),
         MiB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the second case would find the first one's part instead of starting from
        // nothing.
        fs::remove(partial());
        std::stop_source stop;
        quenwix::DownloadControl control{.progress = {}, .stop = stop.get_token()};
        // A deadline far beyond the wait below: only the cancel can end it in time.
        auto running = std::async(std::launch::async, [&] { return download(c.path, 60s, model_size, control); });
        // Waits up to 1000 * 10 ms = 10 s for the stall point. For a part of 0 bytes it is enough
        // that the file exists.
        for (int i = 0; i < 1000 && !(fs::exists(partial()) && fs::file_size(partial()) >= c.part); ++i) Sleep(10);
        ASSERT_EQ(fs::file_size(partial()), c.part);
        // Time for the request to go out and the client to settle into its
        // wait for the answer or the next bytes.
        Sleep(1000);
        const auto asked = std::chrono::steady_clock::now();
        stop.request_stop();
        // Waits longer than the 5 s allowed below, so an answer that is merely slow is still
        // reported with its time.
        ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
        const auto took = std::chrono::steady_clock::now() - asked;
        auto result = running.get();
        ASSERT_FALSE(result) << *result;
        EXPECT_EQ(result.error(), "Download failed: cancelled.");
        EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        if (c.part > 0) EXPECT_TRUE(holds_body(partial(), c.part));
        std::cout << c.name << ": answered " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                  << " ms after the cancel\n";
    }
}

TEST_F(WindowsDownload, a_cancel_ends_the_wait_for_another_download) {
    tree_.file(L"data\\speech\\ggml-base.bin.part", "the other download's");
    auto other = platform::LockedFile::open(partial(), std::chrono::steady_clock::now());
    ASSERT_TRUE(other && *other);
    std::stop_source stop;
    quenwix::DownloadControl control{.progress = {}, .stop = stop.get_token()};
    auto waiting = std::async(std::launch::async, [&] { return download("/body?size=10", 20s, 10, control); });
    EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
    stop.request_stop();
    // 5 s is well short of the 20 s deadline, so an answer by now comes from the cancel and not
    // from the time limit.
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    auto result = waiting.get();
    ASSERT_FALSE(result) << *result;
    EXPECT_EQ(result.error(), "Download failed: cancelled.");
    EXPECT_EQ(read_all(partial()), "the other download's");
}

TEST_F(WindowsDownload, never_writes_through_a_link_in_place_of_the_part) {
    struct Case {
        const char* name;
        std::function<bool(const fs::path& outside)> make;  // false: the system cannot make it
    } cases[] = {
        {"a hard link", [&](const fs::path& to) { return CreateHardLinkW(partial().c_str(), to.c_str(), nullptr) != 0; }},
        // Needs the right to make links (developer mode); Wine 8 has none.
        {"a symbolic link",
         [&](const fs::path& to) {
             return CreateSymbolicLinkW(partial().c_str(), to.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A model left by the previous case would be returned without a request, and the link
        // would never be put to the test.
        fs::remove(target());
        const fs::path outside = tree_.file(L"outside.bin", "someone else's");
        // The link is made before the download runs, so its folder has to exist already.
        tree_.directory(L"data\\speech");
        if (!c.make(outside)) {
            std::cout << c.name << ": not made here (error " << GetLastError() << ")\n";
            // Goes on to the next case; GTEST_SKIP would leave the whole test.
            continue;
        }
        auto result = download("/body?size=" + std::to_string(model_size));
        ASSERT_TRUE(result) << result.error();
        EXPECT_TRUE(holds_body(target(), model_size));
        // A hard link shares its data with the outside file, so a single write through the part
        // would change this text.
        EXPECT_EQ(read_all(outside), "someone else's");
        EXPECT_FALSE(fs::exists(partial()));
    }
}

}  // namespace
