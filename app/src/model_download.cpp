#include "model_download.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>
#include <nlohmann/json.hpp>

#include "hash_beside.h"
#include "platform/expected.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/sha256.h"

namespace quenwix {

namespace {

constexpr auto connect_timeout = std::chrono::seconds(30);
constexpr int max_redirects = 5;
constexpr std::size_t copy_buffer_size = 64 * 1024;
// A download reads in larger pieces: each is written, then handed to the hash
// thread, and fewer hand-overs and writes leave more of the processor to the
// transfer.
constexpr std::size_t download_piece_size = 256 * 1024;
constexpr std::string_view partial_suffix = ".part";
// The page redraws its progress bar no more often than this.
constexpr auto progress_interval = std::chrono::milliseconds(100);

// A continued transfer whose body ended before the model's last byte, with
// no length announced to tell the client it was cut.
constexpr std::string_view ended_early_text =
    "Download interrupted: the server ended the transfer before the whole model had arrived. Please retry.";

const std::string still_running_text =
    "Download failed: another download of the model is still running. Please retry when it has finished.";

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

// Reports progress to the caller, spacing the reports at least
// progress_interval apart; the last one waits for its turn if it must.
class ProgressReports {
public:
    ProgressReports(const DownloadControl& control, const CatalogueModel& model)
        : report_(control.progress), file_(model.file), total_(model.bytes) {}

    void downloading(std::uint64_t received) {
        if (!report_) return;
        const auto now = std::chrono::steady_clock::now();
        if (last_ && now - *last_ < progress_interval) return;
        send(now, received, DownloadProgress::State::downloading);
    }

    void verifying() {
        if (!report_) return;
        if (last_) std::this_thread::sleep_until(*last_ + progress_interval);
        send(std::chrono::steady_clock::now(), total_, DownloadProgress::State::verifying);
    }

private:
    void send(std::chrono::steady_clock::time_point now, std::uint64_t received, DownloadProgress::State state) {
        last_ = now;
        report_({.file = file_, .received = received, .total = total_, .state = state});
    }

