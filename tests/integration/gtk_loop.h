// For programs that use the clipboard service in process: it answers other
// programs from the GTK main loop, and refuses calls until that loop runs.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <future>
#include <thread>

namespace harness {

// Runs the GTK main loop on this thread and `work` on a thread of its own once
// the loop runs; returns when `work` has, the loop ended.
inline void run_beside_gtk_loop(const std::function<void()>& work) {
    std::promise<void> loop_runs;
    g_idle_add(
        [](gpointer runs) -> gboolean {
            static_cast<std::promise<void>*>(runs)->set_value();
            return G_SOURCE_REMOVE;
        },
        &loop_runs);
    std::thread worker([&] {
        loop_runs.get_future().wait();
        work();
        g_idle_add(
            [](gpointer) -> gboolean {
                gtk_main_quit();
                return G_SOURCE_REMOVE;
            },
            nullptr);
    });
    gtk_main();
    worker.join();
}

}  // namespace harness
