// A recording made the way the page makes it goes through the real window, the
// real IPC and the real whisper-cli, and the transcript comes back to the page.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "fixture.h"
#include "target.h"
#include "x11_window.h"

namespace fs = std::filesystem;
using nlohmann::json;
using harness::cached_whisper_cli;
using harness::shell_quoted;

namespace {

// Scratch space for one test, removed with everything in it when the object goes out of scope. The
// name holds the process id, so test processes running side by side do not share files. Within one
// process the path is the same each time, so two of these must not be alive together: the first to
// end would delete the other's files.
class ScratchDir {
public:
    ScratchDir() : path_(fs::temp_directory_path() / ("quenwix-transcribe-" + std::to_string(getpid()))) {
        fs::create_directories(path_);
    }
    ~ScratchDir() {
        // The overload taking an error code does not report a failed removal by throwing; an
        // exception leaving a destructor would end the whole test run.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// `words` spoken by espeak-ng, as the page records them: 16 kHz mono 16-bit PCM.
std::vector<unsigned char> spoken_recording(const ScratchDir& scratch, const std::string& words) {
    const fs::path spoken = scratch.path() / "spoken.wav", recording = scratch.path() / "recording.wav";
    // The words stand between plain single quotes rather than going through shell_quoted, so they
    // must not contain an apostrophe. sox runs only if espeak-ng succeeded, and a failure of
    // either gives an empty vector, which callers must check.
    if (std::system(("espeak-ng -w " + shell_quoted(spoken) + " '" + words + "'").c_str()) != 0 ||
        std::system(("sox " + shell_quoted(spoken) + " -r 16000 -c 1 -b 16 -e signed-integer " + shell_quoted(recording))
                        .c_str()) != 0)
        return {};
    std::ifstream in(recording, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST_F(WindowTest, the_page_gets_the_transcript_of_a_recording_from_the_real_engine) {
    const fs::path engine = cached_whisper_cli();
    if (!fs::exists(engine)) GTEST_SKIP() << "no whisper-cli at " << engine << "; scripts/whisper-cli builds it";

    ScratchDir scratch;
    const fs::path model = scratch.path() / "phrase.bin";
    const std::string phrase = "Dictation reaches the page.";
    // What is spoken does not affect the result: the model answers any recording with the phrase,
    // so the transcript can be compared exactly.
    const auto wav = spoken_recording(scratch, "hello from the window");
    ASSERT_FALSE(wav.empty()) << "espeak-ng or sox failed";
    ASSERT_TRUE(harness::make_phrase_model(model, phrase));

    // The byte vector becomes a JSON array of numbers, one per byte of the WAV file including its
    // header, so the page receives the recording as plain script data.
    json cases = json::array({{{"id", "transcript"},
                               {"command", "transcribe_audio"},
                               {"payload", {{"wav", wav}, {"executable", engine.string()}, {"model", model.string()}}}}});
    session.server().put("/cases.js", "window.cases = " + cases.dump() + ";\n");
    launch_with("invoke.html");

    json outcome = report("transcript", std::chrono::minutes(3));
    // Stops here on null, because indexing a null json value with a key would quietly turn it into
    // an object and blur the failure message.
    ASSERT_FALSE(outcome.is_null());
    EXPECT_EQ(outcome["ok"], true) << outcome.dump();
    EXPECT_EQ(outcome["value"], phrase) << outcome.dump();
}

namespace {

// The children of `parent` named `name`, and whether each is a zombie.
std::vector<std::pair<pid_t, bool>> children_named(pid_t parent, const std::string& name) {
    std::vector<std::pair<pid_t, bool>> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string id = entry.path().filename().string();
        // Only the entries of /proc with all-digit names are processes.
        if (id.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // A line such as "412 (quenwix-engine) S 400" gives open 3 and close 19, so the name is
        // the 14 characters from 5, and the state and parent id follow from 21. The last ") " is
        // searched for because a process name may itself contain spaces and parentheses. A process
        // that ended since the listing leaves the text empty and is skipped.
        const auto open = text.find(" ("), close = text.rfind(") ");
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char state = 0;
        pid_t parent_id = 0;
        rest >> state >> parent_id;
        // Linux cuts the name in this field to 15 characters, so a longer name passed in would
        // never match.
        if (parent_id == parent && text.substr(open + 2, close - open - 2) == name)
            found.emplace_back(std::stoi(text.substr(0, open)), state == 'Z');
    }
    return found;
}

// A missing stat file means the process is gone. A zombie counts as ended too: it runs no more
// code, but keeps its /proc entry until its parent collects it, so checking for the entry alone
// could wait in vain.
bool has_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(") ");
    return text.empty() || (close != std::string::npos && (text[close + 2] == 'Z' || text[close + 2] == 'X'));
}

}  // namespace

// The shipped whisper-cli beside the program is served by the warm engine,
// which the window's closing ends: nothing of Quenwix runs on.
TEST_F(WindowTest, the_warm_engine_serves_the_shipped_whisper_cli_and_ends_with_the_window) {
    const fs::path shipped = fs::path(QUENWIX_BUILD_DIR) / "speech" / "whisper-cli";
    if (!fs::exists(shipped.parent_path() / "quenwix-engine"))
        GTEST_SKIP() << "no quenwix-engine beside " << shipped << "; make build puts it there";

    ScratchDir scratch;
    const fs::path model = scratch.path() / "phrase.bin";
    const std::string phrase = "Kept warm for the next one.";
    const auto wav = spoken_recording(scratch, "hello again");
    ASSERT_FALSE(wav.empty()) << "espeak-ng or sox failed";
    ASSERT_TRUE(harness::make_phrase_model(model, phrase));
    const json paths = {{"executable", shipped.string()}, {"model", model.string()}};
    json transcribe = paths;
    transcribe["wav"] = wav;
    // The "after" entries chain the calls: prepare, then transcribe, then ask for the status, so
    // the status describes the engine once it has served a transcript. The first two share the
    // same paths.
    json cases = json::array({{{"id", "prepared"}, {"command", "prepare_engine"}, {"payload", paths}},
                              {{"id", "transcript"},
                               {"command", "transcribe_audio"},
                               {"payload", transcribe},
                               {"after", {"prepared"}}},
                              {{"id", "status"}, {"command", "engine_status"}, {"payload", json::object()},
                               {"after", {"transcript"}}}});
    session.server().put("/cases.js", "window.cases = " + cases.dump() + ";\n");
    launch_with("invoke.html");

    json outcome = report("transcript", std::chrono::minutes(3));
    ASSERT_FALSE(outcome.is_null());
    EXPECT_EQ(outcome["value"], phrase) << outcome.dump();
    json status = report("status");
    EXPECT_EQ(status["value"], json({{"loaded", true}, {"model", model.string()}})) << status.dump();

    const pid_t app = session.app().process().pid();
    // The engine's pid has to be taken while the window still runs. Once the application exits, an
    // engine left behind gets another parent and could no longer be found as its child.
    const auto engines = children_named(app, "quenwix-engine");
    ASSERT_EQ(engines.size(), 1u) << "the warm engine is not the window's child";
    EXPECT_FALSE(engines[0].second);

    close_window(session.display(), window());
    EXPECT_EQ(session.app().process().wait(20s), 0) << session.diagnostics();
    // Polled, since the engine may take a moment longer to disappear than the application.
    EXPECT_TRUE(harness::wait_until([&] { return has_ended(engines[0].first); }, 5s))
        << "quenwix-engine " << engines[0].first << " outlived the window";
}

namespace {

// The page as built, with the stand-in engine as the found engine; the engine
// writes down how it was started.
class PageOptionsTest : public WindowTest {
protected:
    harness::Session::Options options() override {
        return {.window_manager = true,
                .microphone = false,
                .app_env = {"QUENWIX_WHISPER_CLI=" QUENWIX_BUILD_DIR "/tests/stand_in_engine",
                            "QUENWIX_WHISPER_MODEL=" + instructions.string()},
                .app_binary = harness::test_app_binary()};
    }

    // Must stay declared before the two paths below, whose initialisers use it: members are
    // initialised in order of declaration.
    harness::TempDir scratch;
    const fs::path instructions = scratch.path() / "engine.bin";
    const fs::path record = scratch.path() / "record.txt";
};

}  // namespace

TEST_F(PageOptionsTest, the_page_sends_its_language_translation_and_vocabulary_to_the_engine) {
    const fs::path dist = harness::source_dir() / "dist";
    ASSERT_TRUE(fs::exists(dist / "index.html")) << dist << " is not built; make page builds it";
    // The temporary stream closes at the end of the statement, so the instructions are completely
    // on disk before the application starts. They also tell the engine where to write its record.
    std::ofstream(instructions) << "record " << record.string() << "\ntranscript 4f6b2e\n";  // "Ok."

    session.server().serve_directory(dist);
    std::string index = harness::read_text_file(dist / "index.html");
    // The first two scripts run in order while the head is parsed, so the settings are stored
    // before any deferred or module script of the page runs. The driver is a module and so waits
    // for the parsed document, where it can find its elements.
    index.insert(index.find("</head>"), R"(<script src="/report.js"></script>
<script src="/seed.js"></script>
<script type="module" src="/driver.js"></script>
)");
    session.server().put("/", index);
    session.server().put("/report.js", harness::read_text_file(harness::pages_dir() / "report.js"));
    // What a user chose in Settings on an earlier run.
    session.server().put("/seed.js", R"(
localStorage.setItem("quenwix.settings", JSON.stringify({
  autoStart: false, autoInsert: false, silenceSeconds: 0,
  language: "fr", translate: true, vocabulary: "Quenwix\nAna \"O'Neill\", C:\\dict\\",
}));
)");
    // Records for a moment as soon as the setup lets it, and reports each state.
    session.server().put("/driver.js", R"(
const state = document.getElementById("state");
const record = document.getElementById("record");
new MutationObserver(() => {
  report("state:" + state.textContent, true);
  if (state.textContent === "Listening…") setTimeout(() => record.click(), 2000);
}).observe(state, { childList: true, characterData: true, subtree: true });
const start = setInterval(() => {
  if (record.disabled) return;
  clearInterval(start);
  record.click();
}, 100);
)");
    auto launched = session.launch();
    ASSERT_TRUE(launched) << launched.error();

    ASSERT_TRUE(session.server().wait_report("state:Listening…", 30s))
        << "recording did not start; " << session.diagnostics();
    // Reaching this state also means the engine has run, so its record can be read below.
    ASSERT_TRUE(session.server().wait_report("state:Ready to insert", 30s))
        << "no transcript came back; " << session.diagnostics();

    std::vector<std::string> args;
    std::istringstream lines(harness::read_text_file(record));
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("arg ")) args.push_back(line.substr(4));
    // Has to be fatal, as the lines below index into the list. Seven arguments are compared as a
    // group and the eighth by itself; the other five are only counted.
    ASSERT_EQ(args.size(), 13u) << harness::read_text_file(record);
    // The stand-in writes a backslash as two.
    const std::vector<std::string> expected = {"-m", instructions.string(), "-l", "fr", "-tr", "--prompt",
                                               R"(Quenwix, Ana "O'Neill", C:\\dict\\)"};
    // The seeded settings show up one by one: "fr" after -l, translation as -tr, and the
    // vocabulary as one prompt argument in which the line break after Quenwix has become a comma
    // and a space, while the quotes stay as typed.
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 7), expected);
    EXPECT_EQ(args[7], "-nt");
}
