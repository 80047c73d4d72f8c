// The speech engine runner against a stand-in engine (for what the real one
// cannot show on demand) and against the real whisper-cli. Each test has a
// temporary directory of its own, so what a call leaves behind can be listed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/test_support.h"
#include "../unit/fake_app.h"
#include "app/src/engine_frames.h"
#include "app/src/lib.h"
#include "app/src/transcription.h"
#include "app/src/warm_engine.h"
#include "platform/process.h"
#include "shell/ipc.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quenwix::EngineWatch;
using quenwix::TranscriptionOptions;
using quenwix::transcribe_audio;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::StartsWith;
using test_support::describe;
using test_support::hex;
using test_support::read_all;
using test_support::recording;
using test_support::unescaped;

namespace {

const std::string stand_in = QUENWIX_BUILD_DIR "/tests/stand_in_engine";
const std::string settings_message(quenwix::engine_settings_message);
const std::string failed_message(quenwix::engine_failed_message);
const std::string missing_file_text = "No such file or directory (os error 2)";

using test_support::Outcome;

std::string error_of(const Outcome& outcome) { return outcome ? describe(outcome) : outcome.error(); }

std::string regex_escaped(std::string_view text) {
    std::string escaped;
    for (char c : text) {
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// What the stand-in engine wrote with its "record" instruction.
struct Record {
    int pid = 0;
    std::vector<std::string> args;
    std::map<int, std::string> fds;
    std::string cwd;
    std::string folder_mode;
};

Record read_record(const fs::path& path) {
    Record record;
    std::istringstream lines(read_all(path));
    std::string line;
    while (std::getline(lines, line)) {
        auto space = line.find(' ');
        auto key = line.substr(0, space), value = line.substr(space + 1);
        if (key == "pid") record.pid = std::stoi(value);
        if (key == "arg") record.args.push_back(unescaped(value));
        if (key == "cwd") record.cwd = value;
        if (key == "folder-mode") record.folder_mode = value;
        if (key == "fd") {
            auto gap = value.find(' ');
            record.fds[std::stoi(value.substr(0, gap))] = value.substr(gap + 1);
        }
    }
    return record;
}

// A private temporary directory (TMPDIR) for the calls of one test, and a
// folder for its inputs beside it.
class TranscriptionTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/quenwix-transcription-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        base_ = pattern;
        temp_ = base_ / "temp";
        inputs_ = base_ / "inputs";
        fs::create_directories(temp_);
        fs::create_directories(inputs_);
        if (const char* old = std::getenv("TMPDIR")) saved_tmpdir_ = old;
        setenv("TMPDIR", temp_.c_str(), 1);
    }

    void TearDown() override {
        if (saved_tmpdir_) setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
        else unsetenv("TMPDIR");
        std::error_code ignored;
        fs::remove_all(base_, ignored);
    }

    // A "model" for the stand-in engine: its instructions.
    std::string engine_model(const std::string& instructions, const std::string& name = "model.bin") {
        auto path = inputs_ / name;
        std::ofstream(path) << instructions;
        return path.string();
    }

    // Whatever the calls left in the temporary directory.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(temp_)) names.push_back(entry.path().filename().string());
        return names;
    }

    fs::path base_, temp_, inputs_;
    std::optional<std::string> saved_tmpdir_;
};

TEST_F(TranscriptionTest, refuses_bad_recordings_before_looking_at_the_paths) {
    auto no_riff = recording(), wave_elsewhere = recording(64);
    std::copy_n("RIFX", 4, no_riff.begin());
    std::copy_n("wave", 4, wave_elsewhere.begin() + 8);
    std::copy_n("WAVE", 4, wave_elsewhere.begin() + 12);
    const std::vector<std::uint8_t> bad[] = {{}, recording(43), recording(20'000'001), no_riff, wave_elsewhere};
    const std::string model = engine_model("");
    for (const auto& wav : bad) {
        SCOPED_TRACE("size " + std::to_string(wav.size()));
        EXPECT_EQ(error_of(transcribe_audio(wav, stand_in, model)), "Invalid or oversized WAV recording");
        EXPECT_EQ(error_of(transcribe_audio(wav, "whisper-cli", "no-such-model.bin")),
                  "Invalid or oversized WAV recording");
    }
    EXPECT_THAT(leftovers(), testing::IsEmpty());
}