    const std::function<void(const DownloadProgress&)>& report_;
    std::string file_;
    std::uint64_t total_;
    std::optional<std::chrono::steady_clock::time_point> last_;
};

// The text a download answers when its hash cannot be computed.
std::string unverifiable_text(std::string_view reason) {
    return "Download failed: the downloaded file could not be checked (" + std::string(reason) + "). Please retry.";
}

// Hashes what the temporary file already holds, which leaves it ready to be
// continued, and says how many bytes that was.
std::expected<std::uint64_t, std::string> hash_kept(platform::LockedFile& file, platform::Sha256& hash) {
    std::vector<char> buffer(copy_buffer_size * 16);
    std::uint64_t kept = 0;
    for (;;) {
        auto got = file.read(buffer);
        if (!got) return fail("Download failed: " + got.error());
        if (*got == 0) return kept;
        try {
            hash.update({buffer.data(), *got});
        } catch (const std::exception& error) {
            return fail(unverifiable_text(error.what()));
        }
        kept += *got;
    }
}

// How a response goes on from what the temporary file holds.
enum class Continuation { from_kept, from_start, start_over };

Continuation continuation(const platform::HttpBody& body, std::uint64_t kept, const CatalogueModel& model) {
    if (kept == 0) return Continuation::from_start;
    if (body.status() == 200) return Continuation::from_start;
    // A range the server cannot give, or one of another file than ours.
    if (body.status() != 206) return Continuation::start_over;
    const auto range = body.content_range();
    if (!range || range->first != kept || range->total != model.bytes) return Continuation::start_over;
    return Continuation::from_kept;
}

}  // namespace

std::filesystem::path partial_file(const std::filesystem::path& directory, const CatalogueModel& model) {
    return in_directory(directory, model.file + std::string(partial_suffix));
}

std::string download_progress_json(const DownloadProgress& progress) {
    nlohmann::ordered_json object;
    object["file"] = progress.file;
    object["received"] = progress.received;
    object["total"] = progress.total;
    object["state"] = progress.state == DownloadProgress::State::verifying ? "verifying" : "downloading";
    return object.dump();
}

std::unique_ptr<RunningDownloads::Entry> RunningDownloads::enter(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto& shared = sources_[key];
    ++shared.users;
    return std::make_unique<Entry>(*this, key, shared.source);
}

void RunningDownloads::cancel(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto found = sources_.find(key);
    if (found == sources_.end()) return;
    found->second.source.request_stop();
    sources_.erase(found);
}

void RunningDownloads::leave(const std::string& key, const std::stop_source& source) {
    std::lock_guard lock(mutex_);
    auto found = sources_.find(key);
    if (found == sources_.end() || found->second.source != source) return;
    if (--found->second.users == 0) sources_.erase(found);
}

std::expected<std::string, std::string> download_model(const SpeechPlaces& places, std::string_view name,
                                                       const ModelSource& source, const DownloadControl& control) {
    const CatalogueModel* model = find_model(source.catalogue, name);
    if (!model) return fail("Download failed: there is no speech model called \"" + std::string(name) + "\".");
    const auto directory = TRY(model_directory(places));
    const auto target = in_directory(directory, model->file);
    if (platform::is_found(target)) return platform::path_text(target);

    // Two downloads must never write the temporary file together. Each holds
    // an exclusive lock on it for its whole transfer; one that had to wait may
    // find the model in place when its turn comes. The wait counts against
    // the download's deadline, so no call takes longer than that in all.
    const auto give_up = std::chrono::steady_clock::now() + source.deadline;
    const auto partial = partial_file(directory, *model);
    auto locked = TRY(platform::LockedFile::open(partial, give_up, control.stop));
    if (!locked) return fail(std::string(control.stop.stop_requested() ? cancelled_text : still_running_text));
    auto& file = *locked;
    // Until the transfer begins, only a temporary file made here to hold the
    // lock goes again, so a failed request leaves the directory as it found it.
    PartialFile guard(partial, file.created() ? PartialFile::remove : PartialFile::keep);
    if (platform::is_found(target)) return platform::path_text(target);

    // What an earlier transfer left is continued where it broke off. Hashing
    // it again costs a read of the part; keeping a hash state beside it would
    // trust a file that anything could have changed since.
    platform::Sha256 hash;
    std::uint64_t kept = TRY(hash_kept(file, hash));
    // A part as long as the model or longer is no beginning of it.
    if (kept >= model->bytes) {
        if (auto emptied = file.truncate(); !emptied) return fail("Download failed: " + emptied.error());
        hash = platform::Sha256();
        kept = 0;
    }

    // The part is never emptied for an answer: one that starts the file
    // afresh has its first `kept` bytes passed over, and the hash at the end
    // tells whether part and answer make the model. So neither a failed
    // request nor a wrong answer costs what was fetched before.
    std::uint64_t asked_from = kept;
    std::optional<platform::HttpBody> body;
    std::uint64_t body_start = 0;  // where the body's first byte lies in the model
    while (!body) {
        // Rounded up: a wait that took no time leaves the whole deadline.
        const auto time_left =
            std::chrono::ceil<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
        if (time_left <= std::chrono::milliseconds(0)) return fail(still_running_text);
        platform::HttpOptions options;
        options.deadline = time_left;
        options.connect_timeout = connect_timeout;
        options.max_redirects = max_redirects;
        options.trusted_certificates = source.trusted_certificates;
        options.stop = control.stop;
        if (asked_from > 0) options.range_from = asked_from;
        auto response = platform::http_get(model->url, options);
        if (!response) {
            if (control.stop.stop_requested()) return fail(std::string(cancelled_text));
            return fail("Download failed: " + response.error());
        }
        switch (continuation(*response, asked_from, *model)) {
        case Continuation::from_kept: body_start = kept; break;
        case Continuation::from_start: body_start = 0; break;
        case Continuation::start_over:
            // Asked again for the whole file.
            asked_from = 0;
            continue;
        }
        body = std::move(*response);
    }

    // A body announced at another length than the model's is not the model:
    // refused before a byte of it is written, and what was kept stays.
    if (auto length = body->announced_length(); length && body_start + *length != model->bytes) {
        guard.on_exit(kept > 0 ? PartialFile::keep : PartialFile::remove);
        return fail(std::string(checksum_mismatch_text));
    }

    // From here a transfer that breaks off leaves what it wrote, for the next
    // download to continue.
    guard.on_exit(PartialFile::keep);
    ProgressReports progress(control, *model);
    progress.downloading(kept);
    HashBeside<platform::Sha256> hashing(std::move(hash));
    std::uint64_t position = body_start;  // in the model, of the next byte of the body
    for (;;) {
        auto buffer = hashing.buffer(download_piece_size);
        auto got = body->read(buffer);
        if (!got) {
            if (control.stop.stop_requested()) return fail(std::string(cancelled_text));
            return fail("Download interrupted: " + got.error());
        }
        if (*got == 0) break;
        // Past the model's size it is another file, whatever follows.
        if (position + *got > model->bytes) {
            guard.on_exit(PartialFile::remove);
            return fail(std::string(checksum_mismatch_text));
        }
        // What the part holds already is not written again.
        const std::size_t known = static_cast<std::size_t>(std::min<std::uint64_t>(
            *got, kept > position ? kept - position : 0));
        position += *got;
        if (known == *got) continue;
        if (known > 0) std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(known),
                                 buffer.begin() + static_cast<std::ptrdiff_t>(*got), buffer.begin());
        const std::size_t fresh = *got - known;
        if (auto written = file.write({buffer.data(), fresh}); !written)
            return fail("Download interrupted: " + written.error());
        hashing.add(std::move(buffer), fresh);
        progress.downloading(position);
    }
    body.reset();

    // A body that ends early without having announced its length: a
    // continuation keeps what it has for the next try, a first transfer is
    // no model.
    if (position < model->bytes) {
        if (kept > 0) return fail(std::string(ended_early_text));
        guard.on_exit(PartialFile::remove);
        return fail(std::string(checksum_mismatch_text));
    }
    progress.verifying();
    // Nothing says the bytes are wrong when the hash itself failed: they stay.
    auto digest = hashing.hex_digest();
    if (!digest) return fail(unverifiable_text(digest.error()));
    if (*digest != model->sha256) {
        guard.on_exit(PartialFile::remove);
        return fail(std::string(checksum_mismatch_text));
    }
    // On disk before it takes the model's name: after a crash a model that is
    // there must be whole, or it would be found and never fetched again.
    if (auto synced = file.sync(); !synced) return fail("Download interrupted: " + synced.error());
    TRY(platform::rename_over(partial, target));
    return platform::path_text(target);
}

std::expected<void, std::string> remove_model(const SpeechPlaces& places, std::string_view name) {
    const CatalogueModel* model = find_model(model_catalogue(), name);
    if (!model) return fail("Cannot remove the speech model: there is no model called \"" + std::string(name) + "\".");
    const auto directory = TRY(model_directory(places));
    const auto file = in_directory(directory, model->file);
    if (!platform::is_found(file))
        return fail("Cannot remove the speech model " + model->key + ": " + model->file + " is not in " +
                    platform::path_text(directory) + ".");
    if (auto removed = platform::delete_file(file); !removed)
        return fail("Cannot remove the speech model " + model->key + ": " + removed.error());
    return {};
}

}  // namespace quenwix
