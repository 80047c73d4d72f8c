// The speech engine runner on Windows against a stand-in engine: how the
// command line reaches the program, how its ending is read, the time limit,
// the programs it refuses, and that no work directory outlives a call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <future>
#include <map>
#include <sstream>

#include "app/src/transcription.h"
#include "platform/error.h"
#include "windows_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace windows_fixture;
using quenwix::EngineWatch;
using quenwix::TranscriptionOptions;
using quenwix::transcribe_audio;
using testing::StartsWith;

const std::string start_prefix(quenwix::engine_start_prefix);
const std::string failed_message(quenwix::engine_failed_message);

// What the stand-in engine wrote with its "record" instruction.
struct Record {
    DWORD pid = 0;
    std::string program;
    std::vector<std::string> args;
    std::map<std::string, std::string> facts;
};

Record read_record(const fs::path& path) {
    Record record;
    std::istringstream lines(read_all(path));
    std::string line;
    while (std::getline(lines, line)) {
        auto space = line.find(' ');
        auto key = line.substr(0, space), value = line.substr(space + 1);
        if (key == "pid") record.pid = static_cast<DWORD>(std::stoul(value));
        else if (key == "program") record.program = value;
        else if (key == "arg") record.args.push_back(unescaped(value));
        else record.facts[key] = value;
    }
    return record;
}

// Each test's calls make their work directories in a temporary folder of the
// test's own (TMP is where the system looks first), so what they leave behind
// can be listed.
class WindowsTranscription : public testing::Test {
protected:
    void SetUp() override {
        temp_ = tree_.directory(L"temp");
        env_.set(L"TMP", temp_.native());
        env_.set(L"TEMP", temp_.native());
    }

    // The stand-in engine, copied to `relative` in the tree.
    fs::path engine_at(const fs::path& relative) {
        fs::path target = tree_ / relative;
        fs::create_directories(target.parent_path());
        fs::copy_file(tool(L"stand_in_engine.exe"), target, fs::copy_options::overwrite_existing);
        return target;
    }

    // A "model" for the stand-in engine: its instructions.
    std::string model(const std::string& instructions, const fs::path& relative = L"inputs\\model.bin") {
        return utf8(tree_.file(relative, instructions));
    }

    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(temp_)) names.push_back(utf8(entry.path().filename()));
        return names;
    }

    TempTree tree_;
    ScopedEnv env_;
    fs::path temp_;
};

TEST_F(WindowsTranscription, runs_the_engine_with_one_argument_per_item_and_reads_its_transcript) {
    // Spaces in every path: each must still reach the engine as one argument.
    auto engine = engine_at(L"engine folder\\whisper cli.exe");
    auto record_path = tree_ / L"record.txt";
    auto model_path = model("record " + utf8(record_path) + "\ntranscript " + hex("\r\n  Hello, world. \r\n"),
                            L"model folder\\my model.bin");

    auto result = transcribe_audio(recording(), utf8(engine), model_path);
    ASSERT_TRUE(result) << describe(result);
    EXPECT_EQ(*result, "Hello, world.");

    auto record = read_record(record_path);
    EXPECT_TRUE(fs::equivalent(fs::path(record.program), engine)) << record.program;
    ASSERT_EQ(record.args.size(), 10u);
    const std::string work = utf8(temp_) + "\\";
    EXPECT_TRUE(matches(record.args[7], R"(.*\\\.tmp[A-Za-z0-9]{6}\\transcript)")) << record.args[7];
    EXPECT_EQ(record.args[7].substr(0, work.size()), work);
    std::string work_dir = record.args[7].substr(0, record.args[7].size() - std::string("\\transcript").size());
    EXPECT_EQ(record.args, (std::vector<std::string>{"-m", model_path, "-l", "auto", "-nt", "-otxt", "-of",
                                                     work_dir + "\\transcript", "-f", work_dir + "\\recording.wav"}));
    // Standard output and error go to the null device, a character device.
    EXPECT_EQ(record.facts["stdout"], "char");
    EXPECT_EQ(record.facts["stderr"], "char");
    EXPECT_THAT(leftovers(), testing::IsEmpty());
}

