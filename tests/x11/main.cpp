// The services that need this process's own GTK loop on an X display: one
// Xvfb for the whole run, as GTK opens one display per process. The loop runs
// on the main thread and the tests on another, as the application's
// insertions do.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "gtk_loop.h"
#include "harness.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    harness::XServer server;
    if (auto started = server.start(); !started) {
        std::fprintf(stderr, "x11_tests: %s\n", started.error().c_str());
        return 1;
    }
    setenv("DISPLAY", server.display().c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    unsetenv("WAYLAND_DISPLAY");
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "x11_tests: GTK cannot open %s\n", server.display().c_str());
        return 1;
    }
    int status = 1;
    harness::run_beside_gtk_loop([&] { status = RUN_ALL_TESTS(); });
    return status;
}
