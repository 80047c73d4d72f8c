// Speech engine setup: where the engine program and a model are found, the
// model directory, and the download of the default model.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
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

// From the start of the request to the last byte of the body, and a wait for
// another download that holds the temporary file counts in it too.
inline constexpr auto download_deadline = std::chrono::seconds(600);

// Where downloads come from. The defaults are the product's; tests bring a
// catalogue whose addresses point at a server of their own, and a shorter
// deadline.
struct ModelSource {
    Catalogue catalogue = model_catalogue();
    std::chrono::milliseconds deadline = download_deadline;
    std::filesystem::path trusted_certificates;  // empty: the system's
};

// How far a download has come, as the page shows it.
struct DownloadProgress {
    enum class State { downloading, verifying };
    std::string file;
    std::uint64_t received = 0;
    std::uint64_t total = 0;
    State state = State::downloading;
};

// What a running download reports to and hears from its caller. Progress comes
// at most ten times a second, on the downloading thread, and the last report
// is the verification's.
struct DownloadControl {
    std::function<void(const DownloadProgress&)> progress;
    std::stop_token stop;
};

// The text a download answers when its file is not the catalogue's.
inline constexpr std::string_view checksum_mismatch_text =
    "Download failed: the downloaded file is not the expected model (checksum mismatch). Please retry.";
inline constexpr std::string_view cancelled_text = "Download failed: cancelled.";

// Fetches the catalogue model `name` (its key or file name) into the model
// directory unless its file is already there, and answers its path as display
// text. Blocks until done. Only a file of the catalogue's size and hash takes
// the model's name; a broken or cancelled transfer leaves "<file>.part",
// which the next download of the model continues.
std::expected<std::string, std::string> download_model(const SpeechPlaces& places, std::string_view name,
                                                       const ModelSource& source = {},
                                                       const DownloadControl& control = {});

// Deletes the catalogue model `name` (its key or file name) from the model
// directory. Only catalogue files there are ever removed: a model the user
// keeps elsewhere is not the application's to delete.
std::expected<void, std::string> remove_model(const SpeechPlaces& places, std::string_view name);

}  // namespace quenwix
