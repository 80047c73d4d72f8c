// The dictation shortcut's share of a dictation in the real window under Xvfb
// and openbox, with the page as built and the web view's fake microphone:
// from the key press to the page showing that it records (the window already
// in front), and from the release of a held press to the transcribe_audio
// call after 10 s of recording. The keys go in through XTest on the bench's
// own X connection; the page reports its times on the same wall clock. The
// steps in between (the page taking the press, the page's stop) show where
// the time goes.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "window_session.h"
// Xlib's macros (None, Status, Bool...) come last, after every other header.
#include "shortcut_keys.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr int press_runs = 15;
constexpr int hold_runs = 5;
constexpr auto hold_recording = 10s;

// Starting on focus and inserting would move the window; neither is measured.
constexpr const char* seed_js = R"(
localStorage.setItem("quenwix.settings",
  JSON.stringify({ autoStart: false, autoInsert: false, silenceSeconds: 0, shortcutMode: "toggle-and-hold" }));
)";

// Reports, on the wall clock, when the page shows that it records, when the
// transcribe_audio call leaves, and each return to idle.
constexpr const char* observer_js = R"(
const wall = () => performance.timeOrigin + performance.now();
const recorder = document.querySelector(".recorder");
let shown = recorder.dataset.state;
new MutationObserver(() => {
  const phase = recorder.dataset.state;
  if (phase === shown) return;
  shown = phase;
  if (phase === "starting") report("starting", { at: wall() });
  if (phase === "recording") report("recording", { at: wall() });
  if (phase === "idle") report("idle", true);
}).observe(recorder, { attributes: true, attributeFilter: ["data-state"] });
new PerformanceObserver((list) => {
  for (const entry of list.getEntries())
    if (entry.name === "quenwix:transcribe-call") report("call", { at: performance.timeOrigin + entry.startTime });
    else if (entry.name === "quenwix:stop") report("stop", { at: performance.timeOrigin + entry.startTime });
}).observe({ type: "mark" });
report("ready", true);
)";

double wall_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double at_of(const std::string& value) { return json::parse(value)["at"].get<double>(); }

void print(const char* name, const std::vector<double>& ms) {
    std::printf("%-34s %5zu %10.1f %10.1f %10.1f\n", name, ms.size(), bench::median(ms),
                *std::min_element(ms.begin(), ms.end()), *std::max_element(ms.begin(), ms.end()));
}

int fail(const std::string& what, const harness::Session& session) {
    return bench::fail("shortcut_to_recording", what, session.diagnostics());
}

}  // namespace

int main() {
    const fs::path dist = harness::source_dir() / "dist";
    auto index = bench::built_page_with(dist, R"(<script src="/seed.js"></script>
<script src="/report.js"></script>
<script type="module" src="/observer.js"></script>
)");
    if (!index) return bench::fail("shortcut_to_recording", index.error());
    harness::TempDir scratch;
    const fs::path model = scratch.path() / "model.bin";
    std::ofstream(model) << "not a model: the stand-in engine does not read it";

    harness::Session session;
    if (auto started = bench::start_session(
            session,
            {.window_manager = true,
             .microphone = false,
             .app_env = {"QUENWIX_WHISPER_CLI=" + (harness::build_dir() / "tests" / "stand_in_engine").string(),
                         "QUENWIX_WHISPER_MODEL=" + model.string()},
             .app_binary = harness::test_app_binary()},
            {{"/", *index},
             {"/seed.js", seed_js},
             {"/report.js", harness::read_text_file(harness::pages_dir() / "report.js")},
             {"/observer.js", observer_js}},
            dist);
        !started)
        return fail(started.error(), session);
    auto& server = session.server();
    auto window = session.app().wait_window();
    if (!window) return fail("no window", session);
    harness::run_command(session.display(), "xdotool windowactivate --sync " + *window);
    if (!server.wait_report("ready", 30s)) return fail("the page did not load", session);
    // The speech setup and the microphone list settle first.
    std::this_thread::sleep_for(2s);

    harness::ShortcutKeys keys(session.display());
    if (!keys.open()) return fail("cannot open the display", session);

    // Press to start (a tap: the recording runs on), press again to stop.
    std::vector<double> to_starting, to_recording;
    size_t idle = 0;
    for (int run = 1; run <= press_runs; ++run) {
        const double pressed = wall_ms();
        keys.down();
        keys.up();
        auto recording = server.wait_reports("recording", run, 30s);
        if (!recording) return fail("no recording after press " + std::to_string(run), session);
        to_recording.push_back(at_of(recording->back()) - pressed);
        auto starting = server.wait_reports("starting", run, 0ms);
        if (starting) to_starting.push_back(at_of(starting->back()) - pressed);
        std::this_thread::sleep_for(300ms);
        keys.down();
        keys.up();
        if (!server.wait_reports("idle", ++idle, 60s)) return fail("the recording did not end", session);
        std::this_thread::sleep_for(300ms);
    }

    // Hold to talk for 10 s; the release stops and sends the recording. The
    // taps above may have sent their short recordings too.
    size_t earlier_calls = 0, earlier_stops = 0;
    while (server.wait_reports("call", earlier_calls + 1, 0ms)) ++earlier_calls;
    while (server.wait_reports("stop", earlier_stops + 1, 0ms)) ++earlier_stops;
    std::vector<double> to_stop, to_call;
    for (int run = 1; run <= hold_runs; ++run) {
        keys.down();
        if (!server.wait_reports("recording", press_runs + run, 30s)) return fail("the hold recorded nothing", session);
        std::this_thread::sleep_for(hold_recording);
        const double released = wall_ms();
        keys.up();
        auto calls = server.wait_reports("call", earlier_calls + run, 60s);
        if (!calls) return fail("no transcribe_audio call after release " + std::to_string(run), session);
        to_call.push_back(at_of(calls->back()) - released);
        if (auto stops = server.wait_reports("stop", earlier_stops + run, 0ms))
            to_stop.push_back(at_of(stops->back()) - released);
        if (!server.wait_reports("idle", ++idle, 60s)) return fail("the transcription did not end", session);
        std::this_thread::sleep_for(300ms);
    }

    std::printf("%-34s %5s %10s %10s %10s\n", "step", "runs", "median ms", "min ms", "max ms");
    print("press -> starting (in front)", to_starting);
    print("press -> recording (in front)", to_recording);
    print("release -> stopped (10 s)", to_stop);
    print("release -> transcribe_audio (10 s)", to_call);
    session.shut_down();
    return 0;
}
