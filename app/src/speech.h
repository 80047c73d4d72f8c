// Speech engine setup: where the engine program and a model are found, and
// the model directory.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include <string_view>
#include <vector>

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

// A catalogue model as `speech_setup` lists it: whether its file is in the
// model directory, and where, and how much of it a broken or cancelled
// download left there to continue from.
struct SetupModel {
    std::string key;
    std::string file;
    std::uint64_t bytes = 0;
    std::string description;
    std::optional<std::string> path;  // when present
    std::uint64_t partial_bytes = 0;
};

// What the page learns from `speech_setup`. Paths are display text;
// `model_url` and `model_size_mb` are the default model's.
struct SpeechSetup {
    std::optional<std::string> engine;
    std::optional<std::string> model;
    std::string model_url;
    std::uint64_t model_size_mb = 0;
    std::string directory;
    std::vector<SetupModel> models;
};

// The model directory, "speech" in the application data directory, created
// with its parents. Fails with the shell's text when there is no application
// data directory, with the system's text when it cannot be created.
std::expected<std::filesystem::path, std::string> model_directory(const SpeechPlaces& places);

// The file `name` in `directory`, joined as the system joins paths.
std::filesystem::path in_directory(const std::filesystem::path& directory, std::string_view name);

// The folders a package ships its speech engine in: "speech" among the
// resources and beside the program, those whose base is known.
std::vector<std::filesystem::path> shipped_speech_folders(const SpeechPlaces& places);

// The speech engine program: QUENWIX_WHISPER_CLI, then the speech directories,
// then PATH. Nothing when none is found.
std::optional<std::filesystem::path> locate_engine(const SpeechPlaces& places);

// A model file: QUENWIX_WHISPER_MODEL, then ggml-base.bin in the model
// directory, then in the application data directory.
std::optional<std::filesystem::path> locate_model(const SpeechPlaces& places);

std::expected<SpeechSetup, std::string> speech_setup(const SpeechPlaces& places);
std::expected<SpeechSetup, std::string> speech_setup(const shell::AppHandle& app);

// The record as the JSON object the page receives, keys in the order engine,
// model, model_url, model_size_mb, directory, models; each model's in the
// order key, file, bytes, description, present, path.
std::string speech_setup_json(const SpeechSetup& setup);

}  // namespace quenwix
