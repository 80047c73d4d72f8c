// Where speech_setup finds the engine and a model, what it answers the page,
// and how it fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <map>
#include <tuple>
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
    // Each file holds the single byte "x", so a case tests where a file is found and never what it
    // holds.
    std::vector<std::string> files = {};
    std::vector<std::string> directories = {};
    // Both are relative to the root, the target too, not to the link's own folder. The target need
    // not exist: "nowhere/engine" makes a dangling link.
    std::vector<std::pair<std::string, std::string>> links = {};  // link, target
    // Searched in the order given. With no entries, PATH stays on the sandbox's empty "path"
    // directory, so nothing on the developer's machine can be found.
    std::vector<std::string> path = {};                           // PATH entries
    // Without a value the variable stays unset, as the sandbox left it. An empty string sets it to
    // empty text, which is a case of its own.
    std::optional<std::string> engine_variable = {};
    std::optional<std::string> model_variable = {};
};

// Builds the layout; "@" at the start of a value stands for the root.
void build(Sandbox& sandbox, const Layout& layout) {
    // The argument must be relative: appending an absolute path with "/" replaces the root and
    // would write outside the sandbox.
    auto at = [&](const std::string& relative) { return sandbox.root / relative; };
    // Two characters are cut, the "@" and the slash after it: "@/tools/gone" becomes root /
    // "tools/gone". Were the slash kept, the absolute "/tools/gone" would replace the root. A bare
    // "@" makes substr throw.
    auto expand = [&](const std::string& value) {
        return value.starts_with("@") ? (sandbox.root / value.substr(2)).string() : value;
    };
    for (const auto& file : layout.files) Sandbox::write(at(file));
    for (const auto& directory : layout.directories) fs::create_directories(at(directory));
    for (const auto& [link, target] : layout.links) {
        fs::create_directories(at(link).parent_path());
        // The target carries the root, so the link resolves the same way from whatever folder it
        // lies in.
        fs::create_symlink(at(target), at(link));
    }
    // A case without entries of its own gets the sandbox's empty directory: an
    // empty PATH would search the current directory.
    std::string path = (sandbox.root / "path").string();
    // The first entry replaces the default and later ones are appended: {"@/a", "@/b"} gives
    // "<root>/a", then "<root>/a:<root>/b". The empty default directory is thus not searched once
    // a case names entries.
    for (std::size_t i = 0; i < layout.path.size(); ++i) path = (i ? path + ":" : "") + expand(layout.path[i]);
    sandbox.env.set("PATH", path);
    if (layout.engine_variable) sandbox.env.set("QUENWIX_WHISPER_CLI", expand(*layout.engine_variable));
    if (layout.model_variable) sandbox.env.set("QUENWIX_WHISPER_MODEL", expand(*layout.model_variable));
}

// The model directory and the application data directory as the sandbox's
// layout names them.
const std::string model_dir = "data/com.quenwix.desktop/speech/";
// Both constants end in a slash so that a file name can be appended directly. They spell out what
// XDG_DATA_HOME and Sandbox::data_dir() produce together, so a change there has to be repeated
// here.
const std::string data_dir = "data/com.quenwix.desktop/";

// Sends one command as the "main" window would and blocks on a future until the responder is
// called, so it serves commands that answer at once and those that answer later. There is no time
// limit: a command that never answers hangs the test. Each call gets a new Backend, so only the
// app and the files on disk carry over between calls.
shell::Reply dispatch(WindowlessApp& app, std::string command, bool* taken = nullptr, std::string payload = "{}") {
    quenwix::Backend backend;
    std::promise<shell::Reply> reply;
    auto answered = reply.get_future();
    shell::Invocation call{.command = std::move(command),
                           .payload = {.kind = shell::Payload::Kind::json, .body = std::move(payload)},
                           .window_label = "main",
                           .responder = shell::Responder([&reply](shell::Reply r) { reply.set_value(std::move(r)); })};
    bool took = quenwix::dispatch_command(app, call, backend);
    if (taken) *taken = took;
    return answered.get();
}

