// What the page sends of a recording, told by the sound itself. The
// microphone is a PulseAudio pipe source that this test writes in real time: a
// steady low tone, then from the instant of the press a rising chirp whose
// frequency says which moment after the press it is, then from the instant of
// the stop press a high marker tone. A stand-in engine keeps the WAV the page
// sent; its spectrum tells which moment each part of it holds, however slow the
// machine was while the test ran.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "built_page.h"
#include "fixture.h"

// Xlib's macros (None, Status, Bool...) come last, after every other header.
#include "shortcut_keys.h"

namespace fs = std::filesystem;

namespace {

constexpr int rate = 16000;
// Before the press.
constexpr double tone_hz = 250;
// From the press on: chirp_start_hz + chirp_hz_per_s × seconds since the press.
constexpr double chirp_start_hz = 500;
constexpr double chirp_hz_per_s = 1000;
// From the stop press on. The web view queues each channel of the microphone
// on its own, and the two can reach the page a render quantum (128 frames at
// the device's 44.1 kHz) apart; their mix then cancels every odd multiple of
// 172 Hz, 5 kHz nearly among them. A whole multiple of 44100/128 Hz comes
// through such a mix at full strength, whatever the number of quanta.
constexpr double marker_hz = 44100.0 * 15 / 128;
constexpr std::int64_t never = std::numeric_limits<std::int64_t>::max();

// The microphone: writes the sound of each moment into the pipe source as that
// moment comes. The press and the stop are sample numbers on its clock.
class ChirpMicrophone {
public:
    ~ChirpMicrophone() { stop(); }

    bool start(const fs::path& pipe) {
        fd_ = open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd_ < 0) return false;
        start_ = std::chrono::steady_clock::now();
        thread_ = std::thread([this] { run(); });
        return true;
    }

    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    std::int64_t now() const {
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_)
                   .count() *
               rate / 1000000;
    }

    // The chirp starts, or the marker, at sample `at`; `never` takes it back.
    void press(std::int64_t at) { press_ = at; }
    void stop_press(std::int64_t at) { stop_ = at; }

