// Model downloads from a local HTTPS server: what is left on disk after each
// way a transfer can end, resumed transfers, progress and cancelling, and the
// texts the page receives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <stop_token>
#include <thread>

#include "app/src/lib.h"
#include "app/src/model_download.h"
#include "https_server.h"
#include "platform/files.h"
#include "speech_fixture.h"
#include "../common/test_catalogue.h"

namespace {

using speech_fixture::Sandbox;
using speech_fixture::WindowlessApp;
using test_support::body_catalogue;
using test_support::holds_body;
using testing::HasSubstr;
using testing::StartsWith;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t MiB = 1024 * 1024;
// Odd, so that no transfer breaks at a block boundary by chance.
constexpr std::uint64_t model_size = 8 * MiB + 7;
// One text serves both a wrong length and a wrong hash, so tests that compare with it cannot tell
// which of the two checks refused the file.
const std::string mismatch =
    "Download failed: the downloaded file is not the expected model (checksum mismatch). Please retry.";
const std::string cancelled = "Download failed: cancelled.";

// Whether a second call waits for the lock on the file at `path`, which a
// first holds: this process has the file open twice.
bool someone_waits_for(const fs::path& path) {
    // Compares device and inode rather than names, since the same file may be open under another
    // path. A file that does not exist has nobody waiting for it.
    struct stat wanted;
    if (::stat(path.c_str(), &wanted) != 0) return false;
    int handles = 0;
    std::error_code error;
    // Given an error code, the iterator is empty when the directory cannot be opened. The count
    // then stays 0 and the answer is false.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
        struct stat info;
        // stat() follows each entry to the file it stands for. A descriptor closed since it was
        // listed fails here and is passed over.
        if (::stat(entry.path().c_str(), &info) == 0 && info.st_dev == wanted.st_dev && info.st_ino == wanted.st_ino)
            ++handles;
    }
    return handles >= 2;
}

