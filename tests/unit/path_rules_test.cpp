// The path rules of both conventions, checked on every system.
#include <gtest/gtest.h>

#include "app/src/path_rules.h"

namespace {

using quenwix::PathConvention;
using Entries = std::vector<std::string>;

TEST(PathRules, splits_path_lists) {
    struct Case {
        const char* list;
        PathConvention convention;
        Entries expected;
    };
    const std::vector<Case> cases = {
        {"C:\\bin;D:\\tools", PathConvention::windows, {"C:\\bin", "D:\\tools"}},
        // Quotes make ";" an ordinary character and are dropped themselves.
        {"\"C:\\a;b\";C:\\c", PathConvention::windows, {"C:\\a;b", "C:\\c"}},
        {"C:\\Program\" \"Files\\x", PathConvention::windows, {"C:\\Program Files\\x"}},
        {"\"C:\\open;quote", PathConvention::windows, {"C:\\open;quote"}},
        // Empty entries stay, and stand for the current directory.
        {"", PathConvention::windows, {""}},
        {"a;;b;", PathConvention::windows, {"a", "", "b", ""}},
        {"/usr/bin:/bin", PathConvention::posix, {"/usr/bin", "/bin"}},
        {"", PathConvention::posix, {""}},
        {":/bin::", PathConvention::posix, {"", "/bin", "", ""}},
        // Neither ";" nor quotes mean anything on POSIX.
        {"/a;b:\"/c\"", PathConvention::posix, {"/a;b", "\"/c\""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        EXPECT_EQ(quenwix::split_path_list<char>(c.list, c.convention), c.expected);
    }
    // The system's own text on Windows is UTF-16.
    EXPECT_EQ(quenwix::split_path_list<wchar_t>(L"\"C:\\x;y\";z", PathConvention::windows),
              (std::vector<std::wstring>{L"C:\\x;y", L"z"}));
}

TEST(PathRules, joins_a_directory_and_a_name) {
    struct Case {
        const char* directory;
        PathConvention convention;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"C:\\tools", PathConvention::windows, "C:\\tools\\main.exe"},
        {"C:\\tools\\", PathConvention::windows, "C:\\tools\\main.exe"},
        {"C:/tools/", PathConvention::windows, "C:/tools/main.exe"},
        {"", PathConvention::windows, "main.exe"},
        {"C:", PathConvention::windows, "C:main.exe"},
        {"\\\\server\\share", PathConvention::windows, "\\\\server\\share\\main.exe"},
        {"/usr/bin", PathConvention::posix, "/usr/bin/main.exe"},
        {"/usr/bin/", PathConvention::posix, "/usr/bin/main.exe"},
        {"", PathConvention::posix, "main.exe"},
        // A backslash is an ordinary character on POSIX, and "C:" a plain name.
        {"dir\\", PathConvention::posix, "dir\\/main.exe"},
        {"C:", PathConvention::posix, "C:/main.exe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.directory);
        EXPECT_EQ(quenwix::join_path<char>(c.directory, "main.exe", c.convention), c.expected);
    }
}

TEST(PathRules, names_the_engine_programs_in_order_of_preference) {
    EXPECT_EQ(quenwix::engine_names(PathConvention::windows),
              (Entries{"whisper-cli.exe", "whisper-cli", "main.exe", "main"}));
    EXPECT_EQ(quenwix::speech_directory_engine_names(PathConvention::windows),
              (Entries{"whisper-cli", "whisper-cli.exe", "main.exe", "main"}));
    EXPECT_EQ(quenwix::engine_names(PathConvention::posix), (Entries{"whisper-cli", "main"}));
    EXPECT_EQ(quenwix::speech_directory_engine_names(PathConvention::posix), (Entries{"whisper-cli", "main"}));
}

}  // namespace
