// What saving and restoring a large clipboard content costs, through the
// clipboard service itself under Xvfb: another program holds a 10 MB image;
// the service reads it in full (the save an insertion makes), writes a text,
// puts the image back, and another program reads it back from us. An
// insertion begins the save before its 200 ms wait for the focus, so the save
// is hidden in that wait as long as it stays well below it.
//
// Then the memory a save takes: the peak resident size of this process during
// the save of a 60 MB image (kept whole) and of a 300 MB one (above the limit:
// only the text beside it is kept), above what was resident when the save
// began, beside the same image read whole by GTK. The target: a save never
// holds much more than the limit.
#include <gtk/gtk.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "gtk_loop.h"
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
    // Peak resident megabytes above the start, per image size.
    std::vector<std::vector<double>> save_peak, whole_peak;
    std::string error;
};

constexpr int peak_runs = 3;
constexpr std::size_t peak_image_bytes[] = {60'000'000, 300'000'000};
// A save holds at most the limit, and one piece of an answer besides.
constexpr double peak_target_mb = (platform::saved_clipboard_limit + 4 * 1024 * 1024) / 1e6;

// A figure of /proc/self/status ("VmRSS", "VmHWM") in bytes.
long long status_bytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field + ":")) return std::stoll(line.substr(field.size() + 1)) * 1024;
    return -1;
}

// The peak resident size counts afresh from what is resident now, once the
// memory freed so far has gone back to the system.
bool reset_peak() {
    malloc_trim(0);
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

// The peak during `work` above what was resident before it, in megabytes.
double peak_during(const std::function<void()>& work) {
    const long long before = status_bytes("VmRSS");
    work();
    return static_cast<double>(status_bytes("VmHWM") - before) / 1e6;
}

void on_loop(std::function<void()> work) {
    std::promise<void> done;
    auto finished = done.get_future();
    std::pair<std::function<void()>*, std::promise<void>*> call{&work, &done};
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
            auto* call = static_cast<std::pair<std::function<void()>*, std::promise<void>*>*>(data);
            (*call->first)();
            call->second->set_value();
            return G_SOURCE_REMOVE;
        },
        &call);
    finished.wait();
}

void measure_peaks(const std::string& display, Figures& figures) {
    auto& clipboard = platform::system_clipboard();
    const std::string owner = (harness::build_dir() / "tests" / "clipboard_owner").string();
    if (!reset_peak()) {
        figures.error = "cannot reset the peak resident size (/proc/self/clear_refs)";
        return;
    }
    for (std::size_t bytes : peak_image_bytes) {
        auto& save_peak = figures.save_peak.emplace_back();
        auto& whole_peak = figures.whole_peak.emplace_back();
        for (int run = 0; run < peak_runs; ++run) {
            // Our own offer of an earlier image must not pass for the new one.
            auto ours = clipboard.write_text_marked("between runs", platform::ClipboardHistory::keep);
            if (!ours) {
                figures.error = "could not write a text: " + ours.error();
                return;
            }
            auto child = harness::Child::spawn({.argv = {owner, "UTF8_STRING", "bytes:12", "image/png",
                                                         "bytes:" + std::to_string(bytes)},
                                                .env = {harness::path_variable(), "DISPLAY=" + display},
                                                .stdout_path = {},
                                                .stderr_path = {}});
            if (!child) {
                figures.error = child.error();
                return;
            }
            if (!harness::wait_until(
                    [&] {
                        return !clipboard.holds(*ours) &&
                               harness::run_command(display, "xclip -selection clipboard -o -t TARGETS 2>/dev/null")
                                       .output.find("image/png") != std::string::npos;
                    },
                    std::chrono::seconds(20))) {
                figures.error = "the image never reached the clipboard";
                return;
            }
            const bool whole = bytes <= platform::saved_clipboard_limit;
            std::optional<platform::SavedClipboard> saved;
            reset_peak();
            save_peak.push_back(peak_during([&] { saved = clipboard.save_all(); }));
            if (!saved || saved->text_only == whole || (whole && saved->size() < bytes)) {
                figures.error = "the save of the " + std::to_string(bytes) + "-byte image kept " +
                                (saved ? std::to_string(saved->size()) + " bytes" : "nothing");
                return;
            }
            saved.reset();
            std::size_t read = 0;
            reset_peak();
            const long long resident = status_bytes("VmRSS");
            whole_peak.push_back(peak_during([&] {
                on_loop([&] {
                    GtkSelectionData* data = gtk_clipboard_wait_for_contents(
                        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), gdk_atom_intern_static_string("image/png"));
                    if (!data) return;
                    read = static_cast<std::size_t>(std::max(0, gtk_selection_data_get_length(data)));
                    gtk_selection_data_free(data);
                });
            }));
            if (read != bytes) {
                figures.error = "GTK read " + std::to_string(read) + " bytes of the image";
                return;
            }
            // GTK lets go of what it read a moment later, on its loop: freed
            // during the next save, it would hide that save's own memory.
            harness::wait_until([&] { return status_bytes("VmRSS") < resident + 8'000'000; }, std::chrono::seconds(5));
        }
    }
}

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
    harness::run_beside_gtk_loop([&] {
        measure(server.display(), figures);
        if (figures.error.empty()) measure_peaks(server.display(), figures);
    });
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

    std::printf("\n%-42s %10s %10s %10s\n", "peak resident MB above the start, 3 runs", "median", "min", "max");
    for (std::size_t i = 0; i < std::size(peak_image_bytes); ++i) {
        const std::string size = std::to_string(peak_image_bytes[i] / 1'000'000) + " MB image";
        row(("save, " + size).c_str(), figures.save_peak[i]);
        row(("GTK reads the " + size + " whole").c_str(), figures.whole_peak[i]);
    }
    bool met = true;
    for (std::size_t i = 0; i < std::size(peak_image_bytes); ++i) {
        const double highest = *std::max_element(figures.save_peak[i].begin(), figures.save_peak[i].end());
        met = met && highest < peak_target_mb;
        std::printf("save / whole read, %zu MB image: %.3f (medians); highest save %.1f MB (target < %.1f MB: %s)\n",
                    peak_image_bytes[i] / 1'000'000,
                    bench::median(figures.save_peak[i]) / bench::median(figures.whole_peak[i]), highest,
                    peak_target_mb, highest < peak_target_mb ? "met" : "MISSED");
    }
    return met ? 0 : 1;
}