// Calls the dispatcher directly, because the dispatch() helper waits for the reply and would hide
// an answer that came late.
TEST(SpeechSetup, answers_nulls_and_creates_the_model_directory_when_nothing_is_installed) {
    Sandbox sandbox;
    WindowlessApp app(sandbox);
    quenwix::Backend backend;
    // The sandbox makes only "home" and "path". This confirms that the directory found at the end
    // was made by the command.
    ASSERT_FALSE(fs::exists(sandbox.model_dir()));

    // The reply is there the moment the dispatcher returns: the command is synchronous.
    std::optional<shell::Reply> reply;
    shell::Invocation call{.command = "speech_setup",
                           .payload = {},
                           .window_label = "main",
                           .responder = shell::Responder([&](shell::Reply r) { reply = std::move(r); })};
    ASSERT_TRUE(quenwix::dispatch_command(app, call, backend));
    // An empty optional means that the responder has not run yet; stopping here keeps the next
    // line from reading it.
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->ok) << reply->body;

    // The reply is compared as text, so key order matters: ordered_json keeps the order written
    // here, where plain json would sort the keys. The entries come from the catalogue itself, so a
    // new model needs no change in this test.
    std::string models;
    for (const auto& model : quenwix::model_catalogue())
        models += (models.empty() ? "" : ",") + nlohmann::ordered_json{{"key", model.key},
                                                                       {"file", model.file},
                                                                       {"bytes", model.bytes},
                                                                       {"description", model.description},
                                                                       {"present", false},
                                                                       {"path", nullptr},
                                                                       {"partial_bytes", 0}}
                                                    .dump();
    // The address and the directory go through dump() to be quoted and escaped as JSON strings.
    // The 141 is written out, so it has to follow any change to the size reported for the default
    // model.
    std::string expected = R"({"engine":null,"model":null,"model_url":)" +
                           nlohmann::json(std::string(quenwix::default_model_url())).dump() +
                           R"(,"model_size_mb":141,"directory":)" + nlohmann::json(sandbox.model_dir().string()).dump() +
                           R"(,"models":[)" + models + "]}";
    EXPECT_EQ(reply->body, expected);
    EXPECT_TRUE(fs::is_directory(sandbox.model_dir()));
    // The expected text took the address from this same function and would agree with any value,
    // so its form is checked separately.
    EXPECT_THAT(std::string(quenwix::default_model_url()), testing::StartsWith("https://"));
    EXPECT_THAT(std::string(quenwix::default_model_url()), testing::EndsWith("/ggml-base.bin"));
}

// Serves the engine and the model search alike. No expected path means that the search must find
// nothing.
struct EngineCase {
    const char* name;
    Layout layout;
    std::optional<std::string> expected;  // relative to the root, or "@..." kept as is
};

TEST(SpeechSetup, finds_the_engine_in_order_of_preference) {
    // Together the cases fix the order: the variable, then "speech" beside the resources, "speech"
    // beside the executable, the model directory, and PATH last. Before PATH the directory
    // outranks the name: resources/speech/main beats bin/speech/whisper-cli. On PATH the name
    // outranks the directory: with a/main and b/whisper-cli, whisper-cli is looked for in a and b
    // before main is considered, so b wins.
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
        // Made anew for each case: the constructor starts an empty tree and unsets both variables,
        // so no case sees the files or settings of the one before.
        Sandbox sandbox;
        build(sandbox, c.layout);
        auto engine = quenwix::locate_engine(sandbox.places());
        if (!c.expected) {
            EXPECT_FALSE(engine) << engine->string();
            continue;
        }
        // A failure here leaves the whole test, so the cases after it do not run.
        ASSERT_TRUE(engine);
        // The path is expected as found, without following links: the link case expects
        // b/whisper-cli, not real/engine.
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
    // EF BF BD is U+FFFD in UTF-8. Only the bad byte is replaced, so the reported text no longer
    // names the file on disk and is fit for display, not for opening.
    EXPECT_EQ(setup->engine, (sandbox.root / "caf\xEF\xBF\xBD" / "whisper-cli").string());
}

TEST(SpeechSetup, an_empty_path_entry_is_the_current_directory_and_no_path_finds_nothing) {
    Sandbox sandbox;
    Sandbox::write(sandbox.root / "work" / "main");
    fs::path before = fs::current_path();
    fs::current_path(sandbox.root / "work");
    // An empty PATH counts as one empty entry, while an unset PATH has no entries at all; the two
    // searches below differ only in that.
    sandbox.env.set("PATH", "");
    auto from_empty_entry = quenwix::locate_engine(sandbox.places());
    sandbox.env.unset("PATH");
    auto without_path = quenwix::locate_engine(sandbox.places());
    // The current directory belongs to the whole process. It is put back before the assertions,
    // since a failed ASSERT returns at once and would leave later tests in a directory that the
    // sandbox deletes.
    fs::current_path(before);

    ASSERT_TRUE(from_empty_entry);
    // The result is the bare relative name, which points at the file only while the current
    // directory stays the same.
    EXPECT_EQ(from_empty_entry->string(), "main");
    EXPECT_FALSE(without_path);
}

