// Start-up to a visible, interactive page and memory at rest, of the
// application and of a bare WebKitGTK window showing the same page (the floor
// any web-view program pays), under Xvfb.
//
// Interactive: the page's own script has run and two frames have been drawn; a
// probe module placed after the page's script reports that moment. Memory: the
// proportional set size (PSS) of the program and every process it started
// (WebKit's web and network processes), a few seconds after that, summed.

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "window_session.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using bench::median;

constexpr int rounds = 5;
constexpr auto settle = 5s;

const char* probe = R"(
await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
const image = new Image();
image.src = "/report?id=ready&n=0&value=" + encodeURIComponent(JSON.stringify(performance.now()));
)";

// The PSS in kB of every process in the process group `group`.
long group_pss_kb(pid_t group) {
    long total = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid pgrp ...; comm may hold spaces.
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::string state;
        long parent = 0, process_group = 0;
        rest >> state >> parent >> process_group;
        if (process_group != group) continue;
        std::ifstream rollup(entry.path() / "smaps_rollup");
        for (std::string field; std::getline(rollup, field);)
            if (field.starts_with("Pss:")) total += std::stol(field.substr(4));
    }
    return total;
}

struct Sample {
    double startup_ms;
    double pss_mb;
};

std::expected<Sample, std::string> measure(const fs::path& dist, const fs::path& binary, bool plain) {
    harness::Session session;
    TRY(session.prepare({.window_manager = true, .microphone = false, .app_env = {}, .app_binary = binary}));
    session.server().serve_directory(dist);
    // The probe goes after the page's own module, so it runs once that has.
    const std::string index =
        TRY(bench::built_page_with(dist, "<script type=\"module\" src=\"/startup-probe.js\"></script>\n"));
    session.server().put("/", index);
    session.server().put("/startup-probe.js", probe);

    const auto start = harness::Clock::now();
    std::expected<void, std::string> launched;
    if (plain) {
        launched = session.app().start({.display = session.display(),
                                        .extra_env = {},
                                        .binary = binary,
                                        .args = {"http://localhost:1420/"}});
    } else {
        launched = session.launch();
    }
    if (!launched) return std::unexpected(launched.error());
    auto ready = session.server().wait_report("ready", 60s);
    const auto ready_at = harness::Clock::now();
    if (!ready) return std::unexpected("the page never became interactive\n" + session.diagnostics());
    std::this_thread::sleep_for(settle);
    const long pss = group_pss_kb(session.app().process().pid());
    session.shut_down();
    return Sample{std::chrono::duration<double, std::milli>(ready_at - start).count(), pss / 1024.0};
}

}  // namespace

int main() {
    const fs::path dist = harness::source_dir() / "dist";
    if (auto page = bench::built_page_with(dist, ""); !page) return bench::fail("startup", page.error());
    const fs::path plain = harness::build_dir() / "bench-tools" / "plain_webview";
    std::vector<double> app_ms, app_mb, plain_ms, plain_mb;
    // Alternating, so that both see the same load on a shared machine.
    for (int round = 0; round < rounds; ++round) {
        for (bool is_plain : {false, true}) {
            auto sample = measure(dist, is_plain ? plain : harness::app_binary(), is_plain);
            if (!sample) return bench::fail("startup", sample.error());
            (is_plain ? plain_ms : app_ms).push_back(sample->startup_ms);
            (is_plain ? plain_mb : app_mb).push_back(sample->pss_mb);
        }
    }
    std::printf("%-22s %8s %18s %16s\n", "", "rounds", "start-up ms (med)", "PSS MB (med)");
    std::printf("%-22s %8d %18.0f %16.1f\n", "quenwix", rounds, median(app_ms), median(app_mb));
    std::printf("%-22s %8d %18.0f %16.1f\n", "plain WebKitGTK window", rounds, median(plain_ms), median(plain_mb));
    std::printf("ratio (quenwix / plain): start-up %.2f, memory %.2f\n", median(app_ms) / median(plain_ms),
                median(app_mb) / median(plain_mb));
    return 0;
}