// The vocabulary is free text: whatever the quoting rules have to escape must
// come back out of the engine's own parsing unchanged.
TEST_F(WindowsTranscription, hands_the_options_to_the_engine_as_written) {
    auto engine = utf8(engine_at(L"engine folder\\whisper cli.exe"));
    auto record_path = tree_ / L"record.txt";
    auto model_path = model("record " + utf8(record_path) + "\ntranscript " + hex("ok"));
    const std::string prompts[] = {
        R"(Ana "the boss" O'Neill, C:\Program Files\, \\server\share\)",
        R"(ends in a backslash\)",
        R"(\"quoted\" \\"twice\\")",
        "tab\tand line\nbreak, Gr\u00fc\u00dfe \u4e2d\u6587",
        "",
    };
    for (const auto& prompt : prompts) {
        SCOPED_TRACE(prompt);
        fs::remove(record_path);
        auto result = transcribe_audio(recording(), engine, model_path, TranscriptionOptions{"de", true, prompt});
        ASSERT_TRUE(result) << describe(result);
        auto record = read_record(record_path);
        ASSERT_EQ(record.args.size(), 13u);
        EXPECT_EQ(std::vector<std::string>(record.args.begin(), record.args.begin() + 7),
                  (std::vector<std::string>{"-m", model_path, "-l", "de", "-tr", "--prompt", prompt}));
        EXPECT_EQ(record.args[7], "-nt");
    }
    EXPECT_THAT(leftovers(), testing::IsEmpty());
}

TEST_F(WindowsTranscription, reads_how_the_engine_ended) {
    auto engine = utf8(engine_at(L"bin\\engine.exe"));
    struct Case {
        std::string instructions;
        std::string expected;  // a transcript, or the error after "!"
    } cases[] = {
        {"transcript " + hex("two\nlines") + "\nexit 0", "two\nlines"},
        {"exit 0", "!" + platform::os_error_text(ERROR_FILE_NOT_FOUND)},  // no transcript written
        {"transcript " + hex("text") + "\nexit 1", "!" + failed_message},
        {"exit 255", "!" + failed_message},
        // An access violation's status is a negative int: still a failure.
        {"exit -1073741819", "!" + failed_message},
        {"transcript " + hex("\xff\xfe"), "!stream did not contain valid UTF-8"},
        {"transcript " + hex("\xe3\x80\x80 \xc2\xa0"), ""},  // only white space: an empty transcript
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.instructions);
        auto result = transcribe_audio(recording(), engine, model(c.instructions));
        if (c.expected.starts_with("!")) {
            ASSERT_FALSE(result) << describe(result);
            EXPECT_EQ(result.error(), c.expected.substr(1));
        } else {
            ASSERT_TRUE(result) << describe(result);
            EXPECT_EQ(*result, c.expected);
        }
        EXPECT_THAT(leftovers(), testing::IsEmpty());
    }
}

TEST_F(WindowsTranscription, terminates_an_engine_that_overstays_the_limit) {
    auto record_path = tree_ / L"record.txt";
    auto result = transcribe_audio(recording(), utf8(engine_at(L"bin\\engine.exe")),
                                   model("record " + utf8(record_path) + "\nsleep 60000"), EngineWatch{500ms, 100ms});
    ASSERT_FALSE(result) << describe(result);
    EXPECT_EQ(result.error(), quenwix::engine_timed_out_message);

    // The engine was ended with exit code 1 and awaited, not left running.
    auto record = read_record(record_path);
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, record.pid);
    if (process) {
        EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_OBJECT_0);
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeProcess(process, &code));
        EXPECT_EQ(code, 1u);
        CloseHandle(process);
    }  // else: already gone entirely, which is fine too
    EXPECT_THAT(leftovers(), testing::IsEmpty());
}

TEST_F(WindowsTranscription, a_time_out_also_ends_what_the_engine_started) {
    // An engine behind a launcher: the process started is not the one working.
    auto pid_path = tree_ / L"grandchild.pid";
    auto result = transcribe_audio(recording(), utf8(engine_at(L"bin\\engine.exe")),
                                   model("spawn " + utf8(pid_path) + "\nsleep 60000"), EngineWatch{500ms, 100ms});
    ASSERT_FALSE(result) << describe(result);
    EXPECT_EQ(result.error(), quenwix::engine_timed_out_message);

    const auto pid = static_cast<DWORD>(std::stoul(read_all(pid_path)));
    ASSERT_NE(pid, 0u) << "the stand-in started nothing";
    HANDLE grandchild = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (grandchild) {
        const bool ended = WaitForSingleObject(grandchild, 5000) == WAIT_OBJECT_0;
        EXPECT_TRUE(ended) << "the engine's own child " << pid << " still runs";
        if (!ended) TerminateProcess(grandchild, 1);
        CloseHandle(grandchild);
    }  // else: already gone entirely
    EXPECT_THAT(leftovers(), testing::IsEmpty());
}

