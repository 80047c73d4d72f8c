/*
 * Tests hand tasks, jobs and continuations to a runtime of one or two workers and watch them from
 * outside through promises and futures. run_blocking turns the asynchronous spawn_blocking into a
 * call that returns the job's outcome, so a test can compare it directly. Tests that need a busy
 * thread park it on a shared future and release it before the runtime leaves scope. The responder
 * tests need no runtime: they collect the replies in a vector and count them.
 */
#include "shell/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

#include "shell/ipc.h"

using namespace std::chrono_literals;

namespace {

// T cannot be deduced from a lambda, so callers name it, as in run_blocking<int>. After 30 seconds
// without an outcome the test is marked failed and the caller gets the error "no outcome", so it
// goes on instead of hanging.
template <class T>
std::expected<T, std::string> run_blocking(shell::TaskRuntime& runtime, std::function<std::expected<T, std::string>()> job) {
    // Shared with the continuation, which may outlive a failed wait.
    auto done = std::make_shared<std::promise<std::expected<T, std::string>>>();
    auto result = done->get_future();
    runtime.spawn_blocking<T>("transcribe_audio", std::move(job),
                              [done](std::expected<T, std::string> outcome) { done->set_value(std::move(outcome)); });
    if (result.wait_for(30s) != std::future_status::ready) {
        ADD_FAILURE() << "the job's outcome never arrived";
        return std::unexpected(std::string("no outcome"));
    }
    return result.get();
}

}  // namespace

TEST(TaskRuntime, blocking_job_outcomes_reach_the_continuation) {
    shell::TaskRuntime runtime(2);
    // An expected equals a plain value only if it holds one, so an error outcome simply fails the
    // comparison.
    EXPECT_EQ(run_blocking<int>(runtime, [] { return std::expected<int, std::string>(7); }), 7);
    EXPECT_EQ(run_blocking<int>(runtime, [] { return std::expected<int, std::string>(std::unexpected("no")); }).error(),
              "no");
}

TEST(TaskRuntime, a_job_that_throws_ends_with_the_panic_description) {
    shell::TaskRuntime runtime(2);
    auto thrown = run_blocking<int>(runtime, []() -> std::expected<int, std::string> { throw std::runtime_error("boom"); });
    EXPECT_EQ(thrown.error(), "task transcribe_audio panicked with message \"boom\"");
    // A thrown int carries no text, so the description ends after the task's name.
    auto unnamed = run_blocking<int>(runtime, []() -> std::expected<int, std::string> { throw 42; });
    EXPECT_EQ(unnamed.error(), "task transcribe_audio panicked");
}

TEST(TaskRuntime, blocking_jobs_do_not_hold_the_workers) {
    // One worker: while a long job blocks, tasks and other jobs still complete.
    shell::TaskRuntime runtime(1);
    std::promise<void> release;
    // A shared future can be copied into the lambda, which keeps the lambda itself copyable.
    auto released = release.get_future().share();
    std::promise<std::string> slow_done;
    runtime.spawn_blocking<std::string>(
        "slow", [released] { released.wait(); return std::expected<std::string, std::string>("slow"); },
        [&](std::expected<std::string, std::string> r) { slow_done.set_value(*r); });

    EXPECT_EQ(run_blocking<int>(runtime, [] { return std::expected<int, std::string>(1); }), 1);
    std::promise<void> task_ran;
    runtime.spawn([&] { task_ran.set_value(); });
    EXPECT_EQ(task_ran.get_future().wait_for(30s), std::future_status::ready);

    // The continuation writes to slow_done by reference, so the job has to finish before the
    // locals go; the get below waits for that.
    release.set_value();
    EXPECT_EQ(slow_done.get_future().get(), "slow");
}

TEST(TaskRuntime, the_outcome_is_handed_on_from_the_jobs_own_thread_while_every_worker_is_busy) {
    shell::TaskRuntime runtime(1);
    std::promise<void> release_worker;
    auto worker_released = release_worker.get_future().share();
    runtime.spawn([worker_released] { worker_released.wait(); });

    std::promise<std::thread::id> job_thread;
    std::promise<std::pair<std::thread::id, int>> handed_on;
    runtime.spawn_blocking<int>(
        "transcribe_audio",
        [&] {
            job_thread.set_value(std::this_thread::get_id());
            return std::expected<int, std::string>(5);
        },
        [&](std::expected<int, std::string> outcome) { handed_on.set_value({std::this_thread::get_id(), *outcome}); });

    auto arrived = handed_on.get_future();
    const bool ready = arrived.wait_for(30s) == std::future_status::ready;
    // Released before the assertion, which leaves the test on failure, so the worker is let go on
    // both paths.
    release_worker.set_value();
    ASSERT_TRUE(ready) << "the outcome waited for the busy worker";
    auto [thread, value] = arrived.get();
    EXPECT_EQ(value, 5);
    // Equal ids mean the continuation ran where the job ran; the check after it rules out that
    // both ran on the test's own thread.
    EXPECT_EQ(thread, job_thread.get_future().get());
    EXPECT_NE(thread, std::this_thread::get_id());
}

TEST(TaskRuntime, a_continuation_that_throws_ends_there_and_the_runtime_stays_up) {
    shell::TaskRuntime runtime(1);
    std::promise<void> reached;
    runtime.spawn_blocking<int>(
        "transcribe_audio", [] { return std::expected<int, std::string>(1); },
        [&](std::expected<int, std::string>) {
            // Set before the throw, or the test could not tell that the continuation had begun.
            reached.set_value();
            throw std::runtime_error("lost");
        });
    ASSERT_EQ(reached.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_EQ(run_blocking<int>(runtime, [] { return std::expected<int, std::string>(2); }), 2);
}

TEST(TaskRuntime, a_throwing_task_leaves_the_worker_running) {
    shell::TaskRuntime runtime(1);
    runtime.spawn([] { throw std::runtime_error("lost"); });
    std::promise<void> next;
    // With a single worker this task runs only if the first one's exception did not take the
    // worker down.
    runtime.spawn([&] { next.set_value(); });
    EXPECT_EQ(next.get_future().wait_for(30s), std::future_status::ready);
}

TEST(Responder, answers_exactly_once_and_never_leaves_a_call_hanging) {
    std::vector<shell::Reply> replies;
    {
        shell::Responder responder([&](shell::Reply r) { replies.push_back(std::move(r)); });
        shell::Responder copy = responder;
        copy.resolve("null");
        responder.reject("late");
        // The copy gave the answer and the original reports it, so copies share one answered
        // state.
        EXPECT_TRUE(responder.answered());
    }
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(replies[0].ok);
    EXPECT_EQ(replies[0].body, "null");

    replies.clear();
    { shell::Responder dropped([&](shell::Reply r) { replies.push_back(std::move(r)); }); }
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_FALSE(replies[0].ok);
}

TEST(Responder, json_string_escapes_and_survives_invalid_utf8) {
    EXPECT_EQ(shell::json_string("a\"b\\\n"), R"("a\"b\\\n")");
    EXPECT_EQ(shell::json_string("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
    // The byte 0xFF cannot occur in UTF-8 and becomes U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_EQ(shell::json_string("bad \xff"), "\"bad \xef\xbf\xbd\"");
}
