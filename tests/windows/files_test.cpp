// The Windows file services the download relies on: the lock that keeps two
// transfers apart, renaming over a file, and what counts as found.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <future>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/tempdir.h"
#include "windows_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace windows_fixture;

// Checks what the platform's file functions return and leave on disk, each test in its own
// temporary tree, with failures compared against os_error_text of the Win32 code expected. The
// lock tests open the same path twice in one process. A holder lets go when its expected is
// overwritten with an error, which destroys the LockedFile inside; the waiter runs in std::async,
// and a short wait that times out shows that it is blocked.
TEST(WindowsFiles, found_means_an_existing_regular_file) {
    TempTree tree;
    auto file = tree.file(L"a\\model.bin");
    tree.directory(L"a\\folder.bin");
    // The last path needs its explicit length of 6 to keep the null character and the y behind it.
    // Without the count the string would end at C:\x.
    struct Case {
        fs::path path;
        bool found;
    } cases[] = {
        {file, true},
        {tree / L"a\\MODEL.BIN", true},  // names are compared without regard to case
        {tree / L"a\\folder.bin", false},
        {tree / L"a\\missing.bin", false},
        {fs::path(), false},
        {tree / L"a\\model.bin\\below", false},
        {fs::path(L"C:\\bad<name>.bin"), false},
        {fs::path(std::wstring(L"C:\\x\0y", 6)), false},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::is_found(c.path), c.found) << utf8(c.path);
}

