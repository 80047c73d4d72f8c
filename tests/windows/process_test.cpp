// The Windows process service on its own: arguments as the child's C runtime
// reads them back, and how a child's end is seen, forced and awaited.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <sstream>
#include <thread>

#include "platform/process.h"
#include "windows_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace windows_fixture;

std::vector<std::string> recorded_arguments(const fs::path& record) {
    std::vector<std::string> args;
    std::istringstream lines(read_all(record));
    std::string line;
    while (std::getline(lines, line))
        if (line.starts_with("arg ")) args.push_back(unescaped(line.substr(4)));
    return args;
}

TEST(WindowsProcess, each_argument_arrives_whole_whatever_it_holds) {
    TempTree tree;
    auto record = tree / L"record.txt";
    auto instructions = utf8(tree.file(L"in structions.txt", "record " + utf8(record)));
    const std::vector<std::string> tricky = {
        "",                      // empty
        "two words",             // a space
        "tab\there",             // other white space
        "say \"hi\"",            // quotes
        "C:\\dir with space\\",  // a trailing backslash inside quotes
        "a\\\\b",                // backslashes not before a quote stay as they are
        "x\\\"y",                // a backslash before a quote
        "\\\\server\\share",     // a UNC path
        "caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87",  // beyond ASCII
        "%PATH%&|<>^",           // what a command interpreter would act on
    };
    std::vector<std::string> arguments{"-m", instructions};
    arguments.insert(arguments.end(), tricky.begin(), tricky.end());

    auto child = platform::Process::start(utf8(tool(L"stand_in_engine.exe")), arguments);
    ASSERT_TRUE(child) << child.error();
    auto code = child->wait();
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(recorded_arguments(record), arguments);
}

TEST(WindowsProcess, sees_the_end_forces_it_and_never_leaves_a_child_running) {
    TempTree tree;
    auto engine = utf8(tool(L"stand_in_engine.exe"));
    auto sleeper = utf8(tree.file(L"sleep.txt", "sleep 60000"));
    auto quick = utf8(tree.file(L"quick.txt", "exit 7"));

    auto ended = platform::Process::start(engine, {"-m", quick});
    ASSERT_TRUE(ended) << ended.error();
    auto code = ended->wait_for(10s);
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code, 7);
    EXPECT_EQ(ended->try_wait().value(), 7);  // asked again: the same answer
    EXPECT_TRUE(ended->terminate());           // nothing left to end

    auto running = platform::Process::start(engine, {"-m", sleeper});
    ASSERT_TRUE(running) << running.error();
    EXPECT_EQ(running->try_wait().value(), std::nullopt);
    EXPECT_EQ(running->wait_for(100ms).value(), std::nullopt);
    ASSERT_TRUE(running->terminate());
    EXPECT_EQ(running->wait().value(), 1);

    // Dropped while running: ended and awaited by the destructor.
    DWORD id = 0;
    {
        auto dropped = platform::Process::start(engine, {"-m", sleeper});
        ASSERT_TRUE(dropped) << dropped.error();
        id = static_cast<DWORD>(dropped->id());
    }
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, id);
    if (process) {
        EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_OBJECT_0);
        CloseHandle(process);
    }
}

// The value of one "KEY value" line of a record, or "(absent)".
std::string recorded_fact(const fs::path& record, const std::string& key) {
    std::istringstream lines(read_all(record));
    std::string line;
    while (std::getline(lines, line))
        if (line.starts_with(key + ' ')) return line.substr(key.size() + 1);
    return "(absent)";
}

TEST(WindowsProcess, a_console_program_gets_no_console_window) {
    // quenwix.exe is a windowed program: it has no console for a child to
    // share, so a console child would get a new one, window and all. This
    // console program lets go of its own to start the child the same way.
    FreeConsole();
    TempTree tree;
    auto record = tree / L"record.txt";
    auto instructions = utf8(tree.file(L"record.txt.in", "record " + utf8(record)));

    auto child = platform::Process::start(utf8(tool(L"stand_in_engine.exe")), {"-m", instructions});
    ASSERT_TRUE(child) << child.error();
    ASSERT_EQ(child->wait().value_or(-1), 0);
    EXPECT_EQ(recorded_fact(record, "console-window"), "none");
    // Its output still goes where it went before.
    EXPECT_EQ(recorded_fact(record, "stdout"), "char");
}

