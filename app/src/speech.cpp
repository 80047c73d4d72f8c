#include "speech.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <nlohmann/json.hpp>

#include "path_rules.h"
#include "platform/dirs.h"
#include "platform/env.h"
#include "platform/expected.h"
#include "platform/files.h"
#include "platform/http.h"

namespace quenwix {

namespace {

constexpr auto convention = platform::native_path_convention;
constexpr std::string_view model_directory_name = "speech";
constexpr std::string_view model_file_name = "ggml-base.bin";
constexpr std::string_view partial_file_name = "ggml-base.bin.part";
constexpr std::string_view engine_variable = "QUENWIX_WHISPER_CLI";
constexpr std::string_view model_variable = "QUENWIX_WHISPER_MODEL";
// What the page is told to expect, not a measurement of any file.
constexpr std::uint64_t announced_model_size_mb = 141;

constexpr auto connect_timeout = std::chrono::seconds(30);
constexpr int max_redirects = 5;
// No model comes near this; the cap bounds the disk one transfer can take.
constexpr std::uint64_t body_cap = 200ull * 1024 * 1024;
// Anything smaller is an error page or a cut-off transfer, not a model.
constexpr std::uint64_t smallest_model = 100ull * 1024 * 1024;
constexpr std::size_t copy_buffer_size = 8 * 1024;

const std::string incomplete_text = "Downloaded model is incomplete. Please retry.";
const std::string too_large_text = "Downloaded model is larger than 200 MiB and was discarded.";
const std::string still_running_text =
    "Download failed: another download of the model is still running. Please retry when it has finished.";

using NativeChar = std::filesystem::path::value_type;

std::filesystem::path join(const std::filesystem::path& directory, std::string_view name) {
    std::basic_string<NativeChar> native_name(name.begin(), name.end());
    return join_path<NativeChar>(directory.native(), native_name, convention);
}

// The file an environment variable names, when it is set, valid Unicode and
// found; the path is kept exactly as the variable spells it.
std::optional<std::filesystem::path> named_file(std::string_view variable) {
    auto value = platform::env_text(variable);
    if (!value) return std::nullopt;
    auto path = platform::path_from_text(*value);
    if (!platform::is_found(path)) return std::nullopt;
    return path;
}

std::optional<std::filesystem::path> first_found(const std::filesystem::path& directory,
                                                 const std::vector<std::string>& names) {
    for (const auto& name : names)
        if (auto candidate = join(directory, name); platform::is_found(candidate)) return candidate;
    return std::nullopt;
}

enum class BodyEnd { within_cap, past_cap };

// Streams the body into the file through one buffer, up to the cap. The
// connection closes when this returns.
std::expected<BodyEnd, std::string> copy_body(platform::HttpBody body, platform::LockedFile& file) {
    std::array<char, copy_buffer_size> buffer;
    std::uint64_t taken = 0;
    while (taken < body_cap) {
        std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), body_cap - taken));
        auto got = body.read({buffer.data(), wanted});
        if (!got) return fail("Download interrupted: " + got.error());
        if (*got == 0) return BodyEnd::within_cap;
        if (auto written = file.write({buffer.data(), *got}); !written)
            return fail("Download interrupted: " + written.error());
        taken += *got;
    }
    auto more = body.read({buffer.data(), 1});
    if (!more) return fail("Download interrupted: " + more.error());
    return *more > 0 ? BodyEnd::past_cap : BodyEnd::within_cap;
}

// The temporary file's fate when a download ends: each way out says whether
// it is removed or kept. Removed while the lock is still held, so no other
// download can have opened it in between.
class PartialFile {
public:
    enum Fate { remove, keep };
    PartialFile(std::filesystem::path path, Fate fate) : path_(std::move(path)), fate_(fate) {}
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    ~PartialFile() {
        if (fate_ == remove) platform::remove_file(path_);
    }
    void on_exit(Fate fate) { fate_ = fate; }

private:
    std::filesystem::path path_;
    Fate fate_;
};

}  // namespace

SpeechPlaces speech_places(const shell::AppHandle& app) {
    return {
        .app_data_dir = [&app] { return app.app_data_dir(); },
        .resource_dir = [&app] { return app.resource_dir(); },
        .executable_path = [] { return platform::executable_path(); },
    };
}

std::expected<std::filesystem::path, std::string> model_directory(const SpeechPlaces& places) {
    auto directory = join(TRY(places.app_data_dir()), model_directory_name);
    TRY(platform::create_directories(directory));
    return directory;
}