private:
    double frequency(std::int64_t n) const {
        const std::int64_t press = press_, stop = stop_;
        if (n < press) return tone_hz;
        if (n < stop) return chirp_start_hz + chirp_hz_per_s * double(n - press) / rate;
        return marker_hz;
    }

    void run() {
        std::vector<std::int16_t> block;
        while (running_) {
            const std::int64_t due = now();
            block.clear();
            for (; written_ < due; ++written_) {
                phase_ += 2 * std::numbers::pi * frequency(written_) / rate;
                if (phase_ > 2 * std::numbers::pi) phase_ -= 2 * std::numbers::pi;
                block.push_back(static_cast<std::int16_t>(0.25 * 32767 * std::sin(phase_)));
            }
            const char* bytes = reinterpret_cast<const char*>(block.data());
            size_t left = block.size() * sizeof(std::int16_t);
            while (left > 0) {
                ssize_t n = write(fd_, bytes, left);
                if (n <= 0) return;
                bytes += n;
                left -= size_t(n);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    int fd_ = -1;
    std::chrono::steady_clock::time_point start_;
    std::thread thread_;
    std::atomic<bool> running_{true};
    std::atomic<std::int64_t> press_{never}, stop_{never};
    std::int64_t written_ = 0;
    double phase_ = 0;
};

std::vector<float> wav_samples(const fs::path& path) {
    const std::string bytes = harness::read_text_file(path);
    std::vector<float> samples;
    for (size_t i = 44; i + 1 < bytes.size(); i += 2) {
        const auto low = static_cast<unsigned char>(bytes[i]), high = static_cast<unsigned char>(bytes[i + 1]);
        samples.push_back(static_cast<std::int16_t>(low | (high << 8)) / 32768.0f);
    }
    return samples;
}

// What one take's WAV holds, in seconds. Moments of the microphone are counted
// from the press; `lag` is how far each moment lies behind its place in the WAV.
struct Take {
    double length = 0;         // of the WAV
    double stop = 0;           // the stop press
    double lag = 0;            // median over the chirp
    double end_lag = 0;        // over its last 0.1 s
    double worst_jump = 0;     // the farthest any chirp frame lies from `lag`: a gap or an overlap
    double first_chirp = 0;    // the earliest chirp moment heard
    double last_chirp = 0;     // the latest
    double silent_before = 0;  // silence at the start of the WAV
    bool marker = false;       // audio from after the stop press reached the WAV
    double start() const { return -lag; }                 // the moment at the WAV's first sample
    double end() const { return length - end_lag - stop; }  // its last, from the stop press
};

// The strongest frequency of a frame, between DFT bins by a parabola.
double peak_frequency(const float* x, int size) {
    std::vector<double> magnitude(size / 2);
    for (int k = 1; k < size / 2; ++k) {
        double re = 0, im = 0;
        for (int n = 0; n < size; ++n) {
            const double hann = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * n / size);
            const double angle = 2 * std::numbers::pi * k * n / size;
            re += x[n] * hann * std::cos(angle);
            im -= x[n] * hann * std::sin(angle);
        }
        magnitude[k] = std::log(std::hypot(re, im) + 1e-12);
    }
    const int k = int(std::max_element(magnitude.begin() + 1, magnitude.end() - 1) - magnitude.begin());
    const double a = magnitude[k - 1], b = magnitude[k], c = magnitude[k + 1];
    const double shift = (a - 2 * b + c) != 0 ? 0.5 * (a - c) / (a - 2 * b + c) : 0;
    return (k + shift) * rate / size;
}

Take measure(const std::vector<float>& samples, double stop) {
    constexpr int frame = 512, hop = 80;
    Take take;
    take.length = double(samples.size()) / rate;
    take.stop = stop;
    struct Heard {
        double at, moment;
    };
    std::vector<Heard> chirp;
    const auto first_sound = std::find_if(samples.begin(), samples.end(), [](float x) { return std::abs(x) > 0.001f; });
    take.silent_before = double(first_sound - samples.begin()) / rate;
    for (size_t from = 0; from + frame <= samples.size(); from += hop) {
        // A frame that is partly silent places its sound off its centre.
        bool silent = false;
        for (int quarter = 0; quarter < 4; ++quarter) {
            double energy = 0;
            for (int n = quarter * frame / 4; n < (quarter + 1) * frame / 4; ++n)
                energy += samples[from + n] * samples[from + n];
            silent = silent || std::sqrt(energy / (frame / 4)) < 0.02;
        }
        const double at = (from + frame / 2.0) / rate;
        if (silent) continue;
        const double hz = peak_frequency(&samples[from], frame);
        const double moment = (hz - chirp_start_hz) / chirp_hz_per_s;
        // The chirp stays below 4 kHz in takes of up to 3.5 s.
        if (hz > marker_hz - 500) take.marker = true;
        // Frames astride the press or the stop hold two sounds at once.
        else if (moment > 0.03 && moment < stop - 0.03) chirp.push_back({at, moment});
    }
    if (chirp.empty()) return take;
    std::vector<double> lags;
    for (const auto& heard : chirp) lags.push_back(heard.at - heard.moment);
    std::nth_element(lags.begin(), lags.begin() + lags.size() / 2, lags.end());
    take.lag = lags[lags.size() / 2];
    std::vector<double> last;
    for (size_t i = chirp.size() > 20 ? chirp.size() - 20 : 0; i < chirp.size(); ++i)
        last.push_back(chirp[i].at - chirp[i].moment);
    std::nth_element(last.begin(), last.begin() + last.size() / 2, last.end());
    take.end_lag = last[last.size() / 2];
    take.first_chirp = chirp.front().moment;
    take.last_chirp = chirp.back().moment;
    for (const auto& heard : chirp) take.worst_jump = std::max(take.worst_jump, std::abs(heard.at - heard.moment - take.lag));
    return take;
}

class RecordingEdgesTest : public WindowTest {
protected:
    harness::Session::Options options() override {
        return {.window_manager = true,
                .microphone = true,
                .app_env = {"QUENWIX_WHISPER_CLI=" + (harness::build_dir() / "tests" / "stand_in_engine").string(),
                            "QUENWIX_WHISPER_MODEL=" + instructions.string()},
                .app_binary = {},
                .microphone_pipe = scratch.path() / "microphone.fifo"};
    }

    // A recorder that always listens, as a desktop's level meter would: the
    // pipe source reads its FIFO only while someone records, and without one
    // the FIFO would hold seconds of sound from before the press.
    void keep_the_source_running() {
        const fs::path home = session.app().home();
        auto recorder = harness::Child::spawn({.argv = {"parec", "--device=microphone", "--raw", "--latency-msec=20"},
                                               .env = {harness::path_variable(), "HOME=" + home.string(),
                                                       "XDG_RUNTIME_DIR=" + (home / "runtime").string()},
                                               .stdout_path = {},
                                               .stderr_path = scratch.path() / "parec.txt",
                                               .pass_fd = -1});
        ASSERT_TRUE(recorder) << recorder.error();
        listener = std::move(*recorder);
    }

    harness::TempDir scratch;
    const fs::path instructions = scratch.path() / "engine.bin";
    const fs::path sent = scratch.path() / "sent.wav";
    harness::Child listener;
};

}  // namespace

