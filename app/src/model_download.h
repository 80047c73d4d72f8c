// The download of a catalogue model into the model directory: the request,
// continuing a broken transfer with a range, the hash check, progress reports,
// cancelling, and removing a model again.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "model_catalogue.h"
#include "speech.h"

namespace quenwix {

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
// which the next download of the model continues, and no answer empties it
// before its bytes have shown they belong there. Anything at "<file>.part"
// but a file of the model directory's own (a link, a file with other names)
// is removed, never written through. A stop ends the call at any stage, the
// wait for another download of the model included.
std::expected<std::string, std::string> download_model(const SpeechPlaces& places, std::string_view name,
                                                       const ModelSource& source = {},
                                                       const DownloadControl& control = {});

// Deletes the catalogue model `name` (its key or file name) from the model
// directory. Only catalogue files there are ever removed: a model the user
// keeps elsewhere is not the application's to delete.
std::expected<void, std::string> remove_model(const SpeechPlaces& places, std::string_view name);

// The temporary file a download of `model` writes in `directory`, which a
// broken or cancelled transfer leaves behind.
std::filesystem::path partial_file(const std::filesystem::path& directory, const CatalogueModel& model);

// A progress report as the JSON object of the page's `model-download` event:
// file, received, total, state ("downloading" or "verifying").
std::string download_progress_json(const DownloadProgress& progress);

// The downloads under way, by model key, so that a cancel reaches each call
// downloading that model, the ones still waiting for their turn included.
class RunningDownloads {
public:
    // Holds the model's stop source while its download runs.
    class Entry {
    public:
        Entry(RunningDownloads& owner, std::string key, std::stop_source source)
            : owner_(owner), key_(std::move(key)), source_(std::move(source)) {}
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        ~Entry() { owner_.leave(key_, source_); }
        std::stop_token token() const { return source_.get_token(); }

    private:
        RunningDownloads& owner_;
        std::string key_;
        std::stop_source source_;
    };

    std::unique_ptr<Entry> enter(const std::string& key);
    // Downloads of the model that start after this are not affected.
    void cancel(const std::string& key);

private:
    void leave(const std::string& key, const std::stop_source& source);

    struct Shared {
        std::stop_source source;
        int users = 0;
    };
    std::mutex mutex_;
    std::map<std::string, Shared> sources_;
};

}  // namespace quenwix
