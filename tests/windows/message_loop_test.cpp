// The shell's Win32 event loop: work posted from any thread runs on the loop's
// thread in the order posted, survives work that throws, and keeps running
// while a modal loop pumps the messages instead of run().
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "desktop.h"
#include "shell/src/win32/message_loop.h"

namespace {

using namespace std::chrono_literals;

TEST(MessageLoop, runs_work_from_many_threads_on_its_own_thread_in_each_posters_order) {
    shell::win32::LoopThread thread;
    ASSERT_TRUE(thread.loop()) << thread.error();
    constexpr int posters = 4, posts = 2000;

    std::mutex mutex;
    std::vector<std::vector<int>> seen(posters);
    std::atomic<int> off_loop = 0;
    std::vector<std::thread> threads;
    for (int p = 0; p < posters; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < posts; ++i) {
                thread.loop()->post([&, p, i] {
                    if (!thread.loop()->on_loop_thread()) ++off_loop;
                    std::lock_guard lock(mutex);
                    seen[p].push_back(i);
                });
            }
        });
    }
    for (auto& t : threads) t.join();
    thread.call([] {});  // posted after all of them, so it runs after all of them

    EXPECT_EQ(off_loop, 0);
    for (int p = 0; p < posters; ++p) {
        std::vector<int> expected(posts);
        for (int i = 0; i < posts; ++i) expected[i] = i;
        EXPECT_EQ(seen[p], expected) << "poster " << p;
    }
    EXPECT_FALSE(thread.loop()->on_loop_thread());
}

TEST(MessageLoop, reports_work_that_throws_and_runs_the_work_after_it) {
    shell::win32::LoopThread thread;
    ASSERT_TRUE(thread.loop()) << thread.error();
    testing::internal::CaptureStderr();
    thread.loop()->post([] { throw std::runtime_error("the window has gone"); });
    thread.loop()->post([] { throw 42; });
    const bool ran = thread.call([] { return true; });
    const std::string written = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ran);
    EXPECT_EQ(written,
              "Work on the event loop failed: the window has gone\n"
              "Work on the event loop failed\n");
}

// A modal loop (a window being dragged, a message box) pumps the thread's
// messages itself; posted work must still run there, in order.
TEST(MessageLoop, keeps_running_work_in_order_inside_a_modal_loop) {
    shell::win32::LoopThread thread;
    ASSERT_TRUE(thread.loop()) << thread.error();
    auto* loop = thread.loop();
    std::vector<std::string> order;  // touched on the loop's thread only
    std::promise<void> modal_started, modal_ended;
    std::atomic<bool> leave_modal = false;

    loop->post([&] {
        order.push_back("modal begins");
        modal_started.set_value();
        MSG message;
        // Bounded, so that a loop that never runs work in here fails the test
        // instead of hanging it.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!leave_modal && std::chrono::steady_clock::now() < deadline) {
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
        }
        order.push_back("modal ends");
        modal_ended.set_value();
    });
    loop->post([&] { order.push_back("queued before the modal loop"); });
    modal_started.get_future().wait();
    loop->post([&] { order.push_back("posted during it"); });
    loop->post([&] { leave_modal = true; });
    modal_ended.get_future().wait();

    const auto result = thread.call([&] { return order; });
    EXPECT_EQ(result, (std::vector<std::string>{"modal begins", "queued before the modal loop", "posted during it",
                                                "modal ends"}));
}

TEST(MessageLoop, quit_ends_run_with_its_code_from_any_thread) {
    std::promise<shell::win32::MessageLoop*> made;
    std::promise<int> ended;
    std::thread runner([&] {
        auto loop = shell::win32::MessageLoop::create();
        if (!loop) {
            made.set_value(nullptr);
            return;
        }
        made.set_value(loop->get());
        ended.set_value((*loop)->run());
    });
    auto* loop = made.get_future().get();
    ASSERT_TRUE(loop);
    loop->quit(7);
    auto code = ended.get_future();
    EXPECT_EQ(code.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(code.get(), 7);
    runner.join();
}

}  // namespace
