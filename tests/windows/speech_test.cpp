// Speech engine discovery with Windows paths: the ".exe" names, PATH written
// the Windows way, the outer-loop order, the model directory in the roaming
// folder, and paths reported as display text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include "app/src/speech.h"
#include "platform/dirs.h"
#include "platform/error.h"
#include "platform/files.h"
#include "windows_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace windows_fixture;

// A user's folders inside a private tree: the roaming folder
// ("data\com.quenwix.desktop"), the resource folder and the executable's.
struct Profile {
    // Members are destroyed in reverse order, so env goes first, while the tree its variables
    // point into is still there.
    TempTree tree;
    ScopedEnv env;

    Profile() {
        // Both variables are cleared so that an engine or model configured on the machine running
        // the tests can't decide a result.
        env.unset(L"QUENWIX_WHISPER_CLI");
        env.unset(L"QUENWIX_WHISPER_MODEL");
        // Empty is not the same as unset: an empty PATH still has one entry, the current
        // directory, so a search that gets this far looks there too.
        env.set(L"PATH", L"");
    }

    fs::path data_dir() const { return tree / L"data\\com.quenwix.desktop"; }
    fs::path model_dir() const { return data_dir() / L"speech"; }

    // The three functions capture this and work out their path when called, so the profile must
    // outlive the result and stay where it is.
    quenwix::SpeechPlaces places() const {
        return {
            .app_data_dir = [this]() -> quenwix::PathOrError { return data_dir(); },
            .resource_dir = [this]() -> quenwix::PathOrError { return tree / L"resources"; },
            .executable_path = [this]() -> quenwix::PathOrError { return tree / L"bin\\quenwix.exe"; },
        };
    }

    // PATH from entries in the tree, written as given: "@" stands for the
    // tree's root.
    void set_path(const std::wstring& list) {
        // With the root at C:\t, "@\a;@\b" becomes "C:\t\a;C:\t\b". Semicolons, quotes and
        // trailing separators pass through untouched, because how the search parses them is what
        // some rows test. A literal "@" can't be written.
        std::wstring value;
        for (wchar_t c : list) {
            if (c == L'@') value += tree.root().native();
            else value += c;
        }
        env.set(L"PATH", value);
    }
};

// Relative to the tree and ending in a separator, so a file name can be appended directly. It has
// to name the same folder as Profile::model_dir, which hides this constant inside the struct.
const std::wstring model_dir = L"data\\com.quenwix.desktop\\speech\\";

struct EngineCase {
    const char* name;
    std::vector<std::wstring> files;
    std::wstring path;             // PATH, "@" for the tree
    // Unset when nullopt. A leading "@" stands for the tree's root; other text is used as it is.
    std::optional<std::wstring> variable;
    // nullopt means that the search must find nothing.
    std::optional<std::wstring> expected;  // relative to the tree
};