// Waits until `condition` holds; false after 10 s without.
bool wait_until(const std::function<bool()>& condition) {
    // The steady clock keeps the limit right when the system time is changed. The condition is
    // tried before the clock is read, so one that already holds returns without sleeping.
    auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Already contains a "?", so callers add further options with "&".
std::string sized(std::uint64_t size) { return "/body?size=" + std::to_string(size); }

// The answer of `call` run on a thread of its own, when it comes within
// `limit`. A call that never answers cannot be joined: the test process ends
// with the failure rather than hang, or leave the call running into the
// fixtures the next test makes.
template <class Call>
auto answer_within(std::chrono::seconds limit, Call call) {
    using Answer = decltype(call());
    // Shared with the thread, which may still need the promise after this function has left its
    // frame. `call` is copied too, but what it captured by reference still belongs to the caller.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answer = promise->get_future();
    // A detached thread rather than std::async, whose future would wait in its destructor for the
    // very call that does not answer.
    std::thread([promise, call] { promise->set_value(call()); }).detach();
    if (answer.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "no answer within " << limit.count() << " s";
        // std::_Exit() does not flush the standard streams, so the failure just reported could be
        // lost without this.
        std::fflush(nullptr);
        std::_Exit(1);
    }
    return answer.get();
}

// Gives each test its own directories and its own server, so files, request counts and recorded
// ranges start empty. Tests call download() with a path that tells the server how to behave, then
// look at the answer, at target() and partial(), and at what the server was asked.
class Download : public testing::Test {
protected:
    Download() : server(sandbox.root) {}

    // Downloads the default model, here the server's body of `size` bytes,
    // from `path_and_query`.
    std::expected<std::string, std::string> download(const std::string& path_and_query,
                                                     std::chrono::milliseconds deadline = 600s,
                                                     std::uint64_t size = model_size,
                                                     const quenwix::DownloadControl& control = {}) {
        // The catalogue entry carries the size and hash of a body of `size` bytes, whatever the
        // server then sends. A test makes a mismatch by asking for a different body in
        // `path_and_query`.
        quenwix::ModelSource source{.catalogue = body_catalogue(server.url(path_and_query), size),
                                    .deadline = deadline,
                                    .trusted_certificates = server.certificate()};
        return quenwix::download_model(sandbox.places(), "base", source, control);
    }

    fs::path target() const { return sandbox.model_dir() / "ggml-base.bin"; }
    // Lies beside the finished model under the same name plus ".part". Several tests place a file
    // here beforehand to play an earlier or a concurrent download.
    fs::path partial() const { return sandbox.model_dir() / "ggml-base.bin.part"; }

    // Must stay above `server`: members are built in the order they are declared, and the server's
    // constructor is given this sandbox's root.
    Sandbox sandbox;
    test::HttpsServer server;
};

TEST_F(Download, request_failures_create_no_temporary_file) {
    struct Case {
        std::string path;
        std::chrono::milliseconds deadline;
        std::string expected;  // a prefix when it ends in "*"
    };
    // The target is percent-encoded because it is itself the value of a query parameter. With
    // left=4 the chain is just within the limit and ends in the 404; left=5 goes one over, and the
    // error then speaks of the limit instead.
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
        // libcurl puts the measured milliseconds into its timeout text, which differ from run to
        // run. Such a case ends in "*" and is compared only up to there.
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

    // The redirect above has already been counted, so the check below compares with this number
    // rather than with zero.
    int requests_before = server.requests();
    // The same server, but without its certificate among those trusted. The connection has to fail
    // while it is being set up, before the server sees a request.
    quenwix::ModelSource untrusted{.catalogue = body_catalogue(server.url("/body?size=10"), 10),
                                   .trusted_certificates = {}};
    auto unverified = quenwix::download_model(sandbox.places(), "base", untrusted);
    ASSERT_FALSE(unverified);
    EXPECT_THAT(unverified.error(), StartsWith("Download failed: SSL certificate problem"));
    EXPECT_EQ(server.requests(), requests_before);
}

// The part may be worth resuming, so a call that gets no usable answer must neither empty nor
// remove it.
TEST_F(Download, a_failed_request_leaves_an_earlier_temporary_file_as_it_was) {
    Sandbox::write(partial(), "left from last time");
    ASSERT_FALSE(download("/status/500"));
    EXPECT_EQ(Sandbox::read(partial()), "left from last time");
}

TEST_F(Download, keeps_only_a_file_of_the_catalogue_size_and_hash) {
    struct Case {
        std::string path;
        bool kept;
    };
    const std::string size = std::to_string(model_size);
    const std::vector<Case> cases = {
        {sized(model_size), true},
        {"/body?chunked&size=" + size, true},
        {"/page", false},
        // Announced one byte short or long: refused before the body.
        {sized(model_size - 1), false},
        {sized(model_size + 1), false},
        // Without an announced length: found at the end, or as it passes the size.
        {"/body?chunked&size=" + std::to_string(model_size - 1), false},
        {"/body?chunked&size=" + std::to_string(model_size + 1), false},
        {"/body?chunked&size=" + std::to_string(3 * model_size), false},
        // The right size with one byte changed, first, inside and last.
        {sized(model_size) + "&flip_at=0", false},
        {sized(model_size) + "&flip_at=" + std::to_string(model_size / 2), false},
        {sized(model_size) + "&flip_at=" + std::to_string(model_size - 1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // An existing model is answered without a request. Left in place, the file from the first
        // case would make each later case succeed without testing its transfer.
        fs::remove(target());
        auto result = download(c.path);
        if (c.kept) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(*result, target().string());
            EXPECT_TRUE(holds_body(target(), model_size));
        } else {
            ASSERT_FALSE(result) << *result;
            EXPECT_EQ(result.error(), mismatch);
            EXPECT_FALSE(fs::exists(target()));
        }
        // Holds for both outcomes: a good part has become the model, and a bad one is removed, so
        // that the next call does not continue from wrong bytes.
        EXPECT_FALSE(fs::exists(partial()));
    }
}

TEST_F(Download, a_cut_transfer_keeps_its_part_and_the_next_call_continues_it_with_a_range) {
    // Integer division: 8,388,615 / 2 gives 4,194,307. The cut leaves bytes 0 to 4,194,306, so the
    // next request begins at "bytes=4194307-", the first byte missing.
    const std::uint64_t half = model_size / 2;
    auto dropped = download(sized(model_size) + "&drop_after=" + std::to_string(half));
    ASSERT_FALSE(dropped);
    EXPECT_THAT(dropped.error(), StartsWith("Download interrupted: "));
    EXPECT_EQ(fs::file_size(partial()), half);
    EXPECT_FALSE(fs::exists(target()));

    auto whole = download(sized(model_size));
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_TRUE(holds_body(target(), model_size));
    EXPECT_FALSE(fs::exists(partial()));
    // The server notes one entry for each request, an empty one when no range was asked for. Two
    // entries therefore also show that there were just two requests.
    EXPECT_THAT(server.ranges(), testing::ElementsAre("", "bytes=" + std::to_string(half) + "-"));

    // The page's next look at the setup finds the model where the download put it.
    auto setup = quenwix::speech_setup(sandbox.places());
    ASSERT_TRUE(setup) << setup.error();
    EXPECT_EQ(setup->model, *whole);
}

TEST_F(Download, continues_each_model_from_its_own_part) {
    const std::uint64_t third = model_size / 3;
    // Asks for its model by file name where download() uses the short name "base", so both ways of
    // naming a model are used here.
    auto small = [&](const std::string& path) {
        quenwix::ModelSource source{.catalogue = body_catalogue(server.url(path), model_size, "small", "ggml-small.bin"),
                                    .trusted_certificates = server.certificate()};
        return quenwix::download_model(sandbox.places(), "ggml-small.bin", source);
    };
    ASSERT_FALSE(download(sized(model_size) + "&drop_after=" + std::to_string(third)));
    ASSERT_FALSE(small(sized(model_size) + "&drop_after=" + std::to_string(2 * third)));
    // The cuts differ in length, 2,796,205 and 5,592,410 bytes, so a part taken for the wrong
    // model would show in its size and in the range asked for next.
    EXPECT_EQ(fs::file_size(partial()), third);
    EXPECT_EQ(fs::file_size(sandbox.model_dir() / "ggml-small.bin.part"), 2 * third);

    auto small_model = small(sized(model_size));
    ASSERT_TRUE(small_model) << small_model.error();
    EXPECT_EQ(*small_model, (sandbox.model_dir() / "ggml-small.bin").string());
    EXPECT_TRUE(holds_body(sandbox.model_dir() / "ggml-small.bin", model_size));
    EXPECT_EQ(server.ranges().back(), "bytes=" + std::to_string(2 * third) + "-");
    // Finishing one model must leave the other's part alone.
    EXPECT_EQ(fs::file_size(partial()), third);
    EXPECT_FALSE(fs::exists(target()));
}

TEST_F(Download, starts_afresh_when_the_server_cannot_continue_the_part) {
    struct Case {
        std::string name;
        std::string path;
        std::vector<std::string> ranges;  // asked for after the cut
    };
    const std::uint64_t half = model_size / 2;
    const std::string asked = "bytes=" + std::to_string(half) + "-";
    const std::vector<Case> cases = {
        // The whole body in one answer: taken from its start.
        {"ranges ignored", sized(model_size) + "&ranges=ignore", {asked}},
        // Nothing for the range, or a range of a file of another size: asked again whole.
        {"range refused", sized(model_size) + "&ranges=refuse", {asked, ""}},
        {"another size", sized(model_size) + "&ranges=" + std::to_string(model_size + 100), {asked, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(target());
        ASSERT_FALSE(download(sized(model_size) + "&drop_after=" + std::to_string(half)));
        // The expected ranges are worked out from `half`, so the case means something only if the
        // cut left just that many bytes.
        ASSERT_EQ(fs::file_size(partial()), half);
        // Ranges pile up over all the cases. Remembering the count here lets the comparison below
        // take only those asked for after the cut.
        const auto before = server.ranges().size();

        auto result = download(c.path);
        ASSERT_TRUE(result) << result.error();
        EXPECT_TRUE(holds_body(target(), model_size));
        EXPECT_FALSE(fs::exists(partial()));
        auto ranges = server.ranges();
        EXPECT_EQ(std::vector<std::string>(ranges.begin() + static_cast<std::ptrdiff_t>(before), ranges.end()),
                  c.ranges);
    }
}

TEST_F(Download, checks_a_kept_part_as_part_of_the_whole) {
    struct Case {
        std::string name;
        std::string part;
        std::string expected_range;
        std::optional<std::string> error;
    };
    // The length of the part decides whether it is continued, not its content. Half the model's
    // length looks like a beginning and gets a range request; the full length leaves nothing to
    // ask for, so the request carries no range.
    const std::vector<Case> cases = {
        // Bytes that are not the model's start: caught by the hash at the end.
        {"a changed part", std::string(model_size / 2, 'x'), "bytes=" + std::to_string(model_size / 2) + "-", mismatch},
        // As long as the model: no beginning of it, and fetched whole.
        {"a part as long as the model", std::string(model_size, 'x'), "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(target());
        Sandbox::write(partial(), c.part);
        auto result = download(sized(model_size));
        // Looked at in both outcomes: the changed part has to have been resumed and then refused,
        // not thrown away at the start.
        EXPECT_EQ(server.ranges().back(), c.expected_range);
        if (c.error) {
            ASSERT_FALSE(result) << *result;
            EXPECT_EQ(result.error(), *c.error);
            EXPECT_FALSE(fs::exists(target()));
        } else {
            ASSERT_TRUE(result) << result.error();
            EXPECT_TRUE(holds_body(target(), model_size));
        }
        EXPECT_FALSE(fs::exists(partial()));
    }
}

TEST_F(Download, reports_progress_in_order_at_most_ten_times_a_second_and_ends_verifying) {
    struct Report {
        quenwix::DownloadProgress progress;
        std::chrono::steady_clock::time_point at;
    };
    // Each report is stored with the time it arrived, since the limit on their rate can only be
    // checked afterwards.
    std::vector<Report> reports;
    quenwix::DownloadControl control{
        .progress = [&](const quenwix::DownloadProgress& progress) {
            reports.push_back({progress, std::chrono::steady_clock::now()});
        },
        .stop = {}};
    // 65 blocks of 64 KiB at 25 ms: about 1.6 s.
    const std::uint64_t size = 4 * MiB + 7;
    auto result = download(sized(size) + "&pace_ms=25", 600s, size, control);
    ASSERT_TRUE(result) << result.error();

    // At ten a second, 1.6 s leaves room for some sixteen reports. Five is a low bound that a slow
    // machine still meets, and it keeps the loop from passing on an almost empty list.
    ASSERT_GE(reports.size(), 5u);
    std::uint64_t last_received = 0;
    for (std::size_t i = 0; i < reports.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& progress = reports[i].progress;
        EXPECT_EQ(progress.file, "ggml-base.bin");
        EXPECT_EQ(progress.total, size);
        // Equal values are allowed, because the closing report may repeat the byte count of the
        // one before it.
        EXPECT_GE(progress.received, last_received);
        EXPECT_LE(progress.received, size);
        last_received = progress.received;
        const bool last = i + 1 == reports.size();
        EXPECT_EQ(progress.state, last ? quenwix::DownloadProgress::State::verifying
                                       : quenwix::DownloadProgress::State::downloading);
        // No second holds more than ten.
        const auto within_a_second = std::count_if(reports.begin() + static_cast<std::ptrdiff_t>(i), reports.end(),
                                                   [&](const Report& r) { return r.at - reports[i].at < 1s; });
        // Counts report i and those less than a second after it. Reports at 0, 100, and so on to
        // 900 ms make ten, and one at 1000 ms falls outside. Starting at each report in turn
        // covers the busiest second wherever it lies.
        EXPECT_LE(within_a_second, 10);
    }
    EXPECT_EQ(reports.back().progress.received, size);
}

TEST_F(Download, a_cancelled_download_answers_at_once_and_keeps_its_part_for_the_next) {
    const std::uint64_t half = model_size / 2;
    std::stop_source stop;
    // Filled while the download runs on another thread, and read here only after running.get(),
    // which orders the two.
    std::vector<quenwix::DownloadProgress> reports;
    quenwix::DownloadControl control{
        .progress = [&](const quenwix::DownloadProgress& progress) { reports.push_back(progress); },
        .stop = stop.get_token()};
    // The server sends half and then nothing until it stops.
    auto running = std::async(std::launch::async, [&] {
        return download(sized(model_size) + "&stall_after=" + std::to_string(half), 600s, model_size, control);
    });
    // Waiting for the exact size makes sure the cancel comes in the middle of the body, with all
    // that was sent already in the file.
    ASSERT_TRUE(wait_until([&] { return fs::exists(partial()) && fs::file_size(partial()) == half; }));
    stop.request_stop();
    // Five seconds is far below the 600 s deadline, so an answer within them comes from the stop
    // and not from the time running out.
    ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
    auto result = running.get();
    ASSERT_FALSE(result) << *result;
    EXPECT_EQ(result.error(), cancelled);
    EXPECT_EQ(fs::file_size(partial()), half);
    EXPECT_FALSE(fs::exists(target()));
    // A cancelled transfer never reaches the check of the whole file, so no report may say it is
    // verifying.
    for (const auto& progress : reports) EXPECT_EQ(progress.state, quenwix::DownloadProgress::State::downloading);

    auto resumed = download(sized(model_size));
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_TRUE(holds_body(target(), model_size));
    EXPECT_EQ(server.ranges().back(), "bytes=" + std::to_string(half) + "-");
}

TEST_F(Download, a_stop_before_the_answer_cancels_the_request) {
    std::stop_source stop;
    quenwix::DownloadControl control{.progress = {}, .stop = stop.get_token()};
    auto running = std::async(std::launch::async, [&] { return download("/silent", 600s, model_size, control); });
    // The request has reached the server, which does not answer it. The stop thus meets a call
    // waiting for its answer, not one that has yet to connect.
    ASSERT_TRUE(wait_until([&] { return server.requests() == 1; }));
    stop.request_stop();
    ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
    auto result = running.get();
    ASSERT_FALSE(result) << *result;
    EXPECT_EQ(result.error(), cancelled);
    EXPECT_FALSE(fs::exists(partial()));
}

TEST_F(Download, a_stalled_body_ends_at_the_deadline) {
    // The catalogue size matches the announced 100 MiB. With another size the answer would be
    // refused on its length before the stall could be seen.
    auto stalled = download("/body?size=" + std::to_string(100 * MiB) + "&stall_after=" + std::to_string(MiB), 1500ms,
                            100 * MiB);
    ASSERT_FALSE(stalled);
    // libcurl counts the time itself and may report the deadline a millisecond short.
    EXPECT_THAT(stalled.error(),
                testing::MatchesRegex("Download interrupted: Operation timed out after 1(499|5[0-9][0-9]) milliseconds .*"));
    // Running out of time counts as an interruption: what had arrived stays for the next call to
    // continue.
    EXPECT_EQ(fs::file_size(partial()), MiB);
}

TEST_F(Download, a_model_already_there_is_answered_without_a_request) {
    // Neither the size nor the hash fits the catalogue entry. The answer is still success, which
    // shows that a file already in place is not checked again.
    Sandbox::write(target(), "any content at all");
    auto result = download("/body?size=10", 600s, 10);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, target().string());

    // Through the command, as the page calls it.
    WindowlessApp app(sandbox);
    // The command is given no model source by this test, unlike download(). It relies on the file
    // already being there.
    quenwix::Backend backend;
    std::promise<shell::Reply> reply;
    shell::Invocation call{.command = "download_speech_model",
                           .payload = {.kind = shell::Payload::Kind::json, .body = "{}"},
                           .window_label = "main",
                           .responder = shell::Responder([&](shell::Reply r) { reply.set_value(std::move(r)); })};
    ASSERT_TRUE(quenwix::dispatch_command(app, call, backend));
    // Waits for the responder, on whichever thread the answer is given.
    shell::Reply answer = reply.get_future().get();
    EXPECT_TRUE(answer.ok);
    // The page receives the path as a JSON string, so it is quoted and escaped before the
    // comparison.
    EXPECT_EQ(answer.body, shell::json_string(target().string()));

    EXPECT_EQ(server.requests(), 0);
    EXPECT_EQ(Sandbox::read(target()), "any content at all");
}

TEST_F(Download, a_second_call_waits_for_the_first_and_takes_its_model) {
    // The gate holds the body back until the test opens it, which keeps the first call busy for as
    // long as the second needs to arrive.
    const std::string path = "/body?gate&size=" + std::to_string(100 * MiB);
    auto first = std::async(std::launch::async, [&] { return download(path, 600s, 100 * MiB); });
    // These waits use EXPECT so that the gate is opened even when one fails. Leaving the test
    // early would destroy the futures of std::async, which wait for their calls, while the server
    // still held the body back.
    EXPECT_TRUE(wait_until([&] { return server.requests() == 1; }));
    auto second = std::async(std::launch::async, [&] { return download(path, 600s, 100 * MiB); });
    // Opening the gate any sooner could let the first call finish before the second begins. The
    // second would then merely find the model in place, and the test would say nothing about
    // waiting.
    EXPECT_TRUE(wait_until([&] { return someone_waits_for(partial()); }));
    server.open_gate();

    auto first_result = first.get();
    auto second_result = second.get();
    ASSERT_TRUE(first_result) << first_result.error();
    ASSERT_TRUE(second_result) << second_result.error();
    EXPECT_EQ(*second_result, *first_result);
    // The second call used the file the first had fetched instead of fetching it again.
    EXPECT_EQ(server.requests(), 1);
    EXPECT_TRUE(holds_body(target(), 100 * MiB));
    EXPECT_FALSE(fs::exists(partial()));
}

TEST_F(Download, a_second_call_runs_its_own_transfer_when_the_first_fails) {
    const std::string path = "/fails-first?size=" + std::to_string(100 * MiB);
    // This call takes the lock and gets the 503. The gate holds back its answer until the second
    // call is waiting, so the failure is what lets the second go on.
    auto first = std::async(std::launch::async, [&] { return download(path, 600s, 100 * MiB); });
    EXPECT_TRUE(wait_until([&] { return server.requests() == 1; }));
    auto second = std::async(std::launch::async, [&] { return download(path, 600s, 100 * MiB); });
    EXPECT_TRUE(wait_until([&] { return someone_waits_for(partial()); }));
    server.open_gate();

    auto first_result = first.get();
    auto second_result = second.get();
    ASSERT_FALSE(first_result);
    EXPECT_THAT(first_result.error(), HasSubstr(": status code 503"));
    ASSERT_TRUE(second_result) << second_result.error();
    // One request from each call: the waiting one neither takes over the other's error nor gives
    // up.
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
        // A deadline of now means the lock is taken at once or not at all. The check that follows
        // asks for two things, that opening worked and that the lock was obtained.
        auto other = platform::LockedFile::open(partial(), std::chrono::steady_clock::now());
        ASSERT_TRUE(other && *other);
        auto result = download("/body?size=10", 1s, 10);
        ASSERT_FALSE(result) << *result;
        EXPECT_EQ(result.error(), still_running);
        EXPECT_EQ(server.requests(), 0);
        // The part belongs to whoever holds the lock, so a call that gave up waiting must leave
        // its content as it was.
        EXPECT_EQ(Sandbox::read(partial()), "the other download's");
        EXPECT_FALSE(fs::exists(target()));
    }

    // Held for half of it: the request gets only what is left. A server that
    // never answers shows how long that was.
    auto other = platform::LockedFile::open(partial(), std::chrono::steady_clock::now());
    ASSERT_TRUE(other && *other);
    auto waiting = std::async(std::launch::async, [&] { return download("/silent", 2s); });
    EXPECT_TRUE(wait_until([&] { return someone_waits_for(partial()); }));
    // Uses up about half of the 2 s deadline before the lock is released below.
    std::this_thread::sleep_for(1s);
    other->reset();
    auto result = waiting.get();
    ASSERT_FALSE(result) << *result;
    EXPECT_THAT(result.error(), StartsWith("Download failed: Operation timed out after "));
    // The word "after" and its space take six characters, and std::stoi stops at the first
    // character that is no digit. From "after 998 milliseconds" it reads 998.
    const int waited_for_answer = std::stoi(result.error().substr(result.error().find("after ") + 6));
    // About 1000 ms should be left for the request. Had the deadline begun anew after the wait,
    // the number would be near 2000, and 1500 lies midway between them.
    EXPECT_LT(waited_for_answer, 1500) << result.error();
}

TEST_F(Download, never_writes_through_a_link_or_a_shared_file_in_place_of_the_part) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& outside)> make;  // puts it at partial()
        // Empty means that nothing exists outside before the download and nothing may have been
        // created there after it.
        std::optional<std::string> outside;                  // what the file outside holds, before and after
        std::string path = sized(model_size);
    };
    const fs::path outside = sandbox.root / "outside.bin";
    const std::vector<Case> cases = {
        // Once spun for ever between "exists" and "no such file".
        {"a dangling link", [&](const fs::path& to) { fs::create_symlink(to, partial()); }, std::nullopt},
        {"a link to a file as long as the model",
         [&](const fs::path& to) { fs::create_symlink(to, partial()); }, std::string(model_size, 'x')},
        {"a link to a short file, answered whole", [&](const fs::path& to) { fs::create_symlink(to, partial()); },
         "someone else's", sized(model_size) + "&ranges=ignore"},
        {"a hard link", [&](const fs::path& to) { fs::create_hard_link(to, partial()); }, "someone else's"},
        {"a named pipe", [&](const fs::path&) { ASSERT_EQ(::mkfifo(partial().c_str(), 0644), 0); }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(target());
        fs::remove(outside);
        fs::create_directories(sandbox.model_dir());
        // Has to come before make(), because a hard link can only be made to a file that exists.
        if (c.outside) Sandbox::write(outside, *c.outside);
        c.make(outside);

        // Opening a named pipe can block until another process opens its other end, so the call is
        // given a limit instead of being trusted to return.
        auto result = answer_within(10s, [&] { return download(c.path); });
        ASSERT_TRUE(result) << result.error();
        EXPECT_TRUE(holds_body(target(), model_size));
        // Renaming a link into place would also give the right bytes when read, so the kind of
        // file is checked separately from the content.
        EXPECT_FALSE(fs::is_symlink(target()));
        // fs::exists() on the path alone follows links and would call a dangling one absent.
        // symlink_status() looks at the entry itself.
        EXPECT_FALSE(fs::exists(fs::symlink_status(partial())));
        if (c.outside)
            EXPECT_EQ(Sandbox::read(outside), *c.outside);
        else
            EXPECT_FALSE(fs::exists(outside));
    }
}

TEST_F(Download, a_cancel_ends_the_wait_for_another_download) {
    fs::create_directories(sandbox.model_dir());
    Sandbox::write(partial(), "the other download's");
    auto other = platform::LockedFile::open(partial(), std::chrono::steady_clock::now());
    ASSERT_TRUE(other && *other);

    std::stop_source stop;
    quenwix::DownloadControl control{.progress = {}, .stop = stop.get_token()};
    // The deadline of 20 s is well above the 5 s allowed below, so an early answer can only come
    // from the cancel.
    auto waiting = std::async(std::launch::async, [&] { return download(sized(10), 20s, 10, control); });
    ASSERT_TRUE(wait_until([&] { return someone_waits_for(partial()); }));
    stop.request_stop();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    auto result = waiting.get();
    ASSERT_FALSE(result) << *result;
    EXPECT_EQ(result.error(), cancelled);
    // The call was stopped while it waited for the lock, before it had asked the server for
    // anything.
    EXPECT_EQ(server.requests(), 0);
    EXPECT_EQ(Sandbox::read(partial()), "the other download's");
}

TEST_F(Download, a_resume_keeps_its_part_until_the_answer_proves_itself) {
    struct Case {
        std::string name;
        std::string path;
        std::string error;
        std::uint64_t part_after;  // what the part holds after the failed resume
    };
    const std::uint64_t half = model_size / 2;
    // Chunked, so no length is announced and the five missing bytes can only be noticed when the
    // body ends.
    const std::string short_whole = "/body?chunked&size=" + std::to_string(model_size - 5);
    const std::string ended_early =
        "Download interrupted: the server ended the transfer before the whole model had arrived. Please retry.";
    // Where the whole file is sent again, it replaces the kept half from byte 0. Both short
    // answers therefore leave 8,388,610 of 8,388,615 bytes, one by adding to the half and the
    // other by starting over.
    const std::vector<Case> cases = {
        // A proxy's page in place of the range: refused on its length.
        {"a page answered 200", "/page", mismatch, half},
        // The range, but its body ends early and no length said so.
        {"a 206 ending short", sized(model_size) + "&ranges=cut", ended_early, model_size - 5},
        // The whole file again, without a length, ending early.
        {"a 200 ending short", short_whole, ended_early, model_size - 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(target());
        // A part left by a case that failed would be resumed by the next one, and the cut below
        // would then not leave exactly half.
        fs::remove(partial());
        ASSERT_FALSE(download(sized(model_size) + "&drop_after=" + std::to_string(half)));
        ASSERT_EQ(fs::file_size(partial()), half);

        auto failed = download(c.path);
        ASSERT_FALSE(failed) << *failed;
        EXPECT_EQ(failed.error(), c.error);
        ASSERT_TRUE(fs::exists(partial()));
        EXPECT_EQ(fs::file_size(partial()), c.part_after);
        // The size alone would not show bytes written at the wrong offset, so the content is
        // compared with the beginning of the model as well.
        EXPECT_TRUE(holds_body(partial(), c.part_after));

        // What was kept is worth continuing: the next call asks for the rest.
        auto whole = download(sized(model_size));
        ASSERT_TRUE(whole) << whole.error();
        // The range starts at the size kept after the failed resume, not at the original half. In
        // the two cases that ended short only the last five bytes are asked for.
        EXPECT_EQ(server.ranges().back(), "bytes=" + std::to_string(c.part_after) + "-");
        EXPECT_TRUE(holds_body(target(), model_size));
        EXPECT_FALSE(fs::exists(partial()));
    }
}

}  // namespace
