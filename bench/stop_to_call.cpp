// The page's time from the end of a recording to the transcribe_audio call
// (making the WAV file and starting the call that sends it), in the real web
// view under Xvfb, for 10 seconds and 10 minutes of audio. The page's own
// modules are bundled for the run from web/bench/stop-to-call.ts.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "window_session.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The name does double duty: it is the report id that main waits for and the label of the printed
// row. The run count is both the number of reports awaited and the factor that scales the wait.
struct Plan {
    std::string name;
    int runs;
};
const std::vector<Plan> plans = {{"10 s", 15}, {"10 min", 5}};

// A module script is deferred until the document is parsed, so the plain script before it has
// already run when the measuring module starts.
const char* page = R"(<!doctype html>
<html>
  <head><meta charset="utf-8"></head>
  <body>
    <p>From stop to the call</p>
    <script src="/report.js"></script>
    <script type="module" src="/stop-to-call.js"></script>
  </body>
</html>
)";

}  // namespace

int main() {
    const fs::path web = harness::source_dir() / "web";
    harness::TempDir scratch;
    const fs::path bundle = scratch.path() / "stop-to-call.js";
    // The single quotes keep a path with spaces in one piece when the shell splits the command.
    const std::string command = "'" + (web / "node_modules" / ".bin" / "esbuild").string() + "' '" +
                                (web / "bench" / "stop-to-call.ts").string() +
                                "' --bundle --format=esm --log-level=warning --outfile='" + bundle.string() + "'";
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "stop_to_call: could not bundle the page's modules (make setup installs esbuild)\n");
        return 1;
    }

    harness::Session session;
    // The bundle is read into memory here, so esbuild must have finished writing it by now.
    if (auto started = bench::start_session(
            session, {.window_manager = false, .microphone = false, .app_env = {}, .app_binary = {}},
            {{"/", page},
             {"/report.js", harness::read_text_file(harness::pages_dir() / "report.js")},
             {"/stop-to-call.js", harness::read_text_file(bundle)}});
        !started)
        return bench::fail("stop_to_call", started.error());

    std::printf("%-8s %5s %12s %12s %12s %12s\n", "audio", "runs", "median ms", "min ms", "max ms", "WAV MB");
    std::string outcome;
    for (const Plan& plan : plans) {
        // The limit is one minute per run, for the whole plan: 15 minutes for the 15 short runs, 5
        // minutes for the 5 long ones.
        auto values = session.server().wait_reports(plan.name, plan.runs, std::chrono::seconds(60 * plan.runs));
        if (!values) return bench::fail("stop_to_call", "no timings for " + plan.name, session.diagnostics());
        std::vector<double> ms;
        // Each report overwrites the size, so the row shows the last run's, in decimal megabytes:
        // 1,500,000 bytes print as 1.5.
        double bytes = 0;
        for (const auto& value : *values) {
            json r = json::parse(value);
            ms.push_back(r["ms"].get<double>());
            bytes = r["bytes"].get<double>();
            outcome = r["outcome"].get<std::string>();
        }
        std::printf("%-8s %5d %12.1f %12.1f %12.1f %12.1f\n", plan.name.c_str(), plan.runs, bench::median(ms),
                    *std::min_element(ms.begin(), ms.end()), *std::max_element(ms.begin(), ms.end()), bytes / 1e6);
    }
    // Declared outside the loop, the reply is the one from the last report of the last plan.
    std::printf("the calls' reply: %s\n", outcome.c_str());
    session.shut_down();
    return 0;
}