TEST(SpeechSetup, finds_the_model_in_order_of_preference) {
    // The order is the variable, the model directory, then the application data directory. The
    // variable accepts any file name, even notes.txt, while the two directories are searched for
    // ggml-base.bin alone: an installed ggml-small.bin still leaves the model empty, and the setup
    // succeeds.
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
        // An optional without a value compares unequal to any string, so a missing model fails
        // here without a check of its own.
        EXPECT_EQ(setup->model, (sandbox.root / *c.expected).string());
    }
}

TEST(SpeechSetup, fails_with_the_system_text_when_the_model_directory_cannot_be_made) {
    Sandbox sandbox;
    Sandbox::write(sandbox.model_dir());  // a file named "speech"
    // An engine is in place, so the failure below shows that finding one does not make up for a
    // model directory that cannot be made.
    Sandbox::write(sandbox.root / "tools" / "whisper-cli");
    sandbox.env.set("QUENWIX_WHISPER_CLI", (sandbox.root / "tools" / "whisper-cli").string());

    WindowlessApp app(sandbox);
    shell::Reply reply = dispatch(app, "speech_setup");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.body, platform::os_error_text(ENOTDIR));

    auto places = sandbox.places();
    // Only this one lookup is replaced. Its error must come back word for word, with no text added
    // by the setup.
    places.app_data_dir = []() -> quenwix::PathOrError { return std::unexpected(std::string("unknown path")); };
    auto setup = quenwix::speech_setup(places);
    ASSERT_FALSE(setup);
    EXPECT_EQ(setup.error(), "unknown path");
}

TEST(SpeechModels, lists_the_catalogue_models_in_the_model_directory_and_removes_only_those) {
    Sandbox sandbox;
    WindowlessApp app(sandbox);
    // This path ends in a slash, which appending a name absorbs. The error texts show the
    // directory without it, so they are built from sandbox.model_dir() instead.
    const fs::path directory = sandbox.root / model_dir;
    Sandbox::write(directory / "ggml-tiny.bin", "tiny");
    Sandbox::write(directory / "ggml-small.bin.part", "half of small");
    Sandbox::write(sandbox.root / "mine/ggml-base.bin", "the user's own");
    // The user's file bears the catalogue's name for "base" but lies elsewhere. Being named by the
    // variable must not make "base" count as present or removable.
    sandbox.env.set("QUENWIX_WHISPER_MODEL", (sandbox.root / "mine/ggml-base.bin").string());

    std::map<std::string, std::uint64_t> partial;
    // Scans afresh on every call and returns the paths by key; as a side effect it refreshes
    // `partial`, which is empty until the first call.
    auto present = [&] {
        std::map<std::string, std::optional<std::string>> paths;
        auto setup = quenwix::speech_setup(sandbox.places());
        // ASSERT cannot be used in a function that returns a value, hence EXPECT and the test of
        // `setup` after it.
        EXPECT_TRUE(setup) << setup.error();
        if (setup)
            for (const auto& model : setup->models) {
                paths[model.key] = model.path;
                partial[model.key] = model.partial_bytes;
            }
        return paths;
    };
    auto before = present();
    // Comes before the lookups with [], which insert a missing key and would change the count. A
    // map also merges equal keys, so matching sizes show that the keys are distinct.
    EXPECT_EQ(before.size(), quenwix::model_catalogue().size());
    EXPECT_EQ(before["tiny"], (directory / "ggml-tiny.bin").string());
    EXPECT_EQ(before["base"], std::nullopt);
    EXPECT_EQ(before["small"], std::nullopt);
    // What a broken download left is reported, for the page to offer to resume it.
    EXPECT_EQ(partial["small"], std::string("half of small").size());
    EXPECT_EQ(partial["base"], 0u);

    auto removed = dispatch(app, "remove_speech_model", nullptr, R"({"model":"tiny"})");
    ASSERT_TRUE(removed.ok) << removed.body;
    EXPECT_EQ(removed.body, "null");
    EXPECT_FALSE(fs::exists(directory / "ggml-tiny.bin"));
    EXPECT_EQ(present()["tiny"], std::nullopt);

    const std::string argument_error = "invalid args `model` for command `remove_speech_model`: ";
    // The first entry repeats the removal that just succeeded. The third gives a file name and
    // gets the key "small" back in the message. The last matches neither a key nor a file name, so
    // it is refused while the argument is decoded and is not treated as a path.
    const std::vector<std::pair<std::string, std::string>> refusals = {
        {R"({"model":"tiny"})",
         "Cannot remove the speech model tiny: ggml-tiny.bin is not in " + sandbox.model_dir().string() + "."},
        // The user's own model elsewhere, and a download's part, are not the catalogue file.
        {R"({"model":"base"})",
         "Cannot remove the speech model base: ggml-base.bin is not in " + sandbox.model_dir().string() + "."},
        {R"({"model":"ggml-small.bin"})",
         "Cannot remove the speech model small: ggml-small.bin is not in " + sandbox.model_dir().string() + "."},
        {R"({"model":"../mine/ggml-base.bin"})",
         argument_error + "unknown speech model \"../mine/ggml-base.bin\"; the known models are tiny, tiny.en, "
                          "base, base.en, base-q8_0, small, large-v3-turbo-q5_0"},
    };
    for (const auto& [payload, text] : refusals) {
        SCOPED_TRACE(payload);
        auto reply = dispatch(app, "remove_speech_model", nullptr, payload);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.body, text);
    }
    // The default payload "{}" has no "model" key; only the start of the message is fixed here.
    auto without = dispatch(app, "remove_speech_model");
    EXPECT_FALSE(without.ok);
    EXPECT_THAT(without.body, testing::StartsWith(argument_error));
    // Checked after all the refusals, so it covers each of them: neither the user's model nor the
    // partial download was touched.
    EXPECT_EQ(Sandbox::read(sandbox.root / "mine/ggml-base.bin"), "the user's own");
    EXPECT_EQ(Sandbox::read(directory / "ggml-small.bin.part"), "half of small");
}

