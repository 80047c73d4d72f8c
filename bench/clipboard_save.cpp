// What saving and restoring a large clipboard content costs, through the
// clipboard service itself under Xvfb: another program holds a 10 MB image;
// the service reads it in full (the save an insertion makes), writes a text,
// puts the image back, and another program reads it back from us. An
// insertion begins the save before its 200 ms wait for the focus, so the save
// is hidden in that wait as long as it stays well below it.
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "harness.h"
#include "platform/clipboard.h"

namespace {

constexpr int runs = 7;
constexpr std::size_t image_bytes = 10'000'000;

double since(harness::Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(harness::Clock::now() - start).count();
}

struct Figures {
    std::vector<double> save, restore, read_back;
    std::string error;
};

void measure(const std::string& display, Figures& figures) {
    auto& clipboard = platform::system_clipboard();
    const std::string owner = (harness::build_dir() / "tests" / "clipboard_owner").string();
    const auto offers_image = [&] {
        return harness::run_command(display, "xclip -selection clipboard -o -t TARGETS 2>/dev/null")
                   .output.find("image/png") != std::string::npos;
    };
    for (int run = 0; run < runs; ++run) {
        // Our own offer of the last run's image must not pass for the new one.
        auto ours = clipboard.write_text_marked("between runs", platform::ClipboardHistory::keep);
        if (!ours) {
            figures.error = "could not write a text: " + ours.error();
            return;
        }
        harness::run_command(display,
                             "('" + owner + "' image/png bytes:" + std::to_string(image_bytes) + " >/dev/null 2>&1 &)");
        if (!harness::wait_until([&] { return !clipboard.holds(*ours) && offers_image(); },
                                 std::chrono::seconds(10))) {
            figures.error = "the image never reached the clipboard";
            return;
        }
        auto start = harness::Clock::now();
        auto saved = clipboard.save_all();
        figures.save.push_back(since(start));
        if (!saved || saved->size() < image_bytes) {
            figures.error = "the save did not hold the whole image: ";
            if (saved)
                for (const auto& format : saved->formats)
                    figures.error += format.name + " " + std::to_string(format.data.size()) + "; ";
            return;
        }
        auto written = clipboard.write_text_marked("dictated", platform::ClipboardHistory::leave_out);
        if (!written) {
            figures.error = "could not write a text: " + written.error();
            return;
        }
        start = harness::Clock::now();
        auto restored = clipboard.restore_all_if_holds(*saved, *written);
        figures.restore.push_back(since(start));
        if (!restored || !*restored) {
            figures.error = "the image was not put back";
            return;
        }
        start = harness::Clock::now();
        auto read = harness::run_command(display, "xclip -selection clipboard -o -t image/png 2>/dev/null | wc -c");
        figures.read_back.push_back(since(start));
        if (std::stoul("0" + read.output) != image_bytes) {
            figures.error = "another program read back " + read.output + " bytes";
            return;
        }
    }
}

}  // namespace

int main() {
    harness::XServer server;
    if (auto started = server.start(); !started) {
        std::fprintf(stderr, "clipboard_save: %s\n", started.error().c_str());
        return 1;
    }
    setenv("DISPLAY", server.display().c_str(), 1);
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "clipboard_save: no display\n");
        return 1;
    }
    Figures figures;
    // The service answers other programs from the loop, which runs here; it
    // refuses calls until the loop runs.
    std::promise<void> loop_runs;
    g_idle_add(
        [](gpointer runs) -> gboolean {
            static_cast<std::promise<void>*>(runs)->set_value();
            return G_SOURCE_REMOVE;
        },
        &loop_runs);
    std::thread worker([&] {
        loop_runs.get_future().wait();
        measure(server.display(), figures);
        g_idle_add(
            [](gpointer) -> gboolean {
                gtk_main_quit();
                return G_SOURCE_REMOVE;
            },
            nullptr);
    });
    gtk_main();
    worker.join();
    if (!figures.error.empty()) {
        std::fprintf(stderr, "clipboard_save: %s\n", figures.error.c_str());
        return 1;
    }
    std::printf("%-42s %10s %10s %10s\n", "10 MB image, 7 runs", "median ms", "min ms", "max ms");
    const auto row = [](const char* name, const std::vector<double>& values) {
        std::printf("%-42s %10.1f %10.1f %10.1f\n", name, bench::median(values),
                    *std::min_element(values.begin(), values.end()), *std::max_element(values.begin(), values.end()));
    };
    row("save (read in full from its owner)", figures.save);
    row("restore (offer it again)", figures.restore);
    row("another program reads it back from us", figures.read_back);
    return 0;
}
