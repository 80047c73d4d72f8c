// How long the page waits for insert_text_into_app to answer, on the real
// application under Xvfb: the 200 ms hand-over and the 120 ms clipboard settle
// are fixed, everything above them is the cost of the IPC, the clipboard and
// the keystroke. The page also watches the clipboard after each answer until
// its old text is back, to show that the 600 ms restore comes after the answer
// and not inside it. A second series does the same over a 10 MB image that
// another program holds on the clipboard, which is saved (read in full)
// within the answer and served again by Quenwix afterwards.

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "window_session.h"

using nlohmann::json;

namespace {

// The page gets this count through /plan.js, and main waits for the same number of "run" reports,
// so changing it here keeps both sides in step.
constexpr int runs = 15;
constexpr int image_runs = 7;
constexpr std::size_t image_bytes = 10'000'000;
// Subtracted from the medians to leave the variable cost. The printed labels spell out 320 ms (and
// 30 ms for the allowance) as plain text, so they have to be edited along with these constants.
constexpr double fixed_waits_ms = 200 + 120;
constexpr double restore_delay_ms = 600;
constexpr double allowed_overhead_ms = 30;

const char* page = R"(<!doctype html>
<html>
  <head><meta charset="utf-8"></head>
  <body>
    <p>Insertion benchmark</p>
    <script src="/report.js"></script>
    <script src="/plan.js"></script>
    <script src="/bench.js"></script>
  </body>
</html>
)";

// Each run saves a different text, so reading it back cannot match what an earlier run left
// behind. Both times count from the same start, which lets main subtract them; after 5000 ms the
// polling gives up and restored stays null. The step loader asks for the same number every 20 ms
// until that script loads, so steps must be numbered from 0 without gaps. It does not wait for
// timed to finish: main keeps the steps apart by putting the next one only after the last report.
const char* script = R"(
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

(async () => {
  for (let run = 0; run < window.runs; run++) {
    const saved = "saved text " + run;
    await window.quenwix.invoke("plugin:clipboard-manager|write_text", { text: saved });
    const start = performance.now();
    const outcome = await invokeSettled("insert_text_into_app", { text: "dictated text " + run + "\n" });
    const answer = performance.now() - start;
    let restored = null;
    while (performance.now() - start < 5000) {
      const now = await invokeSettled("plugin:clipboard-manager|read_text");
      if (now.ok && now.value === saved) { restored = performance.now() - start; break; }
      await pause(5);
    }
    report("run", { answer, restored, ok: outcome.ok, error: outcome.ok ? null : outcome.error });
    await pause(100);
  }
  // Then the steps the driver puts at /step-N.js, one after another.
  for (let n = 0; ; n++) {
    for (;;) {
      const loaded = await new Promise((resolve) => {
        const step = document.createElement("script");
        step.src = "/step-" + n + ".js";
        step.onload = () => { step.remove(); resolve(true); };
        step.onerror = () => { step.remove(); resolve(false); };
        document.body.appendChild(step);
      });
      if (loaded) break;
      await pause(20);
    }
  }
})();
window.timed = async (id, text) => {
  const start = performance.now();
  const outcome = await invokeSettled("insert_text_into_app", { text });
  report(id, { answer: performance.now() - start, ok: outcome.ok, error: outcome.ok ? null : outcome.error });
};
)";

}  // namespace

