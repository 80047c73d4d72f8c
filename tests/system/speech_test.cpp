// Where speech_setup finds the engine and a model, what it answers the page,
// and how it fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <nlohmann/json.hpp>

#include "app/src/lib.h"
#include "app/src/speech.h"
#include "platform/error.h"
#include "speech_fixture.h"

namespace {

using speech_fixture::Sandbox;
using speech_fixture::WindowlessApp;
namespace fs = std::filesystem;

// What a case puts into the sandbox, all paths relative to its root.
struct Layout {
    std::vector<std::string> files = {};
    std::vector<std::string> directories = {};
    std::vector<std::pair<std::string, std::string>> links = {};  // link, target
    std::vector<std::string> path = {};                           // PATH entries
    std::optional<std::string> engine_variable = {};
    std::optional<std::string> model_variable = {};
};

// Builds the layout; "@" at the start of a value stands for the root.
void build(Sandbox& sandbox, const Layout& layout) {
    auto at = [&](const std::string& relative) { return sandbox.root / relative; };
    auto expand = [&](const std::string& value) {
        return value.starts_with("@") ? (sandbox.root / value.substr(2)).string() : value;
    };
    for (const auto& file : layout.files) Sandbox::write(at(file));
    for (const auto& directory : layout.directories) fs::create_directories(at(directory));
    for (const auto& [link, target] : layout.links) {
        fs::create_directories(at(link).parent_path());
        fs::create_symlink(at(target), at(link));
    }
    // A case without entries of its own gets the sandbox's empty directory: an
    // empty PATH would search the current directory.
    std::string path = (sandbox.root / "path").string();
    for (std::size_t i = 0; i < layout.path.size(); ++i) path = (i ? path + ":" : "") + expand(layout.path[i]);
    sandbox.env.set("PATH", path);
    if (layout.engine_variable) sandbox.env.set("QUENWIX_WHISPER_CLI", expand(*layout.engine_variable));
    if (layout.model_variable) sandbox.env.set("QUENWIX_WHISPER_MODEL", expand(*layout.model_variable));
}

// The model directory and the application data directory as the sandbox's
// layout names them.
const std::string model_dir = "data/com.quenwix.desktop/speech/";
const std::string data_dir = "data/com.quenwix.desktop/";

shell::Reply dispatch(WindowlessApp& app, std::string command, bool* taken = nullptr) {
    std::promise<shell::Reply> reply;
    auto answered = reply.get_future();
    shell::Invocation call{.command = std::move(command),
                           .payload = {.kind = shell::Payload::Kind::json, .body = "{}"},
                           .window_label = "main",
                           .responder = shell::Responder([&reply](shell::Reply r) { reply.set_value(std::move(r)); })};
    bool took = quenwix::dispatch_command(app, call);
    if (taken) *taken = took;
    return answered.get();
}

TEST(SpeechSetup, answers_nulls_and_creates_the_model_directory_when_nothing_is_installed) {
    Sandbox sandbox;
    WindowlessApp app(sandbox);
    ASSERT_FALSE(fs::exists(sandbox.model_dir()));

    // The reply is there the moment the dispatcher returns: the command is synchronous.
    std::optional<shell::Reply> reply;
    shell::Invocation call{.command = "speech_setup",
                           .payload = {},
                           .window_label = "main",
                           .responder = shell::Responder([&](shell::Reply r) { reply = std::move(r); })};
    ASSERT_TRUE(quenwix::dispatch_command(app, call));
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->ok) << reply->body;

    std::string expected = R"({"engine":null,"model":null,"model_url":)" +
                           nlohmann::json(std::string(quenwix::default_model_url())).dump() +
                           R"(,"model_size_mb":141,"directory":)" + nlohmann::json(sandbox.model_dir().string()).dump() +
                           "}";
    EXPECT_EQ(reply->body, expected);
    EXPECT_TRUE(fs::is_directory(sandbox.model_dir()));
    EXPECT_THAT(std::string(quenwix::default_model_url()), testing::StartsWith("https://"));
    EXPECT_THAT(std::string(quenwix::default_model_url()), testing::EndsWith("/ggml-base.bin"));
}

struct EngineCase {
    const char* name;
    Layout layout;
    std::optional<std::string> expected;  // relative to the root, or "@..." kept as is
};

