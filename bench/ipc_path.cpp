// The whole path of a recording: the page calls transcribe_audio through the
// shell's IPC with the recording as its bytes (a Uint8Array, as the page sends
// it) or as a plain array of numbers (which the bridge turns into bytes), the
// back end puts the pieces together, decodes and checks the recording, and the
// reply travels back. Timed in the page from the call to the reply, on the
// real application under Xvfb; the back end's peak memory is read between the
// steps.
//
// The engine paths point nowhere, so every call ends right after the checks:
// what is measured is the IPC and the decoding, not speech recognition.

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "window_session.h"

using nlohmann::json;

namespace {

struct Plan {
    std::string name;
    size_t bytes;
    int runs;
    bool as_array;
};

// 20,000,000 bytes is the largest recording the back end accepts. The bytes
// come first, so that the peak after them is theirs.
const std::vector<Plan> plans = {
    {"20 MB bytes", 20'000'000, 5, false},
    {"1 MB bytes", 1'000'000, 7, false},
    {"1 MB array", 1'000'000, 7, true},
    {"20 MB array", 20'000'000, 5, true},
};

const char* page = R"(<!doctype html>
<html>
  <head><meta charset="utf-8"></head>
  <body>
    <p>IPC benchmark</p>
    <script src="/report.js"></script>
    <script src="/plan.js"></script>
    <script src="/bench.js"></script>
  </body>
</html>
)";

// A 16 kHz mono 16-bit WAV file of noise: realistic digits per byte in the JSON.
const char* script = R"(
function wav(size) {
  const bytes = new Uint8Array(size);
  const view = new DataView(bytes.buffer);
  const text = (offset, s) => { for (let i = 0; i < s.length; i++) bytes[offset + i] = s.charCodeAt(i); };
  text(0, "RIFF"); view.setUint32(4, size - 8, true); text(8, "WAVE");
  text(12, "fmt "); view.setUint32(16, 16, true); view.setUint16(20, 1, true); view.setUint16(22, 1, true);
  view.setUint32(24, 16000, true); view.setUint32(28, 32000, true); view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  text(36, "data"); view.setUint32(40, size - 44, true);
  let x = 12345;
  for (let i = 44; i < size; i++) { x = (Math.imul(x, 1103515245) + 12345) >>> 0; bytes[i] = x >>> 24; }
  return bytes;
}

const pause = (ms) => new Promise((done) => setTimeout(done, ms));

(async () => {
  // The back end's memory at rest is read while the page waits.
  report("ready", {});
  await pause(2000);
  for (const step of window.plan) {
    const recording = step.as_array ? Array.from(wav(step.bytes)) : wav(step.bytes);
    for (let run = 0; run < step.runs; run++) {
      const payload = { wav: recording, executable: "/nonexistent/whisper-cli", model: "/nonexistent/ggml-base.bin" };
      const start = performance.now();
      const outcome = await invokeSettled("transcribe_audio", payload);
      const ms = performance.now() - start;
      report(step.name, { ms, ok: outcome.ok,
                          reply: String(outcome.ok ? outcome.value : outcome.error).slice(0, 160) });
    }
    await pause(1000);
  }
})();
)";

// A line of /proc/PID/status, in kB.
double memory_kb(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field)) return std::stod(line.substr(field.size()));
    return 0;
}

}  // namespace

// Arguments meant for Google Benchmark programs (scripts/bench passes them to
// every program) are ignored.
int main() {
    json plan_json = json::array();
    for (auto& p : plans)
        plan_json.push_back({{"name", p.name}, {"bytes", p.bytes}, {"runs", p.runs}, {"as_array", p.as_array}});
    harness::Session session;
    if (auto started = bench::start_session(session, {.window_manager = false, .app_env = {}},
                                            {{"/", page},
                                             {"/plan.js", "window.plan = " + plan_json.dump() + ";\n"},
                                             {"/bench.js", script}});
        !started)
        return bench::fail("ipc_path", started.error());
    if (!session.server().wait_report("ready", std::chrono::seconds(60)))
        return bench::fail("ipc_path", "the page did not start", session.diagnostics());
    const pid_t app = session.app().process().pid();
    const double rest_mb = memory_kb(app, "VmRSS:") / 1024.0;

    std::printf("%-12s %5s %12s %12s %12s %10s %10s\n", "wav", "runs", "median ms", "min ms", "max ms", "MB/s",
                "peak MB");
    std::string reply;
    for (auto& p : plans) {
        // Generous: a 20 MB array is some 70 MB of JSON text each way through.
        auto values = session.server().wait_reports(p.name, p.runs, std::chrono::seconds(60 * p.runs));
        if (!values)
            return bench::fail("ipc_path", "no timings for " + p.name + " from the page", session.diagnostics());
        std::vector<double> ms;
        for (auto& v : *values) {
            json r = json::parse(v);
            ms.push_back(r["ms"].get<double>());
            reply = r["reply"].get<std::string>();
        }
        double m = bench::median(ms);
        std::printf("%-12s %5d %12.1f %12.1f %12.1f %10.1f %10.1f\n", p.name.c_str(), p.runs, m,
                    *std::min_element(ms.begin(), ms.end()), *std::max_element(ms.begin(), ms.end()),
                    (p.bytes / 1e6) / (m / 1000), memory_kb(app, "VmHWM:") / 1024.0);
    }
    std::printf("reply: %s\n", reply.c_str());
    std::printf("back end at rest: %.1f MB; peak MB is the most it has held since start-up\n", rest_mb);
    session.shut_down();
    return 0;
}