std::optional<std::filesystem::path> locate_engine(const SpeechPlaces& places) {
    if (auto named = named_file(engine_variable)) return named;

    // The speech directories, in order; one whose base is unknown is skipped.
    const std::array<std::function<std::optional<std::filesystem::path>()>, 3> speech_directories = {
        [&]() -> std::optional<std::filesystem::path> {
            auto resources = places.resource_dir();
            if (!resources) return std::nullopt;
            return join(*resources, model_directory_name);
        },
        [&]() -> std::optional<std::filesystem::path> {
            auto executable = places.executable_path();
            if (!executable || !executable->has_parent_path()) return std::nullopt;
            return join(executable->parent_path(), model_directory_name);
        },
        [&]() -> std::optional<std::filesystem::path> {
            auto directory = model_directory(places);
            if (!directory) return std::nullopt;
            return *directory;
        },
    };
    const auto local_names = speech_directory_engine_names(convention);
    for (const auto& directory : speech_directories) {
        auto path = directory();
        if (!path) continue;
        if (auto found = first_found(*path, local_names)) return found;
    }

    // The name is the outer loop: a preferred name anywhere on PATH wins over
    // a lesser one early on it.
    for (const auto& name : engine_names(convention)) {
        auto list = platform::env_raw("PATH");
        if (!list) continue;
        for (const auto& entry : split_path_list<NativeChar>(*list, convention))
            if (auto candidate = join(entry, name); platform::is_found(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> locate_model(const SpeechPlaces& places) {
    if (auto named = named_file(model_variable)) return named;
    if (auto directory = model_directory(places)) {
        if (auto candidate = join(*directory, model_file_name); platform::is_found(candidate)) return candidate;
    }
    if (auto data = places.app_data_dir()) {
        if (auto candidate = join(*data, model_file_name); platform::is_found(candidate)) return candidate;
    }
    return std::nullopt;
}

std::expected<SpeechSetup, std::string> speech_setup(const SpeechPlaces& places) {
    const auto directory = TRY(model_directory(places));
    auto as_text = [](const std::optional<std::filesystem::path>& path) -> std::optional<std::string> {
        if (!path) return std::nullopt;
        return platform::path_text(*path);
    };
    SpeechSetup setup;
    setup.engine = as_text(locate_engine(places));
    setup.model = as_text(locate_model(places));
    setup.model_url = std::string(default_model_url());
    setup.model_size_mb = announced_model_size_mb;
    setup.directory = platform::path_text(directory);
    return setup;
}

std::expected<SpeechSetup, std::string> speech_setup(const shell::AppHandle& app) {
    return speech_setup(speech_places(app));
}

std::string speech_setup_json(const SpeechSetup& setup) {
    auto text_or_null = [](const std::optional<std::string>& text) {
        return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json object;
    object["engine"] = text_or_null(setup.engine);
    object["model"] = text_or_null(setup.model);
    object["model_url"] = setup.model_url;
    object["model_size_mb"] = setup.model_size_mb;
    object["directory"] = setup.directory;
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<std::string, std::string> download_default_model(const SpeechPlaces& places, const ModelSource& source) {
    const auto directory = TRY(model_directory(places));
    const auto target = join(directory, model_file_name);
    if (platform::is_found(target)) return platform::path_text(target);

    // Two downloads must never write the temporary file together. Each holds
    // an exclusive lock on it for its whole transfer; one that had to wait may
    // find the model in place when its turn comes. The wait counts against
    // the download's deadline, so no call takes longer than that in all.
    const auto give_up = std::chrono::steady_clock::now() + source.deadline;
    const auto partial = join(directory, partial_file_name);
    auto locked = TRY(platform::LockedFile::open(partial, give_up));
    if (!locked) return fail(still_running_text);
    auto& file = *locked;
    // Until the transfer begins, only a temporary file made here to hold the
    // lock goes again, so a failed request leaves the directory as it found it.
    PartialFile guard(partial, file.created() ? PartialFile::remove : PartialFile::keep);
    if (platform::is_found(target)) return platform::path_text(target);
    // Rounded up: a wait that took no time leaves the whole deadline.
    const auto time_left = std::chrono::ceil<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    if (time_left <= std::chrono::milliseconds(0)) return fail(still_running_text);

    platform::HttpOptions options;
    options.deadline = time_left;
    options.connect_timeout = connect_timeout;
    options.max_redirects = max_redirects;
    options.trusted_certificates = source.trusted_certificates;
    auto body = platform::http_get(source.url, options);
    if (!body) return fail("Download failed: " + body.error());
    // A body announced above the cap is never kept: refuse it before a byte is
    // written rather than after 200 MiB.
    if (auto length = body->announced_length(); length && *length > body_cap) {
        guard.on_exit(PartialFile::remove);
        return fail(too_large_text);
    }

    // From here a transfer that breaks off leaves what it wrote; the next
    // download empties the file and starts again.
    guard.on_exit(PartialFile::keep);
    TRY(file.truncate());
    const auto copied = TRY(copy_body(std::move(*body), file));
    // A body that goes on past the cap is no model: keeping its first 200 MiB
    // would store a cut-off file as if it were one.
    if (copied == BodyEnd::past_cap) {
        guard.on_exit(PartialFile::remove);
        return fail(too_large_text);
    }

    // On disk before it takes the model's name: after a crash a model that is
    // there must be whole, or it would be found and never fetched again.
    if (auto synced = file.sync(); !synced) return fail("Download interrupted: " + synced.error());

    if (TRY(platform::file_size(partial)) < smallest_model) {
        guard.on_exit(PartialFile::remove);
        return fail(incomplete_text);
    }
    TRY(platform::rename_over(partial, target));
    return platform::path_text(target);
}

std::expected<std::string, std::string> download_default_model(const shell::AppHandle& app) {
    return download_default_model(speech_places(app));
}

}  // namespace quenwix