TEST(WindowsDiscovery, finds_the_engine_in_order_of_preference) {
    // The names rank differently by place. A speech directory prefers whisper-cli, then
    // whisper-cli.exe, main.exe and main; PATH prefers whisper-cli.exe, then whisper-cli, then
    // main.exe. On PATH each name is tried in every directory before the next name, so
    // b\whisper-cli.exe wins over a\main.exe even though a is listed first.
    const std::vector<EngineCase> cases = {
        {"the variable names any existing file",
         {L"tools\\engine.bin", L"resources\\speech\\whisper-cli.exe"}, L"", L"@\\tools\\engine.bin",
         L"tools\\engine.bin"},
        {"the variable naming a directory is skipped", {L"bin\\speech\\main.exe"}, L"", L"@\\bin",
         L"bin\\speech\\main.exe"},
        {"the bare whisper-cli comes before whisper-cli.exe in a speech directory",
         {L"bin\\speech\\whisper-cli.exe", L"bin\\speech\\whisper-cli"}, L"", std::nullopt,
         L"bin\\speech\\whisper-cli"},
        {"main.exe comes before main in a speech directory",
         {L"bin\\speech\\main", L"bin\\speech\\main.exe"}, L"", std::nullopt, L"bin\\speech\\main.exe"},
        {"whisper-cli.exe comes before main.exe in a speech directory",
         {L"resources\\speech\\main.exe", L"resources\\speech\\whisper-cli.exe"}, L"", std::nullopt,
         L"resources\\speech\\whisper-cli.exe"},
        {"the resource directory comes before the executable's",
         {L"bin\\speech\\whisper-cli.exe", L"resources\\speech\\main"}, L"", std::nullopt,
         L"resources\\speech\\main"},
        {"main.exe in the model directory comes before whisper-cli.exe on PATH",
         {model_dir + L"main.exe", L"a\\whisper-cli.exe"}, L"@\\a", std::nullopt, model_dir + L"main.exe"},
        {"on PATH the name is the outer loop",
         {L"a\\main.exe", L"b\\whisper-cli.exe"}, L"@\\a;@\\b", std::nullopt, L"b\\whisper-cli.exe"},
        {"the bare whisper-cli in the last PATH directory beats main.exe in the first",
         {L"a\\main.exe", L"c\\whisper-cli"}, L"@\\a;@\\b;@\\c", std::nullopt, L"c\\whisper-cli"},
        {"whisper-cli.exe comes before the bare whisper-cli on PATH",
         {L"a\\whisper-cli", L"b\\whisper-cli.exe"}, L"@\\a;@\\b", std::nullopt, L"b\\whisper-cli.exe"},
        {"a quoted PATH entry may hold a semicolon",
         {L"x;y\\whisper-cli.exe"}, L"@\\a;\"@\\x;y\";@\\b", std::nullopt, L"x;y\\whisper-cli.exe"},
        {"quotes anywhere in an entry are dropped",
         {L"some dir\\main.exe"}, L"@\\\"some dir\"", std::nullopt, L"some dir\\main.exe"},
        {"a PATH entry ending in a separator takes none more",
         {L"a\\main.exe"}, L"@\\a\\", std::nullopt, L"a\\main.exe"},
        {"a directory named whisper-cli.exe is no engine",
         {L"a\\whisper-cli.exe\\inside", L"b\\main"}, L"@\\a;@\\b", std::nullopt, L"b\\main"},
        {"nothing anywhere", {L"a\\whisper.exe"}, L"@\\a", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new profile for each row, so no file or variable of one row can satisfy the next.
        Profile profile;
        // Parent folders are made along the way, which is how "a\whisper-cli.exe\inside" yields a
        // directory with an engine's name.
        for (const auto& file : c.files) profile.tree.file(file);
        profile.set_path(c.path);
        if (c.variable) {
            std::wstring value = *c.variable;
            if (value.starts_with(L"@")) value = profile.tree.root().native() + value.substr(1);
            profile.env.set(L"QUENWIX_WHISPER_CLI", value);
        }
        auto engine = quenwix::locate_engine(profile.places());
        if (!c.expected) {
            // The message is evaluated only if the expectation fails, that is, when there is an
            // engine to dereference.
            EXPECT_FALSE(engine) << utf8(*engine);
            continue;
        }
        ASSERT_TRUE(engine);
        // Reported exactly as the directory and name were joined.
        EXPECT_EQ(engine->native(), (profile.tree.root() / *c.expected).native());
    }
}

TEST(WindowsDiscovery, an_empty_path_entry_is_the_current_directory) {
    Profile profile;
    profile.tree.file(L"work\\main.exe");
    wchar_t before[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, before);
    // The current directory belongs to the whole process, so both searches run before it is put
    // back and nothing is asserted until then: a failed ASSERT returns at once and would leave
    // later tests in this folder.
    SetCurrentDirectoryW((profile.tree / L"work").c_str());
    profile.env.set(L"PATH", L"");
    auto from_empty_entry = quenwix::locate_engine(profile.places());
    // Without the variable there are no entries at all, so the main.exe in the current directory
    // is no longer found.
    profile.env.unset(L"PATH");
    auto without_path = quenwix::locate_engine(profile.places());
    SetCurrentDirectoryW(before);

    ASSERT_TRUE(from_empty_entry);
    // An empty directory adds nothing to the name, so the result stays relative.
    EXPECT_EQ(from_empty_entry->native(), L"main.exe");
    EXPECT_FALSE(without_path);
}

TEST(WindowsDiscovery, a_variable_that_is_not_unicode_is_skipped_and_paths_are_display_text) {
    Profile profile;
    // This file really exists, so the lone surrogate alone is the reason the variable is passed
    // over for the engine on PATH.
    profile.tree.file(L"tools\\whisper-cli.exe");
    profile.tree.file(L"path\\main.exe");
    // An unpaired surrogate makes the value no text at all.
    profile.env.set(L"QUENWIX_WHISPER_CLI", (profile.tree / L"tools\\whisper-cli.exe").native() + L"\xD800");
    profile.set_path(L"@\\path");
    auto setup = quenwix::speech_setup(profile.places());
    ASSERT_TRUE(setup) << setup.error();
    EXPECT_EQ(setup->engine, utf8(profile.tree / L"path\\main.exe"));
    EXPECT_EQ(setup->directory, utf8(profile.model_dir()));
    // Nothing in the profile made this folder; speech_setup creates it.
    EXPECT_TRUE(fs::is_directory(profile.model_dir()));

    // What the page is shown for a path that holds a lone surrogate.
    EXPECT_EQ(platform::path_text(fs::path(L"C:\\caf\xD800\\x\xDC00y")), "C:\\caf\xEF\xBF\xBD\\x\xEF\xBF\xBDy");
    // A proper surrogate pair is one character and becomes four UTF-8 bytes, with no replacement
    // mark.
    EXPECT_EQ(platform::path_text(fs::path(L"C:\\\U0001F600")), "C:\\\xF0\x9F\x98\x80");
    EXPECT_EQ(platform::path_from_text("C:\\caf\xC3\xA9\\\xF0\x9F\x98\x80").native(), L"C:\\caf\u00E9\\\U0001F600");
}

TEST(WindowsDiscovery, finds_the_model_in_order_of_preference) {
    struct Case {
        const char* name;
        std::vector<std::wstring> files;
        std::optional<std::wstring> variable;  // relative to the tree
        std::optional<std::wstring> expected;
    } cases[] = {
        {"the variable names any file, before the model directory",
         {L"notes.txt", model_dir + L"ggml-base.bin"}, L"notes.txt", L"notes.txt"},
        {"the model directory comes before the application data directory",
         {model_dir + L"ggml-base.bin", L"data\\com.quenwix.desktop\\ggml-base.bin"}, std::nullopt,
         model_dir + L"ggml-base.bin"},
        {"a directory named ggml-base.bin is no model",
         {model_dir + L"ggml-base.bin\\inside", L"data\\com.quenwix.desktop\\ggml-base.bin"}, std::nullopt,
         L"data\\com.quenwix.desktop\\ggml-base.bin"},
        {"nothing", {model_dir + L"ggml-small.bin"}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Profile profile;
        for (const auto& file : c.files) profile.tree.file(file);
        if (c.variable) profile.env.set(L"QUENWIX_WHISPER_MODEL", (profile.tree / *c.variable).native());
        auto setup = quenwix::speech_setup(profile.places());
        // No row places an engine and the last has no usable model, yet setup succeeds: what is
        // missing is left empty, not reported as an error.
        ASSERT_TRUE(setup) << setup.error();
        if (!c.expected)
            EXPECT_FALSE(setup->model);
        else
            EXPECT_EQ(setup->model, utf8(profile.tree / *c.expected));
    }
}

TEST(WindowsDiscovery, fails_with_the_system_text_when_the_model_directory_cannot_be_made) {
    Profile profile;
    profile.tree.file(L"data\\com.quenwix.desktop\\speech");  // a file where the folder belongs
    auto setup = quenwix::speech_setup(profile.places());
    ASSERT_FALSE(setup);
    // An existing name is not enough; it has to be a directory.
    EXPECT_EQ(setup.error(), platform::os_error_text(ERROR_ALREADY_EXISTS));

    // A file in the way of a parent folder: the system's text as well.
    auto places = profile.places();
    // The data directory now lies below that same file, so its parent can't be a folder.
    places.app_data_dir = [&]() -> quenwix::PathOrError { return profile.tree / L"data\\com.quenwix.desktop\\speech\\deeper"; };
    setup = quenwix::speech_setup(places);
    ASSERT_FALSE(setup);
    // Just the form is checked, since the wording depends on the system's language and the code is
    // left open.
    EXPECT_TRUE(matches(setup.error(), R"(.+ \(os error [0-9]+\))")) << setup.error();
}

// The system's own folders, as the shell and the search take them.
TEST(WindowsFolders, come_from_the_system) {
    auto roaming = platform::user_data_dir();
    ASSERT_TRUE(roaming) << roaming.error();
    EXPECT_TRUE(roaming->is_absolute());
    EXPECT_TRUE(fs::is_directory(*roaming));

    auto executable = platform::executable_path();
    ASSERT_TRUE(executable) << executable.error();
    // Ties the test to the name its own program is built under.
    EXPECT_EQ(executable->filename(), L"windows_tests.exe");
    EXPECT_TRUE(platform::is_found(*executable));

    // The temporary folder follows TMP, without the trailing separator.
    TempTree tree;
    ScopedEnv env;
    tree.directory(L"my temp");
    // The value ends in a separator and the expected path does not, so the native comparison shows
    // that it was removed.
    env.set(L"TMP", (tree / L"my temp\\").native());
    EXPECT_EQ(platform::temp_dir().native(), (tree / L"my temp").native());
}

}  // namespace