// Whether the process `id` has ended (or is gone altogether) within `bound`.
bool ends_within(DWORD id, DWORD bound_ms) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, id);
    if (!process) return true;
    bool ended = WaitForSingleObject(process, bound_ms) == WAIT_OBJECT_0;
    if (!ended) TerminateProcess(process, 1);
    CloseHandle(process);
    return ended;
}

// The pid a stand-in wrote with "spawn", once the file is there.
DWORD spawned_pid(const fs::path& pid_file) {
    for (int waited = 0; waited < 10000; waited += 20) {
        auto text = fs::exists(pid_file) ? read_all(pid_file) : std::string();
        if (text.find('\n') != std::string::npos) return static_cast<DWORD>(std::stoul(text));
        Sleep(20);
    }
    return 0;
}

TEST(WindowsProcess, what_the_child_started_ends_with_it) {
    TempTree tree;
    auto engine = utf8(tool(L"stand_in_engine.exe"));
    struct Case {
        const char* name;
        std::string last_instruction;
        bool terminate;  // ended by us, or left to end by itself and dropped
    };
    for (const Case& c : {Case{"terminated", "sleep 60000", true}, Case{"ended and dropped", "exit 0", false}}) {
        SCOPED_TRACE(c.name);
        auto pid_file = tree / (std::string(c.terminate ? "terminated" : "dropped") + ".pid");
        auto instructions = utf8(tree.file(pid_file.filename().wstring() + L".in",
                                           "spawn " + utf8(pid_file) + "\n" + c.last_instruction));
        DWORD grandchild = 0;
        {
            auto child = platform::Process::start(engine, {"-m", instructions});
            ASSERT_TRUE(child) << child.error();
            grandchild = spawned_pid(pid_file);
            ASSERT_NE(grandchild, 0u) << "the stand-in started nothing";
            if (c.terminate) ASSERT_TRUE(child->terminate());
            auto code = child->wait();
            ASSERT_TRUE(code) << code.error();
            EXPECT_EQ(*code, c.terminate ? 1 : 0);
        }
        EXPECT_TRUE(ends_within(grandchild, 5000)) << "the child's own child " << grandchild << " still runs";
    }
}

// A child that serves over its standard input and output: what goes in comes
// back whole, larger than any pipe buffer, while both sides wait with
// deadlines; a child that says nothing is a time-out, not a hang; closing its
// input ends it, and its output then reads as ended.
TEST(WindowsProcess, a_piped_child_answers_through_its_standard_input_and_output) {
    TempTree tree;
    auto echo = utf8(tree.file(L"echo.txt", "echo"));
    auto child = platform::Process::start_piped(utf8(tool(L"stand_in_engine.exe")), {"-m", echo});
    ASSERT_TRUE(child) << child.error();

    std::string sent(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 4096);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::expected<void, std::string> written;
    std::thread writer([&] { written = child->write_input(sent, deadline); });
    std::string received;
    while (received.size() < sent.size()) {
        auto more = child->read_output(deadline);
        if (!more || more->empty()) {
            ADD_FAILURE() << "after " << received.size() << " bytes: " << (more ? "the output ended" : more.error());
            break;
        }
        received += *more;
    }
    writer.join();
    ASSERT_TRUE(written) << written.error();
    EXPECT_TRUE(received == sent) << "the bytes came back changed";

    auto silent = child->read_output(std::chrono::steady_clock::now() + 200ms);
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error(), platform::pipe_timed_out);

    child->close_input();
    EXPECT_EQ(child->read_output(std::chrono::steady_clock::now() + 10s).value_or("(failed)"), "");
    EXPECT_EQ(child->wait_for(10s).value_or(-1), 0);
    // Written to after it ended: an error, neither a hang nor a crash.
    EXPECT_FALSE(child->write_input("more", std::chrono::steady_clock::now() + 5s));
}

TEST(WindowsProcess, a_piped_child_that_stops_reading_times_out_and_is_ended) {
    TempTree tree;
    auto sleeper = utf8(tree.file(L"sleep.txt", "sleep 60000"));
    DWORD id = 0;
    {
        auto child = platform::Process::start_piped(utf8(tool(L"stand_in_engine.exe")), {"-m", sleeper});
        ASSERT_TRUE(child) << child.error();
        id = static_cast<DWORD>(child->id());
        // More than the pipe holds, to a child that never reads.
        auto written = child->write_input(std::string(1 << 20, 'x'), std::chrono::steady_clock::now() + 500ms);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), platform::pipe_timed_out);
    }
    EXPECT_TRUE(ends_within(id, 5000)) << "the dropped child still runs";
}

}  // namespace