// Arguments meant for Google Benchmark programs (scripts/bench passes them to
// every program) are ignored.
int main() {
    harness::Session session;
    if (auto started = bench::start_session(
            session, {.window_manager = true, .app_env = {}},
            {{"/", page}, {"/plan.js", "window.runs = " + std::to_string(runs) + ";\n"}, {"/bench.js", script}});
        !started)
        return bench::fail("insert_answer", started.error());

    // The limit is 10 * 15 + 60 = 210 seconds. A run whose old text never returns costs the page
    // about 5 seconds of polling and is still reported, so it shows up as a null below and not as
    // a timeout here.
    auto values = session.server().wait_reports("run", runs, std::chrono::seconds(10 * runs + 60));
    if (!values) return bench::fail("insert_answer", "the page reported too few runs", session.diagnostics());
    std::vector<double> answers, restores, gaps;
    for (auto& v : *values) {
        json r = json::parse(v);
        // Checked first because the page polls the clipboard after a failed insertion too, so such
        // a run can still carry a plausible restored time.
        if (!r["ok"].get<bool>()) {
            std::fprintf(stderr, "insert_answer: the insertion failed: %s\n", r["error"].dump().c_str());
            return 1;
        }
        // This has to come before the number is read, since get<double>() throws on a null.
        if (r["restored"].is_null()) {
            std::fprintf(stderr, "insert_answer: the old clipboard text never came back\n");
            return 1;
        }
        answers.push_back(r["answer"].get<double>());
        restores.push_back(r["restored"].get<double>());
        // Answered at 330 ms and restored at 935 ms, for example, gives a gap of 605 ms.
        gaps.push_back(restores.back() - answers.back());
    }

    // The image series: another program's 10 MB image on the clipboard.
    const std::string owner = (harness::build_dir() / "tests" / "clipboard_owner").string();
    // Tells only that some owner offers a PNG, not which one. Empty output from xclip counts as no
    // image.
    const auto offers_image = [&] {
        return harness::run_command(session.display(), "xclip -selection clipboard -o -t TARGETS 2>/dev/null")
                   .output.find("image/png") != std::string::npos;
    };
    std::vector<double> image_answers, image_backs;
    for (int run = 0; run < image_runs; ++run) {
        // Quenwix still offers the last run's image: another owner in between
        // keeps that from passing for the new one.
        harness::run_command(session.display(), "echo between runs | xclip -selection clipboard -i >/dev/null 2>&1");
        if (!harness::wait_until([&] { return !offers_image(); }, std::chrono::seconds(10))) {
            std::fprintf(stderr, "insert_answer: the last run's image stayed on the clipboard\n");
            return 1;
        }
        // The subshell leaves the owner running in the background, so the command can return while
        // the image stays on offer. The quotes allow spaces in the build path.
        harness::run_command(session.display(),
                             "('" + owner + "' image/png bytes:" + std::to_string(image_bytes) + " >/dev/null 2>&1 &)");
        if (!harness::wait_until(offers_image, std::chrono::seconds(10))) {
            std::fprintf(stderr, "insert_answer: the image never reached the clipboard\n");
            return 1;
        }
        const std::string id = "image " + std::to_string(run);
        // Putting the file starts the run, as the page is already asking for it, so the image must
        // be on the clipboard by now. For run 0 the script reads timed("image 0", "dictated over
        // an image\n"); the doubled backslash leaves the escape for JavaScript, where a raw line
        // break would end the string with a syntax error.
        session.server().put("/step-" + std::to_string(run) + ".js",
                             "timed(" + json(id).dump() + ", \"dictated over an image\\n\");\n");
        auto value = session.server().wait_report(id, std::chrono::seconds(30));
        // Taken before the report is parsed, on this process's clock: the wait for the image is
        // timed here, unlike the answer, which the page times.
        const auto answered = harness::Clock::now();
        if (!value) {
            std::fprintf(stderr, "insert_answer: no answer over the image\n%s\n", session.diagnostics().c_str());
            return 1;
        }
        json r = json::parse(*value);
        if (!r["ok"].get<bool>()) {
            std::fprintf(stderr, "insert_answer: the insertion failed: %s\n", r["error"].dump().c_str());
            return 1;
        }
        // Each poll runs xclip and then pauses 5 ms, so the time recorded below can be late by
        // about that much.
        if (!harness::wait_until(offers_image, std::chrono::seconds(5), std::chrono::milliseconds(5))) {
            std::fprintf(stderr, "insert_answer: the image never came back\n");
            return 1;
        }
        image_answers.push_back(r["answer"].get<double>());
        image_backs.push_back(std::chrono::duration<double, std::milli>(harness::Clock::now() - answered).count());
    }
    // Done once, after the last run, and before the shutdown, because an X11 clipboard owner has
    // to be alive to hand over its data.
    const auto read_back = harness::run_command(
        session.display(), "xclip -selection clipboard -o -t image/png 2>/dev/null | wc -c");
    // The leading zero turns empty output into 0, where std::stoul would throw; "010000000" still
    // reads as 10,000,000. Only the length is compared, not the content.
    const bool image_whole = std::stoul("0" + read_back.output) == image_bytes;
    session.shut_down();

    const double answer = bench::median(answers);
    // The restore check below needs the slowest answer, because a median would hide a single one
    // that waited for the restore.
    const double slowest = *std::max_element(answers.begin(), answers.end());
    const std::string title = "insert_text_into_app, " + std::to_string(runs) + " runs";
    std::printf("%-30s %10s %10s %10s\n", title.c_str(), "median ms", "min ms", "max ms");
    std::printf("%-30s %10.1f %10.1f %10.1f\n", "answer", answer, *std::min_element(answers.begin(), answers.end()),
                slowest);
    std::printf("%-30s %10.1f\n", "answer - fixed 320 ms waits", answer - fixed_waits_ms);
    std::printf("%-30s %10.1f %10.1f %10.1f\n", "old text back on clipboard", bench::median(restores),
                *std::min_element(restores.begin(), restores.end()),
                *std::max_element(restores.begin(), restores.end()));
    std::printf("%-30s %10.1f %10.1f %10.1f\n", "restore after answer", bench::median(gaps),
                *std::min_element(gaps.begin(), gaps.end()), *std::max_element(gaps.begin(), gaps.end()));

    const double image_answer = bench::median(image_answers);
    std::printf("%-30s %10.1f %10.1f %10.1f\n", "answer over a 10 MB image", image_answer,
                *std::min_element(image_answers.begin(), image_answers.end()),
                *std::max_element(image_answers.begin(), image_answers.end()));
    std::printf("%-30s %10.1f\n", "  - fixed 320 ms waits", image_answer - fixed_waits_ms);
    std::printf("%-30s %10.1f %10.1f %10.1f\n", "image back after answer", bench::median(image_backs),
                *std::min_element(image_backs.begin(), image_backs.end()),
                *std::max_element(image_backs.begin(), image_backs.end()));
    std::printf("image read back whole by another program: %s\n", image_whole ? "yes" : "NO");

    // Judged on medians, so one slow run does not miss the target: 345 ms leaves 25 and passes,
    // 351 ms leaves 31 and fails. The image series gets no extra allowance for reading 10 MB.
    const bool within = answer - fixed_waits_ms <= allowed_overhead_ms &&
                        image_answer - fixed_waits_ms <= allowed_overhead_ms;
    // Had the answer waited for the restore, the clipboard would already hold
    // the old text when the answer came.
    const bool restore_outside = slowest < fixed_waits_ms + restore_delay_ms &&
                                 *std::min_element(gaps.begin(), gaps.end()) > 0;
    std::printf("target (320 ms + at most 30 ms): %s; restore outside the answer: %s\n", within ? "met" : "MISSED",
                restore_outside ? "yes" : "NO");
    // A missed time target is only printed; the exit code depends on the restore and on the
    // image's length.
    return restore_outside && image_whole ? 0 : 1;
}
