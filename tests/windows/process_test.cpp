// The Windows process service on its own: arguments as the child's C runtime
// reads them back, and how a child's end is seen, forced and awaited.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <sstream>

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

}  // namespace