TEST(SpeechModels, download_and_cancel_take_a_catalogue_key_or_file_name) {
    Sandbox sandbox;
    WindowlessApp app(sandbox);
    const fs::path directory = sandbox.root / model_dir;
    // Seven bytes of text are enough: the answers expected below depend on the file being there
    // under its catalogue name, not on its content.
    Sandbox::write(directory / "ggml-tiny.en.bin", "tiny.en");

    // A model already there is answered without a request, by key or file name.
    for (const char* payload : {R"({"model":"tiny.en"})", R"({"model":"ggml-tiny.en.bin"})"}) {
        SCOPED_TRACE(payload);
        auto reply = dispatch(app, "download_speech_model", nullptr, payload);
        ASSERT_TRUE(reply.ok) << reply.body;
        // The reply body is JSON, so the path is expected in quotes and escaped, not as bare text.
        EXPECT_EQ(reply.body, nlohmann::json((directory / "ggml-tiny.en.bin").string()).dump());
    }

    // Nothing runs: cancelling answers null all the same.
    auto cancelled = dispatch(app, "cancel_model_download", nullptr, R"({"model":"small"})");
    EXPECT_TRUE(cancelled.ok) << cancelled.body;
    EXPECT_EQ(cancelled.body, "null");

    // The order of the names is part of the compared text. A change to the catalogue has to be
    // made here and in the removal test's message.
    const std::string known = "the known models are tiny, tiny.en, base, base.en, base-q8_0, small, large-v3-turbo-q5_0";
    const std::vector<std::tuple<std::string, std::string, std::string>> refusals = {
        {"download_speech_model", R"({"model":"huge"})",
         "invalid args `model` for command `download_speech_model`: unknown speech model \"huge\"; " + known},
        {"cancel_model_download", R"({"model":"huge"})",
         "invalid args `model` for command `cancel_model_download`: unknown speech model \"huge\"; " + known},
    };
    for (const auto& [command, payload, text] : refusals) {
        SCOPED_TRACE(command);
        auto reply = dispatch(app, command, nullptr, payload);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.body, text);
    }
    // A number is no model name. Both commands must refuse it under their own name, while the
    // wording after that is left open.
    for (const char* command : {"download_speech_model", "cancel_model_download"}) {
        auto reply = dispatch(app, command, nullptr, R"({"model":5})");
        EXPECT_FALSE(reply.ok);
        EXPECT_THAT(reply.body, testing::StartsWith("invalid args `model` for command `" + std::string(command)));
    }
}

}  // namespace