TEST_F(TranscriptionTest, refuses_bad_paths_before_writing_or_starting_anything) {
    const std::string model = engine_model("");
    fs::create_directories(inputs_ / "folder.bin");
    fs::create_symlink(inputs_ / "gone.bin", inputs_ / "dangling.bin");
    struct Case {
        std::string executable, model;
    } cases[] = {
        {"stand_in_engine", model},
        {"./stand_in_engine", model},
        {"", model},
        {R"(C:\whisper\whisper-cli.exe)", model},  // absolute only on Windows
        {stand_in, (inputs_ / "missing.bin").string()},
        {stand_in, (inputs_ / "folder.bin").string()},
        {stand_in, (inputs_ / "dangling.bin").string()},
        {stand_in, ""},
        {stand_in, model + std::string(1, '\0') + "junk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.executable + " / " + c.model);
        EXPECT_EQ(error_of(transcribe_audio(recording(), c.executable, c.model)), settings_message);
    }
    EXPECT_THAT(leftovers(), testing::IsEmpty());
}

TEST_F(TranscriptionTest, starts_the_engine_with_its_command_line_and_nothing_else) {
    const fs::path record_path = inputs_ / "record.txt";
    const fs::path copy_path = inputs_ / "copy.wav";
    // A model path relative to the current directory reaches the engine as written.
    const std::string model = fs::relative(engine_model("record " + record_path.string() + "\ncopy " +
                                                        copy_path.string() + "\ntranscript " + hex("hi")))
                                  .string();
    // A descriptor that a careless library left inheritable must not reach the engine.
    int stray = open("/dev/zero", O_RDONLY);
    ASSERT_GE(stray, 0);

    const auto wav = recording(20'000'000);
    auto transcript = transcribe_audio(wav, stand_in, model);
    close(stray);
    ASSERT_TRUE(transcript) << transcript.error();
    EXPECT_EQ(*transcript, "hi");

    auto record = read_record(record_path);
    ASSERT_EQ(record.args.size(), 10u);
    const fs::path work = fs::path(record.args[7]).parent_path();
    EXPECT_EQ(work.parent_path(), temp_);
    EXPECT_THAT(work.filename().string(), MatchesRegex("\\.tmp[A-Za-z0-9]{6}"));
    const std::vector<std::string> expected = {"-m", model, "-l", "auto", "-nt", "-otxt",
                                               "-of", (work / "transcript").string(),
                                               "-f", (work / "recording.wav").string()};
    EXPECT_EQ(record.args, expected);
    EXPECT_EQ(record.folder_mode, "700");  // someone else's recording is nobody's business

    EXPECT_TRUE(read_all(copy_path) == std::string(wav.begin(), wav.end())) << "recording.wav differs from the wav";

    char own_stdin[4096] = {};
    ASSERT_GT(readlink("/proc/self/fd/0", own_stdin, sizeof own_stdin - 1), 0);
    const std::map<int, std::string> fds = {{0, own_stdin}, {1, "/dev/null"}, {2, "/dev/null"}};
    EXPECT_EQ(record.fds, fds);
    EXPECT_EQ(record.cwd, fs::current_path().string());
    EXPECT_THAT(leftovers(), testing::IsEmpty());
}

TEST_F(TranscriptionTest, reports_how_the_engine_ended) {
    struct Case {
        const char* name;
        std::string instructions;
        std::expected<std::string, std::string> expected;
    } cases[] = {
        {"no transcript", "exit 0", std::unexpected(missing_file_text)},
        {"exit 1", "exit 1", std::unexpected(failed_message)},
        {"exit 3 after a transcript", "transcript " + hex("words") + "\nexit 3", std::unexpected(failed_message)},
        {"abort", "crash abort", std::unexpected(failed_message)},
        {"segfault", "crash segv", std::unexpected(failed_message)},
        {"invalid UTF-8", "transcript " + hex("caf\xE9\n"), std::unexpected("stream did not contain valid UTF-8")},
        {"white space around", "transcript " + hex("\n  hello world\n"), "hello world"},
        {"two lines", "transcript " + hex(" first line\nsecond line\n"), "first line\nsecond line"},
        {"wide spaces", "transcript " + hex("\u00A0Grüße\u3000\r\n"), "Grüße"},
        {"empty", "transcript ", ""},
        {"white space only", "transcript " + hex(" \n\t\u3000"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(transcribe_audio(recording(), stand_in, engine_model(c.instructions))),
                  describe(c.expected));
        EXPECT_THAT(leftovers(), testing::IsEmpty());
    }
}

TEST_F(TranscriptionTest, reports_an_engine_that_cannot_start) {
    const std::string model = engine_model("");
    struct Case {
        std::string executable, expected;
    } cases[] = {
        {(inputs_ / "no-such-engine").string(), "Cannot start local speech engine: " + missing_file_text},
        {model, "Cannot start local speech engine: Permission denied (os error 13)"},  // not executable
        {inputs_.string() + "/", "Cannot start local speech engine: Permission denied (os error 13)"},
        {stand_in + std::string(1, '\0'),
         "Cannot start local speech engine: program path or argument contains a NUL byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.executable);
        EXPECT_EQ(error_of(transcribe_audio(recording(), c.executable, model)), c.expected);
        EXPECT_THAT(leftovers(), testing::IsEmpty());
    }
}

TEST_F(TranscriptionTest, stops_an_engine_that_overstays_the_limit) {
    const fs::path record_path = inputs_ / "record.txt";
    const auto model = engine_model("record " + record_path.string() + "\nsleep 60000\ntranscript " + hex("late"));
    const auto started = std::chrono::steady_clock::now();
    auto result = transcribe_audio(recording(), stand_in, model, EngineWatch{1s, 100ms});
    const auto took = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(error_of(result), "Transcription timed out. Try a shorter recording.");
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 30s) << "the engine was not stopped";
    // Killed and reaped: not even a zombie is left.
    const int pid = read_record(record_path).pid;
    ASSERT_GT(pid, 0);
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_THAT(leftovers(), testing::IsEmpty());
}

// Whether `pid` has ended: gone, or a zombie left for its new parent to reap.
bool has_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    if (text.empty()) return true;
    // The state follows the command name, which may itself hold ") ".
    const auto name_end = text.rfind(") ");
    return name_end != std::string::npos && name_end + 2 < text.size() &&
           (text[name_end + 2] == 'Z' || text[name_end + 2] == 'X');
}

TEST_F(TranscriptionTest, a_time_out_also_ends_what_the_engine_started) {
    // An engine behind a launcher: the process started is not the one working.
    const fs::path pid_path = inputs_ / "grandchild.txt";
    const auto model = engine_model("spawn " + pid_path.string() + "\nsleep 60000");
    auto result = transcribe_audio(recording(), stand_in, model, EngineWatch{1s, 100ms});

    EXPECT_EQ(error_of(result), "Transcription timed out. Try a shorter recording.");
    const pid_t grandchild = std::stoi(read_all(pid_path));
    ASSERT_GT(grandchild, 0);
    bool ended = false;
    for (auto waited = 0ms; !ended && waited < 5s; waited += 20ms) {
        ended = has_ended(grandchild);
        if (!ended) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(ended) << "the engine's own child " << grandchild << " still runs";
    if (!ended) kill(grandchild, SIGKILL);
    EXPECT_THAT(leftovers(), testing::IsEmpty());
}

TEST_F(TranscriptionTest, an_engine_that_ends_inside_the_limit_succeeds) {
    const auto model = engine_model("sleep 300\ntranscript " + hex("in time"));
    EXPECT_EQ(describe(transcribe_audio(recording(), stand_in, model, EngineWatch{1s, 100ms})),
              describe("in time"));
}

// This process's handling of SIGCHLD for the length of a test, as a parent
// that ran `trap "" CHLD` before starting Quenwix leaves it.
class ChildSignal {
public:
    explicit ChildSignal(void (*handler)(int)) {
        struct sigaction action {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        sigaction(SIGCHLD, &action, &saved_);
    }
    ~ChildSignal() { sigaction(SIGCHLD, &saved_, nullptr); }
    ChildSignal(const ChildSignal&) = delete;
    ChildSignal& operator=(const ChildSignal&) = delete;

private:
    struct sigaction saved_ {};
};

TEST_F(TranscriptionTest, transcribes_after_start_up_undoes_an_ignored_child_signal) {
    ChildSignal ignored(SIG_IGN);
    platform::reset_child_signal();
    const auto model = engine_model("transcript " + hex("words"));
    EXPECT_EQ(describe(transcribe_audio(recording(), stand_in, model)), describe("words"));
    EXPECT_EQ(describe(transcribe_audio(recording(), stand_in, engine_model("exit 1"))),
              describe(std::unexpected(failed_message)));
}

// Where the system reaped the engine itself, the engine's group number may be
// another's by now: the call fails and nothing is signalled, not even what
// the engine left running in its group.
TEST_F(TranscriptionTest, signals_nothing_once_the_system_reaped_the_engine) {
    const fs::path pid_path = inputs_ / "grandchild.txt";
    const auto model = engine_model("spawn " + pid_path.string() + "\nexit 0");
    pid_t grandchild = 0;
    {
        ChildSignal ignored(SIG_IGN);
        EXPECT_EQ(error_of(transcribe_audio(recording(), stand_in, model)), "No child processes (os error 10)");
        grandchild = std::stoi(read_all(pid_path));
    }
    ASSERT_GT(grandchild, 0);
    EXPECT_FALSE(has_ended(grandchild)) << "the engine's group was signalled after the system reaped the engine";
    kill(grandchild, SIGKILL);
    EXPECT_THAT(leftovers(), testing::IsEmpty());
}

TEST_F(TranscriptionTest, two_calls_at_once_use_their_own_directories) {
    auto start_call = [&](const std::string& name) {
        auto model = engine_model("record " + (inputs_ / (name + ".record")).string() + "\nsleep 500\ntranscript " +
                                      hex(name),
                                  name + ".bin");
        return std::async(std::launch::async, [model] { return transcribe_audio(recording(), stand_in, model); });
    };
    auto first = start_call("first"), second = start_call("second");
    EXPECT_EQ(describe(first.get()), describe("first"));
    EXPECT_EQ(describe(second.get()), describe("second"));

    auto first_record = read_record(inputs_ / "first.record"), second_record = read_record(inputs_ / "second.record");
    ASSERT_EQ(first_record.args.size(), 10u);
    ASSERT_EQ(second_record.args.size(), 10u);
    EXPECT_NE(first_record.args[7], second_record.args[7]);
    EXPECT_NE(first_record.pid, second_record.pid);
    EXPECT_THAT(leftovers(), testing::IsEmpty());
}

TEST_F(TranscriptionTest, reports_a_temporary_directory_it_cannot_use) {
    std::ofstream(inputs_ / "a-file") << "x";
    struct Case {
        fs::path tmpdir;
        std::string error_text;
    } cases[] = {
        {base_ / "missing", missing_file_text},
        {inputs_ / "a-file", "Not a directory (os error 20)"},
    };
    const std::string model = engine_model("transcript " + hex("unused"));
    for (const auto& c : cases) {
        setenv("TMPDIR", c.tmpdir.c_str(), 1);
        EXPECT_THAT(error_of(transcribe_audio(recording(), stand_in, model)),
                    MatchesRegex(regex_escaped(c.error_text + " at path \"" + c.tmpdir.string() + "/.tmp") +
                                 "[A-Za-z0-9]{6}\""));
    }
}

// The page's view: the command through the dispatcher, its arguments decoded
// in order and the transcript sent back as a JSON string.
TEST_F(TranscriptionTest, answers_the_command_through_the_dispatcher) {
    test::FakeApp app;
    quenwix::Backend backend;
    auto call = [&](std::string payload) {
        auto reply = std::make_shared<std::promise<shell::Reply>>();
        shell::Invocation invocation{"transcribe_audio", {shell::Payload::Kind::json, std::move(payload)}, "main",
                                     shell::Responder([reply](shell::Reply r) { reply->set_value(std::move(r)); })};
        EXPECT_TRUE(quenwix::dispatch_command(app, invocation, backend));
        auto future = reply->get_future();
        EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
        return future.get();
    };
    auto json_bytes = [](const std::vector<std::uint8_t>& bytes) {
        std::string text = "[";
        for (std::size_t i = 0; i < bytes.size(); ++i) text += (i ? "," : "") + std::to_string(bytes[i]);
        return text + "]";
    };
    const std::string model = engine_model("transcript " + hex(" \"quoted\" words\n"));

    auto answered = call(R"({"model":")" + model + R"(","executable":")" + stand_in + R"(","wav":)" +
                         json_bytes(recording()) + R"(,"extra":1})");
    EXPECT_TRUE(answered.ok) << answered.body;
    EXPECT_EQ(answered.body, R"("\"quoted\" words")");

    auto bad_wav = call(R"({"wav":[82,73,256],"executable":"x"})");
    EXPECT_FALSE(bad_wav.ok);
    EXPECT_THAT(bad_wav.body, StartsWith("invalid args `wav` for command `transcribe_audio`: "));

    auto no_model = call(R"({"wav":[1,2,3],"executable":"x"})");
    EXPECT_FALSE(no_model.ok);
    EXPECT_EQ(no_model.body,
              "invalid args `model` for command `transcribe_audio`: command transcribe_audio missing required key model");

    auto empty_wav = call(R"({"wav":[],"executable":"x","model":"y"})");
    EXPECT_FALSE(empty_wav.ok);
    EXPECT_EQ(empty_wav.body, "Invalid or oversized WAV recording");
    EXPECT_THAT(leftovers(), testing::IsEmpty());
}

// ---- The page's options: language, translation, vocabulary ----

// The arguments between the model pair and "-nt": where the options go.
std::vector<std::string> option_arguments(const Record& record) {
    if (record.args.size() < 10) return {"(only " + std::to_string(record.args.size()) + " arguments)"};
    return {record.args.begin() + 2, record.args.end() - 6};
}

TEST_F(TranscriptionTest, hands_the_options_to_the_engine_after_the_language_pair) {
    const fs::path record_path = inputs_ / "record.txt";
    const std::string model = engine_model("record " + record_path.string() + "\ntranscript " + hex("ok"));
    const std::string awkward = R"(Ab "quoted" C:\path\ 'x' -l en)" "\nzweite Zeile \u00e9\u4e2d \t end ";
    std::string longest;
    for (int i = 0; i < 1000; ++i) longest += i % 2 ? "\u00e9" : "\u4e2d";  // 1000 characters, 2500 bytes
    struct Case {
        const char* name;
        TranscriptionOptions options;
        std::vector<std::string> expected;
    } cases[] = {
        {"none", {}, {"-l", "auto"}},
        {"automatic named", {"auto", false, std::nullopt}, {"-l", "auto"}},
        {"language", {"de", false, std::nullopt}, {"-l", "de"}},
        {"three-letter language", {"yue", false, std::nullopt}, {"-l", "yue"}},
        {"translate", {"auto", true, std::nullopt}, {"-l", "auto", "-tr"}},
        {"prompt", {"auto", false, awkward}, {"-l", "auto", "--prompt", awkward}},
        {"empty prompt", {"auto", false, ""}, {"-l", "auto", "--prompt", ""}},
        {"longest prompt", {"auto", false, longest}, {"-l", "auto", "--prompt", longest}},
        {"all three", {"en", true, "Quenwix, Ana"}, {"-l", "en", "-tr", "--prompt", "Quenwix, Ana"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(record_path);
        EXPECT_EQ(describe(transcribe_audio(recording(), stand_in, model, c.options)), describe("ok"));
        const auto record = read_record(record_path);
        ASSERT_GE(record.args.size(), 10u);
        const fs::path work = fs::path(record.args[record.args.size() - 3]).parent_path();
        std::vector<std::string> expected = {"-m", model};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        expected.insert(expected.end(), {"-nt", "-otxt", "-of", (work / "transcript").string(), "-f",
                                         (work / "recording.wav").string()});
        EXPECT_EQ(record.args, expected);
        EXPECT_THAT(leftovers(), testing::IsEmpty());
    }
}

TEST_F(TranscriptionTest, refuses_options_the_engine_cannot_take_before_writing_or_starting_anything) {
    const fs::path record_path = inputs_ / "record.txt";
    const std::string model = engine_model("record " + record_path.string());
    const std::string fifty = "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwx";
    const std::string umlauts = std::string(39, 'a') + "\u00fc\u00fc\u00fc";  // cut after the first ü
    std::string too_long;
    for (int i = 0; i < 1001; ++i) too_long += "\u00e9";
    struct Case {
        TranscriptionOptions options;
        std::string expected;
    } cases[] = {
        {{"", false, std::nullopt}, "Unsupported language: "},
        {{"EN", false, std::nullopt}, "Unsupported language: EN"},
        {{"english", false, std::nullopt}, "Unsupported language: english"},
        {{"xx", true, "fine"}, "Unsupported language: xx"},
        {{"en ", false, std::nullopt}, "Unsupported language: en "},
        {{fifty, false, std::nullopt}, "Unsupported language: " + fifty.substr(0, 40)},
        {{umlauts, false, std::nullopt}, "Unsupported language: " + std::string(39, 'a') + "\u00fc"},
        {{"en", false, too_long}, "The vocabulary is longer than 1000 characters."},
        {{"en", false, std::string("names\0more", 10)}, "The vocabulary cannot contain a NUL character."},
        {{"en", false, "caf\xE9"}, "The vocabulary is not valid UTF-8 text."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(error_of(transcribe_audio(recording(), stand_in, model, c.options)), c.expected);
    }
    // No engine was started and no work directory was made.
    EXPECT_FALSE(fs::exists(record_path));
    EXPECT_THAT(leftovers(), testing::IsEmpty());
    // The recording and the paths are still judged first.
    EXPECT_EQ(error_of(transcribe_audio(recording(43), stand_in, model, {"xx", false, std::nullopt})),
              "Invalid or oversized WAV recording");
    EXPECT_EQ(error_of(transcribe_audio(recording(), "whisper-cli", model, {"xx", false, std::nullopt})),
              settings_message);
}

// Each optional argument absent, null, given and of the wrong type, as the
// page sends them; the engine's command line shows what was decoded.
TEST_F(TranscriptionTest, decodes_the_optional_arguments_of_the_command) {
    test::FakeApp app;
    quenwix::Backend backend;
    const fs::path record_path = inputs_ / "record.txt";
    const std::string model = engine_model("record " + record_path.string() + "\ntranscript " + hex("ok"));
    std::string wav_json = "[";
    for (auto byte : recording(64)) wav_json += (wav_json.size() > 1 ? "," : "") + std::to_string(byte);
    wav_json += "]";
    const std::string required = R"({"wav":)" + wav_json + R"(,"executable":")" + stand_in + R"(","model":")" + model + "\"";
    const std::string prefix = "invalid args `";
    const std::string suffix = "` for command `transcribe_audio`: ";
    struct Case {
        std::string options;
        std::string expected;  // the options on the command line, or the rejection
    } cases[] = {
        {"", "-l auto"},
        {R"(,"language":null,"translate":null,"prompt":null)", "-l auto"},
        {R"(,"language":"fr")", "-l fr"},
        {R"(,"translate":true)", "-l auto -tr"},
        {R"(,"translate":false)", "-l auto"},
        {R"(,"prompt":"K\u00f6ln, \"Bonn\"\nAachen")", "-l auto --prompt K\u00f6ln, \"Bonn\"\nAachen"},
        {R"(,"prompt":"Ana","translate":true,"language":"es")", "-l es -tr --prompt Ana"},
        {R"(,"language":"en","language":"de")", "-l de"},
        {R"(,"language":5)", prefix + "language" + suffix + "invalid type: number `5`, expected a string"},
        {R"(,"language":["en"])", prefix + "language" + suffix + "invalid type: array, expected a string"},
        {R"(,"translate":"yes")", prefix + "translate" + suffix + "invalid type: string, expected a boolean"},
        {R"(,"translate":1)", prefix + "translate" + suffix + "invalid type: number `1`, expected a boolean"},
        {R"(,"prompt":{"text":"a"})", prefix + "prompt" + suffix + "invalid type: object, expected a string"},
        {R"(,"prompt":false)", prefix + "prompt" + suffix + "invalid type: boolean `false`, expected a string"},
        // In order: the first argument at fault is the one reported.
        {R"(,"prompt":1,"translate":1,"language":1)",
         prefix + "language" + suffix + "invalid type: number `1`, expected a string"},
        {R"(,"language":"klingon","translate":"x")",
         prefix + "translate" + suffix + "invalid type: string, expected a boolean"},
        {R"(,"language":"klingon")", "Unsupported language: klingon"},
        {R"(,"prompt":"Ana\u0000Bo")", "The vocabulary cannot contain a NUL character."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        fs::remove(record_path);
        auto reply = std::make_shared<std::promise<shell::Reply>>();
        shell::Invocation invocation{"transcribe_audio", {shell::Payload::Kind::json, required + c.options + "}"},
                                     "main",
                                     shell::Responder([reply](shell::Reply r) { reply->set_value(std::move(r)); })};
        ASSERT_TRUE(quenwix::dispatch_command(app, invocation, backend));
        auto future = reply->get_future();
        ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
        auto answered = future.get();
        if (!answered.ok) {
            EXPECT_EQ(answered.body, c.expected);
            EXPECT_FALSE(fs::exists(record_path)) << "the engine ran";
        } else {
            EXPECT_EQ(answered.body, R"("ok")");
            std::string shown;
            for (const auto& argument : option_arguments(read_record(record_path)))
                shown += (shown.empty() ? "" : " ") + argument;
            EXPECT_EQ(shown, c.expected);
        }
        EXPECT_THAT(leftovers(), testing::IsEmpty());
    }
}

// ---- The real engine ----

fs::path cached_whisper_cli() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    fs::path base = cache && *cache ? fs::path(cache) : fs::path(std::getenv("HOME") ? std::getenv("HOME") : "/") / ".cache";
    return base / "quenwix" / "whisper-cli-1.9.1" / "whisper-cli";
}

int run_shell(const std::string& command) { return std::system(command.c_str()); }

std::string shell_quoted(const fs::path& path) {
    std::string text = "'";
    for (char c : path.string()) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}

class RealEngineTest : public TranscriptionTest {
protected:
    void SetUp() override {
        TranscriptionTest::SetUp();
        engine_ = cached_whisper_cli();
        if (!fs::exists(engine_))
            GTEST_SKIP() << "no whisper-cli at " << engine_ << "; scripts/whisper-cli builds it (scripts/setup runs it)";
    }

    // The helper programs get temporary and runtime folders of their own: a
    // sound client run for the first time without XDG_RUNTIME_DIR makes its
    // runtime folder in TMPDIR, which is the folder the calls are checked in.
    int run_helper(const std::string& command) {
        const fs::path own = inputs_ / "helpers";
        fs::create_directories(own);
        fs::permissions(own, fs::perms::owner_all, fs::perm_options::replace);
        return run_shell("TMPDIR=" + shell_quoted(own) + " XDG_RUNTIME_DIR=" + shell_quoted(own) + " " + command);
    }

    // Spoken words as 16 kHz mono 16-bit PCM, the way the page records them.
    std::vector<std::uint8_t> speech(const std::string& words) {
        const fs::path raw = inputs_ / "espeak.wav", wav = inputs_ / "speech.wav";
        EXPECT_EQ(run_helper("espeak-ng -w " + shell_quoted(raw) + " '" + words + "'"), 0);
        EXPECT_EQ(run_helper("sox " + shell_quoted(raw) + " -r 16000 -c 1 -b 16 -e signed-integer " +
                             shell_quoted(wav)), 0);
        auto bytes = read_all(wav);
        return {bytes.begin(), bytes.end()};
    }

    std::string phrase_model(const std::string& phrase) {
        const fs::path maker = fs::path(QUENWIX_SOURCE_DIR) / "tests" / "tools" / "make-test-model.py";
        const fs::path model = inputs_ / "phrase.bin";
        EXPECT_EQ(run_helper("python3 " + shell_quoted(maker) + " " + shell_quoted(model) +
                            " --phrase '" + phrase + "' >/dev/null"), 0);
        return model.string();
    }

    fs::path engine_;
};

TEST_F(RealEngineTest, transcribes_speech) {
    const std::string phrase = "The quick brown fox jumps over the lazy dog.";
    auto transcript = transcribe_audio(speech("hello from the dictation test"), engine_.string(), phrase_model(phrase));
    ASSERT_TRUE(transcript) << transcript.error();
    EXPECT_EQ(*transcript, phrase);
    EXPECT_THAT(leftovers(), testing::IsEmpty());
}

// whisper-cli accepts the options' flags: an unknown flag or language would
// make it exit with an error. The phrase model emits its words by position, so
// a prompt (which takes the first positions) shortens what it says.
TEST_F(RealEngineTest, accepts_a_language_translation_and_a_vocabulary) {
    const std::string phrase = "The quick brown fox jumps over the lazy dog.";
    const std::string model = phrase_model(phrase);
    const auto wav = speech("hello from the dictation test");
    auto translated = transcribe_audio(wav, engine_.string(), model, TranscriptionOptions{"en", true, std::nullopt});
    ASSERT_TRUE(translated) << translated.error();
    EXPECT_EQ(*translated, phrase);

    auto prompted = transcribe_audio(wav, engine_.string(), model,
                                     TranscriptionOptions{"en", true, R"(Quenwix, "Ana" O'Neill, C:\dict\)"});
    ASSERT_TRUE(prompted) << prompted.error();
    EXPECT_THAT(*prompted, testing::Not(testing::IsEmpty()));
    EXPECT_THAT(phrase, testing::EndsWith(*prompted));
    EXPECT_THAT(leftovers(), testing::IsEmpty());
}

TEST_F(RealEngineTest, reports_what_the_engine_could_not_do) {
    const std::string model = phrase_model("never heard");
    // A bare header: the engine reads no audio, exits 0 and writes no transcript.
    auto header_only = speech("hello");
    header_only.resize(44);
    EXPECT_EQ(error_of(transcribe_audio(header_only, engine_.string(), model)), missing_file_text);
    // A model cut off inside its header makes the engine abort.
    const fs::path cut = inputs_ / "cut.bin";
    std::ofstream(cut, std::ios::binary) << read_all(model).substr(0, 64);
    EXPECT_EQ(error_of(transcribe_audio(speech("hello"), engine_.string(), cut.string())), failed_message);
    EXPECT_THAT(leftovers(), testing::IsEmpty());
}

// ---- The shipped engines: whisper-cli and quenwix-engine side by side ----

class ShippedEngineTest : public RealEngineTest {
protected:
    void SetUp() override {
        RealEngineTest::SetUp();
        if (IsSkipped()) return;
        speech_ = fs::path(QUENWIX_BUILD_DIR) / "speech";
        if (!fs::exists(speech_ / "quenwix-engine"))
            GTEST_SKIP() << "no quenwix-engine in " << speech_ << "; make build puts the engine there";
    }

    // A model whose decoder says whatever its random weights make it say, in
    // the narrowest shape: a step of its decoder then costs little more than
    // the sampling over the vocabulary.
    std::string random_model() {
        const fs::path maker = fs::path(QUENWIX_SOURCE_DIR) / "tests" / "tools" / "make-test-model.py";
        const fs::path model = inputs_ / "random.bin";
        EXPECT_EQ(run_helper("python3 " + shell_quoted(maker) + " " + shell_quoted(model) +
                             " --state 8 --heads 1 >/dev/null"), 0);
        return model.string();
    }

    // The text file the shipped whisper-cli writes, exactly as written.
    std::string cli_text(const std::string& model, const TranscriptionOptions& options,
                         const std::vector<std::uint8_t>& wav, std::optional<int> threads = std::nullopt) {
        const fs::path input = inputs_ / "cli.wav", output = inputs_ / "cli-transcript";
        std::ofstream(input, std::ios::binary).write(reinterpret_cast<const char*>(wav.data()),
                                                     static_cast<std::streamsize>(wav.size()));
        fs::remove(output.string() + ".txt");
        std::string command = shell_quoted(speech_ / "whisper-cli");
        for (const auto& argument : quenwix::engine_arguments(model, options, output.string(), input.string(), threads))
            command += " " + shell_quoted(argument);
        EXPECT_EQ(run_helper(command + " >/dev/null 2>&1"), 0);
        return read_all(output.string() + ".txt");
    }

    // Feeds quenwix-engine the requests, lets it run until its input ends, and
    // splits what it wrote into replies.
    std::vector<quenwix::EngineReply> engine_replies(const std::string& requests, int& exit_status) {
        const fs::path in = inputs_ / "requests", out = inputs_ / "replies";
        std::ofstream(in, std::ios::binary) << requests;
        exit_status = run_helper(shell_quoted(speech_ / "quenwix-engine") + " <" + shell_quoted(in) + " >" +
                                 shell_quoted(out) + " 2>/dev/null");
        const std::string written = read_all(out);
        std::vector<quenwix::EngineReply> replies;
        std::string_view rest = written;
        while (auto size = quenwix::engine_frame_size(rest)) {
            if (*size > rest.size()) break;
            auto reply = quenwix::parse_engine_reply(rest.substr(0, *size));
            EXPECT_TRUE(reply) << reply.error();
            if (reply) replies.push_back(*reply);
            rest.remove_prefix(*size);
        }
        EXPECT_TRUE(rest.empty()) << rest.size() << " bytes after the last whole reply";
        return replies;
    }

    fs::path speech_;
};

// One engine, its model loaded once, answers twelve requests in a row; each
// text is byte for byte the one whisper-cli writes when started afresh for the
// same recording and options. A random decoder falls back through all the
// temperatures, so any parameter or state carried over that differs shows.
// That takes some six thousand decoder steps a call: each program gets one
// thread, and whisper-cli runs its twelve calls while the engine runs its own.
TEST_F(ShippedEngineTest, engine_writes_whisper_clis_text_byte_for_byte) {
    const std::string model = random_model();
    constexpr int threads = 1;
    const std::vector<std::vector<std::uint8_t>> recordings = {
        speech("hello from the dictation test"), speech("seven green bottles standing on the wall"),
        speech("please write down what I say")};
    const std::vector<TranscriptionOptions> options = {
        {},
        {"de", false, std::nullopt},
        {"en", true, std::nullopt},
        {"en", false, R"(Quenwix, "Ana" O'Neill, C:\dict\)"},
    };

    std::string requests = quenwix::engine_load_request(model);
    for (const auto& wav : recordings)
        for (const auto& option : options) requests += quenwix::engine_transcribe_request(model, option, threads, wav);
    auto cli_texts = std::async(std::launch::async, [&] {
        std::vector<std::string> texts;
        for (const auto& wav : recordings)
            for (const auto& option : options) texts.push_back(cli_text(model, option, wav, threads));
        return texts;
    });
    int exit_status = -1;
    const auto replies = engine_replies(requests, exit_status);
    const std::vector<std::string> expected = cli_texts.get();
    EXPECT_EQ(exit_status, 0);
    ASSERT_EQ(replies.size(), 1 + expected.size());
    EXPECT_EQ(replies[0].refusal, std::nullopt);
    std::size_t texts = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("recording " + std::to_string(i / options.size()) + ", options " +
                     std::to_string(i % options.size()));
        EXPECT_EQ(replies[i + 1].refusal, std::nullopt);
        EXPECT_EQ(hex(replies[i + 1].body), hex(expected[i]));
        if (!expected[i].empty()) ++texts;
    }
    // Equal empty texts would prove nothing.
    EXPECT_GE(texts, expected.size() / 2);
}

// Requests it cannot carry out are refused in a reply; the engine stays for
// the next one.
TEST_F(ShippedEngineTest, engine_refuses_and_carries_on) {
    const std::string model = phrase_model("Still here.");
    const auto wav = speech("hello");
    auto header_only = wav;
    header_only.resize(44);
    const std::string requests = quenwix::engine_load_request((inputs_ / "missing.bin").string()) +
                                 quenwix::engine_transcribe_request(model, {}, std::nullopt, header_only) +
                                 quenwix::engine_transcribe_request(model, {"en", false, std::nullopt}, 1, wav);
    int exit_status = -1;
    const auto replies = engine_replies(requests, exit_status);
    EXPECT_EQ(exit_status, 0);
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].refusal, "failed to initialize whisper context");
    EXPECT_EQ(replies[1].refusal, "failed to read audio data");
    EXPECT_EQ(replies[2].refusal, std::nullopt);
    EXPECT_THAT(replies[2].body, HasSubstr("Still here."));
}

// A reply is the engine's only when it is done (`"ok": true` and a count of
// loads) or refused (a text); anything else is an error to the caller, never
// an exception out of it.
TEST(EngineReplies, are_done_or_refused_and_anything_else_is_an_error) {
    const auto frame = [](const std::string& header, const std::string& body = {}) {
        std::string out;
        for (std::size_t size : {header.size(), body.size()})
            for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((size >> shift) & 0xFF);
        return out + header + body;
    };
    auto done = quenwix::parse_engine_reply(frame(R"({"ok":true,"loads":2})", "text\n"));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->refusal, std::nullopt);
    EXPECT_EQ(done->body, "text\n");
    EXPECT_EQ(done->loads, 2);
    auto refused = quenwix::parse_engine_reply(frame(R"({"error":"failed to read audio data"})"));
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ(refused->refusal, "failed to read audio data");

    for (const std::string header : {R"({"ok":"yes","loads":1})", R"({"ok":1,"loads":1})", R"({"ok":null})",
                                     R"({"ok":false,"loads":1})", R"({"ok":true})", R"({"ok":true,"loads":"1"})",
                                     R"({"ok":true,"loads":-1})", R"({"ok":true,"loads":1,"error":"no"})",
                                     R"({"error":5})", R"({"error":null})", R"({})", R"([])", R"(ok)", ""}) {
        SCOPED_TRACE(header);
        std::optional<bool> parsed;
        EXPECT_NO_THROW(parsed = quenwix::parse_engine_reply(frame(header, "text")).has_value());
        EXPECT_EQ(parsed, false);
    }
}

