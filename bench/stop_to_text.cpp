// From the stop press to the text in the window: the real application with
// the page as built, recording from a PulseAudio microphone (a pipe source fed
// with bursts of a tone, as a voice comes in words) through
// the web view's whole capture path, and a stand-in engine that answers at
// once, so that what is measured is the page's and the capture's share. The
// shortcut goes in through XTest on the bench's own X connection; the page
// reports when it shows the text on the same wall clock.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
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

constexpr int runs = 12;
constexpr auto recording = 2s;

constexpr const char* seed_js = R"(
localStorage.setItem("quenwix.settings",
  JSON.stringify({ autoStart: false, autoInsert: false, silenceSeconds: 0, shortcutMode: "toggle" }));
)";

// Reports, on the wall clock, when the page starts recording and when it shows
// the transcript.
constexpr const char* observer_js = R"(
const wall = () => performance.timeOrigin + performance.now();
const state = document.getElementById("state");
new MutationObserver(() => {
  const text = state.textContent;
  report("state", text);
  if (text === "Listening…") report("recording", { at: wall() });
  if (text === "Ready to insert") report("text", { at: wall() });
}).observe(state, { childList: true, characterData: true, subtree: true });
const record = document.getElementById("record");
const ready = setInterval(() => {
  if (record.disabled) return;
  clearInterval(ready);
  report("ready", true);
}, 50);
)";

double wall_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Writes 0.2 s of a 300 Hz tone and 0.2 s of silence, over and over, into the
// microphone's pipe as the time comes.
class Voice {
public:
    explicit Voice(const fs::path& pipe) : fd_(open(pipe.c_str(), O_WRONLY | O_CLOEXEC)) {
        if (fd_ >= 0) thread_ = std::thread([this] { run(); });
    }
    ~Voice() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    bool open_() const { return fd_ >= 0; }

private:
    void run() {
        const auto start = std::chrono::steady_clock::now();
        std::int64_t written = 0;
        std::vector<std::int16_t> block;
        while (running_) {
            const std::int64_t due =
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count() *
                16 / 1000;
            block.clear();
            for (; written < due; ++written) {
                const bool on = (written / 3200) % 2 == 0;
                block.push_back(on ? std::int16_t(8000 * std::sin(2 * 3.14159265 * 300 * written / 16000.0)) : 0);
            }
            if (!block.empty() && write(fd_, block.data(), block.size() * 2) < 0) return;
            std::this_thread::sleep_for(5ms);
        }
    }
    int fd_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

int fail(const std::string& what, const harness::Session& session) {
    return bench::fail("stop_to_text", what, session.diagnostics());
}

}  // namespace

int main() {
    const fs::path dist = harness::source_dir() / "dist";
    auto index = bench::built_page_with(dist, R"(<script src="/seed.js"></script>
<script src="/report.js"></script>
<script type="module" src="/observer.js"></script>
)");
    if (!index) return bench::fail("stop_to_text", index.error());
    harness::TempDir scratch;
    const fs::path model = scratch.path() / "engine.bin";
    std::ofstream(model) << "transcript 4f6b2e\n";  // "Ok.", at once

    harness::Session session;
    if (auto started = bench::start_session(
            session,
            {.window_manager = true,
             .microphone = true,
             .app_env = {"QUENWIX_WHISPER_CLI=" + (harness::build_dir() / "tests" / "stand_in_engine").string(),
                         "QUENWIX_WHISPER_MODEL=" + model.string()},
             .app_binary = {},
             .microphone_pipe = scratch.path() / "microphone.fifo"},
            {{"/", *index},
             {"/seed.js", seed_js},
             {"/report.js", harness::read_text_file(harness::pages_dir() / "report.js")},
             {"/observer.js", observer_js}},
            dist);
        !started)
        return fail(started.error(), session);
    // A recorder that always listens, as a desktop's level meter would: the
    // pipe source reads its FIFO only while someone records.
    const fs::path home = session.app().home();
    auto listener = harness::Child::spawn({.argv = {"parec", "--device=microphone", "--raw", "--latency-msec=20"},
                                           .env = {harness::path_variable(), "HOME=" + home.string(),
                                                   "XDG_RUNTIME_DIR=" + (home / "runtime").string()},
                                           .stdout_path = {},
                                           .stderr_path = {},
                                           .pass_fd = -1});
    if (!listener) return fail(listener.error(), session);
    Voice voice(scratch.path() / "microphone.fifo");
    if (!voice.open_()) return fail("cannot open the microphone's pipe", session);
    auto& server = session.server();
    if (!session.app().wait_window()) return fail("no window", session);
    if (!server.wait_report("ready", 30s)) return fail("the page did not get ready", session);
    std::this_thread::sleep_for(2s);

    harness::ShortcutKeys keys(session.display());
    if (!keys.open()) return fail("cannot open the display", session);

    std::vector<double> to_text;
    for (int run = 1; run <= runs; ++run) {
        keys.tap();
        if (!server.wait_reports("recording", run, 30s)) return fail("no recording at press " + std::to_string(run), session);
        std::this_thread::sleep_for(recording);
        const double stopped = wall_ms();
        keys.tap();
        auto texts = server.wait_reports("text", run, 30s);
        if (!texts) {
            std::string seen;
            if (auto states = server.wait_reports("state", 1, 0ms))
                for (size_t n = 1; auto more = server.wait_reports("state", n, 0ms); ++n) seen = more->back();
            return fail("no text after stop " + std::to_string(run) + " (the page shows " + seen + ")", session);
        }
        to_text.push_back(json::parse(texts->back())["at"].get<double>() - stopped);
        std::this_thread::sleep_for(500ms);
    }

    std::printf("%-28s %5s %10s %10s %10s\n", "step", "runs", "median ms", "min ms", "max ms");
    std::printf("%-28s %5d %10.1f %10.1f %10.1f\n", "stop press -> text (2 s)", runs, bench::median(to_text),
                *std::min_element(to_text.begin(), to_text.end()), *std::max_element(to_text.begin(), to_text.end()));
    session.shut_down();
    return 0;
}
