/*
 * Finds the speech engine program and the default model's file, and reports both together with the
 * state of each catalogue model. SpeechPlaces supplies the base folders as functions, which the
 * searches call as they go, so a changed base is noticed by the next search. A search that comes
 * up empty gives an empty optional; speech_setup fails only when the model directory cannot be
 * had. It runs both searches and checks the catalogue's files, and speech_setup_json turns its
 * result into the page's object.
 */
#include "speech.h"

#include <array>
#include <vector>
#include <nlohmann/json.hpp>

#include "model_download.h"
#include "path_rules.h"
#include "platform/dirs.h"
#include "platform/env.h"
#include "platform/expected.h"
#include "platform/files.h"

namespace quenwix {

namespace {

constexpr auto convention = platform::native_path_convention;
constexpr std::string_view model_directory_name = "speech";
constexpr std::string_view engine_variable = "QUENWIX_WHISPER_CLI";
constexpr std::string_view model_variable = "QUENWIX_WHISPER_MODEL";
constexpr std::uint64_t mebibyte = 1024 * 1024;

using NativeChar = std::filesystem::path::value_type;

// The file an environment variable names, when it is set, valid Unicode and
// found; the path is kept exactly as the variable spells it.
std::optional<std::filesystem::path> named_file(std::string_view variable) {
    auto value = platform::env_text(variable);
    if (!value) return std::nullopt;
    auto path = platform::path_from_text(*value);
    // A variable that names a file that is not found counts as unset, so the caller goes on with
    // its usual search.
    if (!platform::is_found(path)) return std::nullopt;
    return path;
}

std::optional<std::filesystem::path> first_found(const std::filesystem::path& directory,
                                                 const std::vector<std::string>& names) {
    for (const auto& name : names)
        if (auto candidate = in_directory(directory, name); platform::is_found(candidate)) return candidate;
    return std::nullopt;
}

// The default model's file name, which the application looks for.
const std::string& default_model_file() {
    // The result of find_model is dereferenced unchecked: default_model_key must stay the key of a
    // catalogue entry.
    return find_model(model_catalogue(), default_model_key)->file;
}

}  // namespace

std::filesystem::path in_directory(const std::filesystem::path& directory, std::string_view name) {
    // Copies char by char into the native character type without decoding, so where that type is
    // wider than char, names have to be ASCII.
    std::basic_string<NativeChar> native_name(name.begin(), name.end());
    return join_path<NativeChar>(directory.native(), native_name, convention);
}

SpeechPlaces speech_places(const shell::AppHandle& app) {
    // The first two functions hold a reference to `app`, so the returned places must not be used
    // after it is gone.
    return {
        .app_data_dir = [&app] { return app.app_data_dir(); },
        .resource_dir = [&app] { return app.resource_dir(); },
        .executable_path = [] { return platform::executable_path(); },
    };
}

std::expected<std::filesystem::path, std::string> model_directory(const SpeechPlaces& places) {
    // Each TRY hands its error straight back to the caller. Since this creates the directory, even
    // a mere search that gets as far as calling it leaves the folder on disk.
    auto directory = in_directory(TRY(places.app_data_dir()), model_directory_name);
    TRY(platform::create_directories(directory));
    return directory;
}

std::vector<std::filesystem::path> shipped_speech_folders(const SpeechPlaces& places) {
    std::vector<std::filesystem::path> folders;
    if (auto resources = places.resource_dir()) folders.push_back(in_directory(*resources, model_directory_name));
    // A program path without a parent would join to plain "speech", a folder relative to the
    // current directory, so it is left out.
    if (auto executable = places.executable_path(); executable && executable->has_parent_path())
        folders.push_back(in_directory(executable->parent_path(), model_directory_name));
    return folders;
}

std::optional<std::filesystem::path> locate_engine(const SpeechPlaces& places) {
    if (auto named = named_file(engine_variable)) return named;

    // The speech directories, in order; one whose base is unknown is skipped.
    const std::array<std::function<std::optional<std::filesystem::path>()>, 3> speech_directories = {
        [&]() -> std::optional<std::filesystem::path> {
            auto resources = places.resource_dir();
            if (!resources) return std::nullopt;
            return in_directory(*resources, model_directory_name);
        },
        [&]() -> std::optional<std::filesystem::path> {
            auto executable = places.executable_path();
            if (!executable || !executable->has_parent_path()) return std::nullopt;
            return in_directory(executable->parent_path(), model_directory_name);
        },
        [&]() -> std::optional<std::filesystem::path> {
            auto directory = model_directory(places);
            if (!directory) return std::nullopt;
            return *directory;
        },
    };
    // On Windows this gives whisper-cli, whisper-cli.exe, main.exe, main; on POSIX whisper-cli,
    // main.
    const auto local_names = speech_directory_engine_names(convention);
    // Each base is asked for only when its turn comes, so an engine found in an earlier folder
    // means the model directory is not created here.
    for (const auto& directory : speech_directories) {
        auto path = directory();
        if (!path) continue;
        // Here the folder is the outer loop, the reverse of the PATH search below: "main" among
        // the resources wins over "whisper-cli" beside the program.
        if (auto found = first_found(*path, local_names)) return found;
    }

    // The name is the outer loop: a preferred name anywhere on PATH wins over
    // a lesser one early on it.
    for (const auto& name : engine_names(convention)) {
        auto list = platform::env_raw("PATH");
        if (!list) continue;
        // An empty entry joins to the bare name, which is looked up in the current directory: on
        // POSIX "/a::/b" tries /a/whisper-cli, whisper-cli, /b/whisper-cli.
        for (const auto& entry : split_path_list<NativeChar>(*list, convention))
            if (auto candidate = in_directory(entry, name); platform::is_found(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> locate_model(const SpeechPlaces& places) {
    if (auto named = named_file(model_variable)) return named;
    // A model directory that cannot be created is no error here; the search moves on to the
    // application data directory. Only the default model's file name is tried, so other catalogue
    // models in these folders are not picked up.
    if (auto directory = model_directory(places)) {
        if (auto candidate = in_directory(*directory, default_model_file()); platform::is_found(candidate)) return candidate;
    }
    if (auto data = places.app_data_dir()) {
        if (auto candidate = in_directory(*data, default_model_file()); platform::is_found(candidate)) return candidate;
    }
    return std::nullopt;
}

std::expected<SpeechSetup, std::string> speech_setup(const SpeechPlaces& places) {
    // This is the one step whose failure ends the call. It comes first, so the directory exists
    // before the searches and the catalogue loop use it.
    const auto directory = TRY(model_directory(places));
    auto as_text = [](const std::optional<std::filesystem::path>& path) -> std::optional<std::string> {
        if (!path) return std::nullopt;
        return platform::path_text(*path);
    };
    SpeechSetup setup;
    setup.engine = as_text(locate_engine(places));
    setup.model = as_text(locate_model(places));
    const auto& catalogue = model_catalogue();
    const CatalogueModel& default_model = *find_model(catalogue, default_model_key);
    setup.model_url = default_model.url;
    // What the page shows the user to expect, in whole MiB.
    setup.model_size_mb = (default_model.bytes + mebibyte / 2) / mebibyte;
    setup.directory = platform::path_text(directory);
    for (const auto& model : catalogue) {
        const auto file = in_directory(directory, model.file);
        const bool present = platform::is_found(file);
        // A part that could not be sized is reported as none: the download
        // that continues it reads it anyway.
        const auto partial = present ? std::uint64_t{0}
                                     : platform::file_size(partial_file(directory, model))
                                           .value_or(0);
        // A partial file is reported only while it is shorter than the model: for a model of 1000
        // bytes, a part of 400 shows as 400, a part of 1000 or more as 0.
        setup.models.push_back({.key = model.key,
                                .file = model.file,
                                .bytes = model.bytes,
                                .description = model.description,
                                .path = present ? std::optional(platform::path_text(file)) : std::nullopt,
                                .partial_bytes = partial < model.bytes ? partial : 0});
    }
    return setup;
}

std::expected<SpeechSetup, std::string> speech_setup(const shell::AppHandle& app) {
    return speech_setup(speech_places(app));
}

std::string speech_setup_json(const SpeechSetup& setup) {
    auto text_or_null = [](const std::optional<std::string>& text) {
        return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
    };
    // ordered_json keeps keys in the order they are first assigned, so the order of these
    // statements is the order of the output.
    nlohmann::ordered_json object;
    object["engine"] = text_or_null(setup.engine);
    object["model"] = text_or_null(setup.model);
    object["model_url"] = setup.model_url;
    object["model_size_mb"] = setup.model_size_mb;
    object["directory"] = setup.directory;
    object["models"] = nlohmann::ordered_json::array();
    for (const auto& model : setup.models) {
        nlohmann::ordered_json entry;
        entry["key"] = model.key;
        entry["file"] = model.file;
        entry["bytes"] = model.bytes;
        entry["description"] = model.description;
        entry["present"] = model.path.has_value();
        entry["path"] = text_or_null(model.path);
        entry["partial_bytes"] = model.partial_bytes;
        object["models"].push_back(std::move(entry));
    }
    // With the replace handler, bytes that are not valid UTF-8, as a path's text might hold,
    // become U+FFFD; the default handler would throw.
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace quenwix