TEST_F(WindowsTranscription, adds_the_exe_suffix_only_when_that_file_exists) {
    auto engine = engine_at(L"bin\\engine.exe");
    auto record_path = tree_ / L"record.txt";
    auto instructions = model("record " + utf8(record_path));
    // A file of the bare name stands beside it and is not a program.
    tree_.file(L"bin\\engine", "not a program");

    struct Case {
        fs::path given;
        std::optional<fs::path> started;  // nothing: the start fails
    } cases[] = {
        {tree_ / L"bin\\engine", engine},
        {tree_ / L"bin\\ENGINE.EXE", engine},
        // "engine.v2.exe" does not exist, so "engine.v2" is started as it is.
        {engine_at(L"bin\\engine.v2"), tree_ / L"bin\\engine.v2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(utf8(c.given));
        fs::remove(record_path);
        auto result = transcribe_audio(recording(), utf8(c.given), instructions);
        ASSERT_FALSE(result) << describe(result);
        EXPECT_EQ(result.error(), platform::os_error_text(ERROR_FILE_NOT_FOUND));  // no transcript: it ran
        EXPECT_TRUE(fs::equivalent(fs::path(read_record(record_path).program), *c.started));
    }
}

TEST_F(WindowsTranscription, reports_an_engine_that_cannot_start) {
    tree_.file(L"bin\\engine.bat", "@echo off\r\nexit 0\r\n");
    tree_.file(L"bin\\engine.cmd", "@echo off\r\nexit 0\r\n");
    tree_.file(L"bin\\not-a-program.exe", "plain text");
    const std::string batch_reason =
        "batch files (.bat, .cmd) are not started, as the command interpreter would read their arguments as "
        "commands";
    struct Case {
        fs::path executable;
        std::string reason;  // after the prefix; empty: any system text
    } cases[] = {
        {tree_ / L"bin\\missing.exe", platform::os_error_text(ERROR_FILE_NOT_FOUND)},
        {tree_ / L"bin\\", "program path has no file name"},
        {tree_ / L"bin/", "program path has no file name"},
        {tree_ / L"bin\\engine.bat", batch_reason},
        {tree_ / L"bin\\engine.CMD", batch_reason},
        // The system drops trailing dots and spaces: this is engine.bat too.
        {tree_ / L"bin\\engine.bat. .", batch_reason},
        {tree_ / L"bin\\not-a-program.exe", ""},
    };
    auto instructions = model("exit 0");
    for (const auto& c : cases) {
        SCOPED_TRACE(utf8(c.executable));
        auto result = transcribe_audio(recording(), utf8(c.executable), instructions);
        ASSERT_FALSE(result) << describe(result);
        if (c.reason.empty())
            EXPECT_TRUE(matches(result.error(), start_prefix + R"(.+ \(os error [0-9]+\))")) << result.error();
        else
            EXPECT_EQ(result.error(), start_prefix + c.reason);
        EXPECT_THAT(leftovers(), testing::IsEmpty());
    }
}

TEST_F(WindowsTranscription, checks_windows_absolute_paths_before_starting_anything) {
    auto model_path = model("exit 0");
    for (std::string executable : {"bin\\engine.exe", "C:engine.exe", "\\bin\\engine.exe", "whisper-cli", ""}) {
        SCOPED_TRACE(executable);
        auto result = transcribe_audio(recording(), executable, model_path);
        ASSERT_FALSE(result) << describe(result);
        EXPECT_EQ(result.error(), quenwix::engine_settings_message);
    }
    // A model that is a directory is no model.
    auto result = transcribe_audio(recording(), utf8(engine_at(L"bin\\engine.exe")), utf8(tree_.root()));
    EXPECT_EQ(result.error(), quenwix::engine_settings_message);
    EXPECT_THAT(leftovers(), testing::IsEmpty());
}

TEST_F(WindowsTranscription, two_calls_at_once_use_their_own_directories) {
    auto engine = utf8(engine_at(L"bin\\engine.exe"));
    auto first = model("sleep 300\ntranscript " + hex("first"), L"inputs\\first.bin");
    auto second = model("sleep 300\ntranscript " + hex("second"), L"inputs\\second.bin");
    auto a = std::async(std::launch::async, [&] { return transcribe_audio(recording(), engine, first); });
    auto b = std::async(std::launch::async, [&] { return transcribe_audio(recording(), engine, second); });
    auto first_result = a.get(), second_result = b.get();
    EXPECT_EQ(describe(first_result), "transcript \"first\"");
    EXPECT_EQ(describe(second_result), "transcript \"second\"");
    EXPECT_THAT(leftovers(), testing::IsEmpty());
}

}  // namespace
