#include <gtest/gtest.h>

#include <windows.h>

#include "platform/error.h"

namespace {

// The system's message is one line: the line break FormatMessageW ends it with
// must not reach the page, and the code follows in the one fixed form.
TEST(OsErrorText, IsOneLineWithTheCode) {
    for (int code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_HOTKEY_ALREADY_REGISTERED}) {
        std::string text = platform::os_error_text(code);
        std::string suffix = " (os error " + std::to_string(code) + ")";
        ASSERT_GT(text.size(), suffix.size()) << text;
        EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix);
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
        EXPECT_NE(text[text.size() - suffix.size() - 1], ' ') << text;
    }
}

TEST(OsErrorText, UnknownCodeStillNamesTheCode) {
    EXPECT_EQ(platform::os_error_text(0x3FFFFFF0), "Unknown error (os error 1073741808)");
}

TEST(OsErrorText, LastErrorIsTheThreadsOwn) {
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(platform::last_os_error_text(), platform::os_error_text(ERROR_ACCESS_DENIED));
}

}  // namespace