// ---- The warm engine in the runner ----

class WarmEngineTest : public ShippedEngineTest {
protected:
    void SetUp() override {
        ShippedEngineTest::SetUp();
        if (IsSkipped()) return;
        // A decoder that says its phrase and stops: a call takes a second, not a minute.
        model_ = phrase_model("The quick brown fox jumps over the lazy dog.");
        wav_ = speech("hello from the dictation test");
        auto per_call = transcribe_audio(wav_, cli().string(), model_, options_);
        ASSERT_TRUE(per_call) << per_call.error();
        cli_transcript_ = *per_call;
    }

    fs::path cli() const { return speech_ / "whisper-cli"; }

    // A folder shipped like "speech": the real whisper-cli, linked, beside a
    // quenwix-engine that is the given script.
    fs::path shipped_with_engine(const std::string& script, fs::perms mode = fs::perms::owner_all) {
        const fs::path folder = inputs_ / "shipped";
        fs::create_directories(folder);
        fs::create_symlink(cli(), folder / "whisper-cli");
        std::ofstream(folder / "quenwix-engine") << "#!/bin/sh\n" << script << "\n";
        fs::permissions(folder / "quenwix-engine", mode, fs::perm_options::replace);
        return folder;
    }

    const TranscriptionOptions options_{"en", false, std::nullopt};
    std::string model_, cli_transcript_;
    std::vector<std::uint8_t> wav_;
};

