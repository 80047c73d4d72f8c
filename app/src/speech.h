// Speech engine setup: where the engine program and a model are found, the
// model directory, and the download of the default model.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "model_catalogue.h"
#include "shell/app.h"

namespace quenwix {

using PathOrError = std::expected<std::filesystem::path, std::string>;

// Where the search looks, each asked afresh on every use. The application's
// come from the shell and the system; tests bring their own.
struct SpeechPlaces {
    std::function<PathOrError()> app_data_dir;
    std::function<PathOrError()> resource_dir;
    std::function<PathOrError()> executable_path;
};

SpeechPlaces speech_places(const shell::AppHandle& app);

// What the page learns from `speech_setup`. Paths are display text.
struct SpeechSetup {
    std::optional<std::string> engine;
    std::optional<std::string> model;
    std::string model_url;
    std::uint64_t model_size_mb = 0;
    std::string directory;
};

// The model directory, "speech" in the application data directory, created
// with its parents. Fails with the shell's text when there is no application
// data directory, with the system's text when it cannot be created.
std::expected<std::filesystem::path, std::string> model_directory(const SpeechPlaces& places);

// The speech engine program: QUENWIX_WHISPER_CLI, then the speech directories,
// then PATH. Nothing when none is found.
std::optional<std::filesystem::path> locate_engine(const SpeechPlaces& places);

// A model file: QUENWIX_WHISPER_MODEL, then ggml-base.bin in the model
// directory, then in the application data directory.
std::optional<std::filesystem::path> locate_model(const SpeechPlaces& places);

std::expected<SpeechSetup, std::string> speech_setup(const SpeechPlaces& places);
std::expected<SpeechSetup, std::string> speech_setup(const shell::AppHandle& app);

// The record as the JSON object the page receives, keys in the order engine,
// model, model_url, model_size_mb, directory.
std::string speech_setup_json(const SpeechSetup& setup);

// From the start of the request to the last byte of the body, and a wait for
// another download that holds the temporary file counts in it too.
inline constexpr auto download_deadline = std::chrono::seconds(600);

// Where a download comes from. The defaults are the product's; tests point it
// at a server of their own and shorten the deadline.
struct ModelSource {
    std::string url{default_model_url()};
    std::chrono::milliseconds deadline = download_deadline;
    std::filesystem::path trusted_certificates;  // empty: the system's
};

// Fetches the default model into the model directory unless ggml-base.bin is
// already there, and answers its path as display text. Blocks until done.
std::expected<std::string, std::string> download_default_model(const SpeechPlaces& places,
                                                               const ModelSource& source = {});
std::expected<std::string, std::string> download_default_model(const shell::AppHandle& app);

}  // namespace quenwix