TEST_F(RecordingEdgesTest, the_wav_holds_what_was_said_up_to_the_stop_press) {
    const fs::path dist = harness::built_page_dir();
    ASSERT_TRUE(fs::exists(dist / "index.html")) << dist << " is not built; make page builds it";
    std::ofstream(instructions) << "copy " << sent.string() << "\ntranscript 4f6b2e\n";  // "Ok."

    keep_the_source_running();
    if (HasFatalFailure()) return;
    ChirpMicrophone microphone;
    ASSERT_TRUE(microphone.start(scratch.path() / "microphone.fifo"));

    harness::serve_built_page(session.server());
    std::string index = harness::read_text_file(dist / "index.html");
    index.insert(index.find("</head>"), R"(<script src="/seed.js"></script>
<script src="/report.js"></script>
<script type="module" src="/observer.js"></script>
)");
    session.server().put("/", index);
    session.server().put("/seed.js", R"(
localStorage.setItem("quenwix.settings",
  JSON.stringify({ autoStart: false, autoInsert: false, silenceSeconds: 0, shortcutMode: "toggle" }));
)");
    auto launched = session.launch();
    ASSERT_TRUE(launched) << launched.error();
    ASSERT_FALSE(window().empty());
    ASSERT_TRUE(session.server().wait_report("page-ready", 30s))
        << harness::states_seen(session.server()) << "; " << session.diagnostics();
    harness::ShortcutKeys keys(session.display());
    ASSERT_TRUE(keys.open());

    constexpr int takes = 3;
    for (int run = 1; run <= takes; ++run) {
        std::this_thread::sleep_for(1s);
        const std::int64_t press = microphone.now();
        microphone.press(press);
        keys.tap();
        ASSERT_TRUE(session.server().wait_reports("state:Listening…", run, 30s))
            << "take " << run << " did not start; " << harness::states_seen(session.server()) << "; "
            << session.diagnostics();
        // Three seconds from the press, and at least one of them heard.
        const auto listening = microphone.now() - press;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::max<std::int64_t>(3000 - listening * 1000 / rate, 1000)));
        const std::int64_t stop = microphone.now();
        microphone.stop_press(stop);
        keys.tap();
        ASSERT_TRUE(session.server().wait_reports("state:Ready to insert", run, 30s))
            << "take " << run << " was not transcribed; " << harness::states_seen(session.server()) << "; "
            << session.diagnostics();
        const auto samples = wav_samples(sent);
        microphone.press(never);
        microphone.stop_press(never);

        const Take take = measure(samples, double(stop - press) / rate);
        std::printf("take %d: %.2f s of WAV, %.2f s silent first; lag %.3f s; first sample from %+.3f s of the "
                    "press, last from %+.3f s of the stop press; chirp heard %.3f..%.3f s of %.3f s; worst jump "
                    "%.3f s; after the stop %s\n",
                    run, take.length, take.silent_before, take.lag, take.start(), take.end(), take.first_chirp,
                    take.last_chirp, take.stop, take.worst_jump, take.marker ? "heard" : "not heard");
        // The start and the gaps are measured, not held to: the web view opens
        // the microphone 0.1 to 0.25 s after the press and repeats about 0.13 s
        // of sound once soon after the capture starts.
        EXPECT_GE(take.end(), -0.005) << "take " << run << " lost what was said before the stop press";
        EXPECT_TRUE(take.marker) << "take " << run << " holds nothing from after the stop press";
    }
}