bool process_exists(int pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

// The shipped whisper-cli, by its path or through a link, is served by one
// engine that stays; the same text, trimmed, as the program started per call.
TEST_F(WarmEngineTest, the_shipped_whisper_cli_goes_to_one_warm_engine) {
    const fs::path link = inputs_ / "linked-whisper-cli";
    fs::create_symlink(cli(), link);
    quenwix::WarmEngine warm({speech_});
    for (const auto& executable : {cli(), link, cli()}) {
        auto transcript = transcribe_audio(wav_, executable.string(), model_, EngineWatch{}, options_, &warm);
        ASSERT_TRUE(transcript) << transcript.error();
        EXPECT_EQ(*transcript, cli_transcript_);
    }
    EXPECT_EQ(warm.served(), 3);
    const auto engine = warm.engine_id();
    ASSERT_TRUE(engine);
    EXPECT_TRUE(process_exists(*engine));
    warm.stop();
    EXPECT_FALSE(process_exists(*engine));
    EXPECT_THAT(leftovers(), testing::IsEmpty());
}

// Any other program runs per call: a copy of the same whisper-cli elsewhere,
// or the stand-in engine.
TEST_F(WarmEngineTest, other_programs_never_reach_the_engine) {
    const fs::path copy = inputs_ / "whisper-cli";
    fs::copy_file(cli(), copy);
    fs::permissions(copy, fs::perms::owner_all, fs::perm_options::replace);
    quenwix::WarmEngine warm({speech_});
    EXPECT_EQ(warm.engine_for(copy.string()), std::nullopt);
    EXPECT_EQ(warm.engine_for(stand_in), std::nullopt);
    // Another build of whisper-cli, one that runs on its own.
    auto other = transcribe_audio(wav_, engine_.string(), model_, EngineWatch{}, options_, &warm);
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(warm.served(), 0);
    EXPECT_EQ(warm.engine_id(), std::nullopt);
}

// An engine that cannot start or dies leaves the call to whisper-cli, which
// gives its own text; one that hangs is ended at the limit with the runner's
// message, and the next call starts another.
TEST_F(WarmEngineTest, a_failing_engine_falls_back_or_times_out_as_whisper_cli_would) {
    struct Case {
        const char* name;
        std::string script;
        fs::perms mode;
    };
    const std::vector<Case> fallbacks = {
        {"cannot start", "exit 0", fs::perms::owner_read | fs::perms::owner_write},
        {"killed", "kill -9 $$", fs::perms::owner_all},
        {"ends at once", "exit 3", fs::perms::owner_all},
        {"answers nonsense", "printf 'xxxxxxxxxxxxxxxx'; exec sleep 1", fs::perms::owner_all},
        // Well-framed replies whose header is not the engine's: the engine is
        // ended as one that answered nonsense.
        {"answers ok as a text", R"(printf '\014\0\0\0\0\0\0\0{"ok":"yes"}'; exec cat >/dev/null)", fs::perms::owner_all},
        {"answers ok as a number", R"(printf '\010\0\0\0\0\0\0\0{"ok":1}'; exec cat >/dev/null)", fs::perms::owner_all},
    };
    for (const auto& c : fallbacks) {
        SCOPED_TRACE(c.name);
        fs::remove_all(inputs_ / "shipped");
        const fs::path folder = shipped_with_engine(c.script, c.mode);
        quenwix::WarmEngine warm({folder});
        auto transcript =
            transcribe_audio(wav_, (folder / "whisper-cli").string(), model_, EngineWatch{}, options_, &warm);
        ASSERT_TRUE(transcript) << transcript.error();
        EXPECT_EQ(*transcript, cli_transcript_);
        EXPECT_EQ(warm.served(), 0);
        EXPECT_EQ(warm.engine_id(), std::nullopt);
    }

    fs::remove_all(inputs_ / "shipped");
    const fs::path folder = shipped_with_engine("exec sleep 1000");
    quenwix::WarmEngine warm({folder});
    const EngineWatch short_limit{std::chrono::milliseconds(700), std::chrono::milliseconds(50)};
    std::optional<int> first;
    for (int call = 0; call < 2; ++call) {
        const auto started = std::chrono::steady_clock::now();
        auto outcome = transcribe_audio(wav_, (folder / "whisper-cli").string(), model_, short_limit, options_, &warm);
        EXPECT_EQ(error_of(outcome), quenwix::engine_timed_out_message);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        EXPECT_EQ(warm.engine_id(), std::nullopt);
    }
    EXPECT_THAT(leftovers(), testing::IsEmpty());
}

// While the engine serves one call, another runs whisper-cli.
TEST_F(WarmEngineTest, a_call_while_the_engine_is_busy_runs_per_call) {
    const fs::path marker = inputs_ / "engine-started";
    const fs::path folder = shipped_with_engine("touch " + shell_quoted(marker) + "; exec sleep 1000");
    quenwix::WarmEngine warm({folder});
    const std::string executable = (folder / "whisper-cli").string();
    const EngineWatch limit{std::chrono::milliseconds(10'000), std::chrono::milliseconds(50)};
    auto first = std::async(std::launch::async,
                            [&] { return transcribe_audio(wav_, executable, model_, limit, options_, &warm); });
    for (int i = 0; i < 500 && !fs::exists(marker); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(marker));
    auto second = transcribe_audio(wav_, executable, model_, limit, options_, &warm);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, cli_transcript_);
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(error_of(first.get()), quenwix::engine_timed_out_message);
}

// prepare_engine loads the model ahead; the transcription that follows finds it
// loaded. Another model loads anew, the same one does not; another program
// starts no engine.
TEST_F(WarmEngineTest, prepare_loads_the_model_once_ahead_of_the_transcription) {
    quenwix::WarmEngine warm({speech_});
    ASSERT_TRUE(quenwix::prepare_engine(warm, engine_.string(), model_));
    EXPECT_EQ(warm.engine_id(), std::nullopt);

    EXPECT_EQ(warm.loaded_model(), std::nullopt);
    ASSERT_TRUE(quenwix::prepare_engine(warm, cli().string(), model_));
    EXPECT_EQ(warm.loads(), 1);
    EXPECT_EQ(warm.loaded_model(), model_);
    auto transcript = transcribe_audio(wav_, cli().string(), model_, EngineWatch{}, options_, &warm);
    ASSERT_TRUE(transcript) << transcript.error();
    EXPECT_EQ(*transcript, cli_transcript_);
    EXPECT_EQ(warm.served(), 1);
    EXPECT_EQ(warm.loads(), 1);

    const fs::path other = inputs_ / "other.bin";
    fs::copy_file(model_, other);
    ASSERT_TRUE(quenwix::prepare_engine(warm, cli().string(), other.string()));
    EXPECT_EQ(warm.loads(), 2);
    EXPECT_EQ(warm.loaded_model(), other.string());
    ASSERT_TRUE(quenwix::prepare_engine(warm, cli().string(), other.string()));
    EXPECT_EQ(warm.loads(), 2);
    warm.stop();
    EXPECT_EQ(warm.loaded_model(), std::nullopt);
}

// The engine ends once unused for the time kept; kept for no time at all,
// every call runs whisper-cli; kept always, it stays.
TEST_F(WarmEngineTest, the_engine_ends_after_the_time_it_is_kept) {
    quenwix::WarmEngine warm({speech_});
    warm.keep_ready(std::chrono::milliseconds(300));
    ASSERT_TRUE(transcribe_audio(wav_, cli().string(), model_, EngineWatch{}, options_, &warm));
    const auto engine = warm.engine_id();
    ASSERT_TRUE(engine);
    for (int i = 0; i < 300 && process_exists(*engine); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(process_exists(*engine));
    EXPECT_EQ(warm.engine_id(), std::nullopt);
    EXPECT_EQ(warm.loaded_model(), std::nullopt);

    warm.keep_ready(std::chrono::milliseconds(0));
    auto per_call = transcribe_audio(wav_, cli().string(), model_, EngineWatch{}, options_, &warm);
    ASSERT_TRUE(per_call) << per_call.error();
    EXPECT_EQ(*per_call, cli_transcript_);
    EXPECT_EQ(warm.served(), 1);
    EXPECT_EQ(warm.engine_id(), std::nullopt);

    warm.keep_ready(std::nullopt);
    ASSERT_TRUE(transcribe_audio(wav_, cli().string(), model_, EngineWatch{}, options_, &warm));
    EXPECT_EQ(warm.served(), 2);
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(warm.engine_id());
}

// An engine refused a model after letting go of the one it had: nothing is
// loaded, and the first model is loaded again when asked for.
TEST_F(WarmEngineTest, a_refused_model_leaves_no_model_loaded) {
    quenwix::WarmEngine warm({speech_});
    ASSERT_TRUE(quenwix::prepare_engine(warm, cli().string(), model_));
    EXPECT_EQ(warm.loaded_model(), model_);
    const fs::path not_a_model = inputs_ / "not-a-model.bin";
    std::ofstream(not_a_model) << "not a model\n";
    ASSERT_TRUE(quenwix::prepare_engine(warm, cli().string(), not_a_model.string()));
    EXPECT_TRUE(warm.engine_id()) << "the engine refused, it did not end";
    EXPECT_EQ(warm.loaded_model(), std::nullopt);
    EXPECT_EQ(warm.loads(), 1);

    ASSERT_TRUE(quenwix::prepare_engine(warm, cli().string(), model_));
    EXPECT_EQ(warm.loads(), 2);
    EXPECT_EQ(warm.loaded_model(), model_);
    auto transcript = transcribe_audio(wav_, cli().string(), model_, EngineWatch{}, options_, &warm);
    ASSERT_TRUE(transcript) << transcript.error();
    EXPECT_EQ(*transcript, cli_transcript_);
    EXPECT_EQ(warm.served(), 1);
    EXPECT_EQ(warm.loads(), 2);
}

// Quenwix exiting ends the engine at once, in the middle of a call: the call
// gets the engine's failure rather than a run of whisper-cli, and so does a
// call after it.
TEST_F(WarmEngineTest, closing_ends_the_engine_at_once_even_during_a_call) {
    const fs::path marker = inputs_ / "engine-started";
    const fs::path folder = shipped_with_engine("touch " + shell_quoted(marker) + "; exec sleep 1000");
    quenwix::WarmEngine warm({folder});
    const std::string executable = (folder / "whisper-cli").string();
    const EngineWatch limit{std::chrono::milliseconds(60'000), std::chrono::milliseconds(50)};
    auto call = std::async(std::launch::async,
                           [&] { return transcribe_audio(wav_, executable, model_, limit, options_, &warm); });
    for (int i = 0; i < 500 && !fs::exists(marker); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(marker));
    const auto engine = warm.engine_id();
    ASSERT_TRUE(engine);

    warm.close();
    ASSERT_EQ(call.wait_for(10s), std::future_status::ready) << "the call waited for the engine";
    EXPECT_EQ(error_of(call.get()), quenwix::engine_failed_message);
    EXPECT_FALSE(process_exists(*engine));
    EXPECT_EQ(error_of(transcribe_audio(wav_, executable, model_, limit, options_, &warm)),
              quenwix::engine_failed_message);
    EXPECT_EQ(warm.engine_id(), std::nullopt);
    EXPECT_THAT(leftovers(), testing::IsEmpty());
}

// With no call to come, the engine still goes away when its time comes: one
// that ends on its own is reaped (even kept always), and a keep-ready time
// that runs out during a call ends it once the call is over.
TEST_F(WarmEngineTest, an_engine_that_ends_without_a_call_is_reaped) {
    // The replies, framed: done with a load, and done with the text "words".
    const std::string loaded = R"(printf '\025\0\0\0\0\0\0\0{"ok":true,"loads":1}')";
    const std::string words = R"(printf '\025\0\0\0\005\0\0\0{"ok":true,"loads":1}words')";
    struct Case {
        const char* name;
        std::string script;
        std::optional<std::chrono::milliseconds> keep;
        bool transcribe;
    };
    const std::vector<Case> cases = {
        {"ends on its own", loaded + "; exec sleep 1", std::nullopt, false},
        {"idle time runs out during a call", loaded + "; sleep 1; " + words + "; exec cat >/dev/null", 500ms, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(inputs_ / "shipped");
        const fs::path folder = shipped_with_engine(c.script);
        const std::string executable = (folder / "whisper-cli").string();
        quenwix::WarmEngine warm({folder});
        warm.keep_ready(c.keep);
        ASSERT_TRUE(quenwix::prepare_engine(warm, executable, model_));
        if (c.transcribe) {
            EXPECT_EQ(describe(transcribe_audio(wav_, executable, model_, EngineWatch{}, options_, &warm)),
                      describe(std::string("words")));
        }
        const auto engine = warm.engine_id();
        ASSERT_TRUE(engine);
        for (int i = 0; i < 500 && process_exists(*engine); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(process_exists(*engine)) << "the engine is left a zombie";
        for (int i = 0; i < 100 && warm.loaded_model(); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(warm.loaded_model(), std::nullopt);
        EXPECT_EQ(warm.engine_id(), std::nullopt);
    }
}

}  // namespace