TEST(WindowsFiles, creates_directories_and_renames_over_a_file) {
    TempTree tree;
    auto deep = tree / L"one\\two\\three";
    ASSERT_TRUE(platform::create_directories(deep));
    ASSERT_TRUE(platform::create_directories(deep));  // already there: no error
    EXPECT_TRUE(fs::is_directory(deep));

    auto from = tree.file(L"one\\new.part", "new content");
    auto to = tree.file(L"one\\model.bin", "old");
    // The target exists already, so this also covers replacing a file.
    ASSERT_TRUE(platform::rename_over(from, to));
    EXPECT_EQ(read_all(to), "new content");
    EXPECT_FALSE(fs::exists(from));
    // "new content" has 11 characters and "old" has 3, so nothing of the replaced file counts.
    EXPECT_EQ(platform::file_size(to).value(), 11u);

    auto missing = platform::rename_over(tree / L"one\\gone", to);
    ASSERT_FALSE(missing);
    // The folder exists and only the name is missing, hence "file not found" and not "path not
    // found".
    EXPECT_EQ(missing.error(), platform::os_error_text(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(platform::file_size(tree / L"one\\gone").error(), platform::os_error_text(ERROR_FILE_NOT_FOUND));
}

TEST(WindowsFiles, a_private_directory_is_made_only_when_its_name_is_free) {
    TempTree tree;
    EXPECT_EQ(platform::create_private_directory(tree / L"work").value(), platform::NewDirectory::created);
    // A name in use is a regular answer, not an error, so a caller can go on to try another name.
    EXPECT_EQ(platform::create_private_directory(tree / L"work").value(), platform::NewDirectory::name_taken);
    tree.file(L"a file");
    EXPECT_EQ(platform::create_private_directory(tree / L"a file").value(), platform::NewDirectory::name_taken);
    // Makes one level only, unlike create_directories, so a missing parent is an error.
    auto no_parent = platform::create_private_directory(tree / L"missing\\work");
    ASSERT_FALSE(no_parent);
    EXPECT_EQ(no_parent.error(), platform::os_error_text(ERROR_PATH_NOT_FOUND));

    // The zero in the middle shows whether writing and reading go by length. Text handling would
    // stop after RIFF, 4 of the 7 bytes.
    const std::vector<std::uint8_t> bytes{'R', 'I', 'F', 'F', 0, 1, 2};
    ASSERT_TRUE(platform::write_file(tree / L"work\\recording.wav", bytes));
    EXPECT_EQ(platform::read_file(tree / L"work\\recording.wav").value(), std::string("RIFF\0\1\2", 7));
    EXPECT_EQ(platform::read_file(tree / L"work\\none.txt").error(), platform::os_error_text(ERROR_FILE_NOT_FOUND));
}

// The lock with a time limit that never matters here.
std::expected<platform::LockedFile, std::string> open_waiting(const fs::path& path) {
    // Turns the two-level answer into one: an error stays an error, an empty optional becomes a
    // text, and an open file is moved out, so the lock passes to the caller.
    auto opened = platform::LockedFile::open(path, std::chrono::steady_clock::now() + 1h);
    if (!opened) return std::unexpected(opened.error());
    if (!*opened) return std::unexpected(std::string("still held after an hour"));
    return std::move(**opened);
}

TEST(WindowsLockedFile, a_second_holder_waits_for_the_first) {
    TempTree tree;
    auto path = tree / L"ggml-base.bin.part";
    auto first = open_waiting(path);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->created());
    ASSERT_TRUE(first->write(std::string_view("first")));

    auto second = std::async(std::launch::async, [&] { return open_waiting(path); });
    EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
    // Destroys the first LockedFile, which releases the lock for the waiter.
    first = std::unexpected(std::string("released"));
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    auto taken = second.get();
    ASSERT_TRUE(taken) << taken.error();
    // The file was already there when the second holder got it, so it counts as opened, not
    // created.
    EXPECT_FALSE(taken->created());
    // Opening changed nothing; emptying does.
    EXPECT_EQ(platform::file_size(path).value(), 5u);
    ASSERT_TRUE(taken->truncate());
    ASSERT_TRUE(taken->write(std::string_view("again")));
    ASSERT_TRUE(taken->sync());
    // "again" has 5 characters like "first": 10 would mean that it was appended to the old
    // content.
    EXPECT_EQ(platform::file_size(path).value(), 5u);
}

TEST(WindowsLockedFile, a_waiter_starts_over_when_the_holder_takes_the_file_away) {
    for (bool by_rename : {false, true}) {
        SCOPED_TRACE(by_rename ? "renamed" : "deleted");
        // A new tree for each pass, so the renamed model of one cannot affect the other.
        TempTree tree;
        auto path = tree / L"ggml-base.bin.part";
        auto first = open_waiting(path);
        ASSERT_TRUE(first) << first.error();
        auto second = std::async(std::launch::async, [&] { return open_waiting(path); });
        EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
        if (by_rename)
            ASSERT_TRUE(platform::rename_over(path, tree / L"ggml-base.bin"));
        else
            platform::remove_file(path);
        // The file is taken away while the first still holds it, and only then released. The
        // waiter therefore gets its turn on a file that is no longer at the path, and has to
        // notice that and open the path again.
        first = std::unexpected(std::string("released"));
        ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
        auto taken = second.get();
        ASSERT_TRUE(taken) << taken.error();
        // The lock is on a new file at the path, not on the one taken away.
        EXPECT_TRUE(taken->created());
        EXPECT_TRUE(platform::is_found(path));
    }
}

TEST(WindowsLockedFile, a_waiter_gives_up_at_its_deadline_and_leaves_the_file_alone) {
    TempTree tree;
    auto path = tree / L"ggml-base.bin.part";
    auto first = open_waiting(path);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->write(std::string_view("first")));

    const auto started = std::chrono::steady_clock::now();
    // Calls open directly, since open_waiting would wait for an hour and turn the empty answer
    // into an error.
    auto second = platform::LockedFile::open(path, started + 300ms);
    ASSERT_TRUE(second) << second.error();
    // Running out of time is not an error: the outer expected has a value and the optional inside
    // is empty.
    EXPECT_FALSE(*second);
    // The deadline must be used in full, so an early return counts as a failure too.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    ASSERT_TRUE(first->sync());
    // Still the 5 bytes of "first": the failed attempt did not empty the holder's file.
    EXPECT_EQ(platform::file_size(path).value(), 5u);
}

}  // namespace