TEST(SpeechSetup, finds_the_engine_in_order_of_preference) {
    const std::vector<EngineCase> cases = {
        {"the variable names any existing file",
         {.files = {"tools/my-engine", "resources/speech/whisper-cli"}, .engine_variable = "@/tools/my-engine"},
         "tools/my-engine"},
        {"the variable naming a directory is skipped",
         {.files = {"resources/speech/whisper-cli"}, .directories = {"tools"}, .engine_variable = "@/tools"},
         "resources/speech/whisper-cli"},
        {"the variable naming a missing file is skipped",
         {.files = {"path/whisper-cli"}, .path = {"@/path"}, .engine_variable = "@/tools/gone"},
         "path/whisper-cli"},
        {"an empty variable is skipped",
         {.files = {"path/main"}, .path = {"@/path"}, .engine_variable = ""},
         "path/main"},
        {"the resource directory comes before the executable's",
         {.files = {"bin/speech/whisper-cli", "resources/speech/main"}},
         "resources/speech/main"},
        {"the executable's directory comes before the model directory",
         {.files = {model_dir + "whisper-cli", "bin/speech/main"}},
         "bin/speech/main"},
        {"whisper-cli comes before main in one directory",
         {.files = {"bin/speech/main", "bin/speech/whisper-cli"}},
         "bin/speech/whisper-cli"},
        {"a directory named whisper-cli is no engine",
         {.files = {"bin/speech/main"}, .directories = {"bin/speech/whisper-cli"}},
         "bin/speech/main"},
        {"main in the model directory comes before whisper-cli on PATH",
         {.files = {model_dir + "main", "path/whisper-cli"}, .path = {"@/path"}},
         model_dir + "main"},
        {"on PATH the name is the outer loop",
         {.files = {"a/main", "b/whisper-cli"}, .path = {"@/a", "@/b"}},
         "b/whisper-cli"},
        {"on PATH the first directory wins for one name",
         {.files = {"a/whisper-cli", "b/whisper-cli"}, .path = {"@/a", "@/b"}},
         "a/whisper-cli"},
        {"a link to a file counts, a dangling link does not",
         {.files = {"real/engine"}, .links = {{"a/whisper-cli", "nowhere/engine"}, {"b/whisper-cli", "real/engine"}},
          .path = {"@/a", "@/b"}},
         "b/whisper-cli"},
        {"nothing anywhere", {.path = {"@/path"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        build(sandbox, c.layout);
        auto engine = quenwix::locate_engine(sandbox.places());
        if (!c.expected) {
            EXPECT_FALSE(engine) << engine->string();
            continue;
        }
        ASSERT_TRUE(engine);
        EXPECT_EQ(*engine, sandbox.root / *c.expected);
    }
}

TEST(SpeechSetup, engine_search_skips_variables_that_are_not_unicode_and_reports_paths_as_text) {
    Sandbox sandbox;
    // A file whose name is not UTF-8: named by the variable it is skipped; found
    // on PATH it is reported with the replacement character.
    fs::path odd_directory = sandbox.root / "caf\xE9";
    Sandbox::write(odd_directory / "whisper-cli");
    sandbox.env.set("QUENWIX_WHISPER_CLI", (odd_directory / "whisper-cli").string());
    sandbox.env.set("PATH", odd_directory.string());

    auto setup = quenwix::speech_setup(sandbox.places());
    ASSERT_TRUE(setup) << setup.error();
    EXPECT_EQ(setup->engine, (sandbox.root / "caf\xEF\xBF\xBD" / "whisper-cli").string());
}

TEST(SpeechSetup, an_empty_path_entry_is_the_current_directory_and_no_path_finds_nothing) {
    Sandbox sandbox;
    Sandbox::write(sandbox.root / "work" / "main");
    fs::path before = fs::current_path();
    fs::current_path(sandbox.root / "work");
    sandbox.env.set("PATH", "");
    auto from_empty_entry = quenwix::locate_engine(sandbox.places());
    sandbox.env.unset("PATH");
    auto without_path = quenwix::locate_engine(sandbox.places());
    fs::current_path(before);

    ASSERT_TRUE(from_empty_entry);
    EXPECT_EQ(from_empty_entry->string(), "main");
    EXPECT_FALSE(without_path);
}

TEST(SpeechSetup, finds_the_model_in_order_of_preference) {
    const std::vector<EngineCase> cases = {
        {"the variable names any file, before the model directory",
         {.files = {"notes.txt", model_dir + "ggml-base.bin"}, .model_variable = "@/notes.txt"},
         "notes.txt"},
        {"the variable naming a missing file is skipped",
         {.files = {model_dir + "ggml-base.bin"}, .model_variable = "@/gone.bin"},
         model_dir + "ggml-base.bin"},
        {"the model directory comes before the application data directory",
         {.files = {model_dir + "ggml-base.bin", data_dir + "ggml-base.bin"}},
         model_dir + "ggml-base.bin"},
        {"a directory named ggml-base.bin is no model",
         {.files = {data_dir + "ggml-base.bin"}, .directories = {model_dir + "ggml-base.bin"}},
         data_dir + "ggml-base.bin"},
        {"another name in the model directory is not looked for",
         {.files = {model_dir + "ggml-small.bin"}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        build(sandbox, c.layout);
        auto setup = quenwix::speech_setup(sandbox.places());
        ASSERT_TRUE(setup) << setup.error();
        if (!c.expected) {
            EXPECT_FALSE(setup->model) << *setup->model;
            continue;
        }
        EXPECT_EQ(setup->model, (sandbox.root / *c.expected).string());
    }
}

TEST(SpeechSetup, fails_with_the_system_text_when_the_model_directory_cannot_be_made) {
    Sandbox sandbox;
    Sandbox::write(sandbox.model_dir());  // a file named "speech"
    Sandbox::write(sandbox.root / "tools" / "whisper-cli");
    sandbox.env.set("QUENWIX_WHISPER_CLI", (sandbox.root / "tools" / "whisper-cli").string());

    WindowlessApp app(sandbox);
    shell::Reply reply = dispatch(app, "speech_setup");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.body, platform::os_error_text(ENOTDIR));

    auto places = sandbox.places();
    places.app_data_dir = []() -> quenwix::PathOrError { return std::unexpected(std::string("unknown path")); };
    auto setup = quenwix::speech_setup(places);
    ASSERT_FALSE(setup);
    EXPECT_EQ(setup.error(), "unknown path");
}

}  // namespace
