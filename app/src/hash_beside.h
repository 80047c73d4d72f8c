// A hash that runs on a thread of its own beside a transfer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quenwix {

// Hashes, on a thread of its own, the bytes the transfer hands it: the hash
// runs beside the transfer instead of holding up each piece of it. At most
// `limit` bytes wait to be hashed; a transfer that gets that far ahead waits.
// `Hash` has update(std::span<const char>) and hex_digest(); either may throw,
// and the failure is answered by hex_digest() instead of ending the process.
template <class Hash>
class HashBeside {
public:
    static constexpr std::size_t limit = 8 * 1024 * 1024;

    explicit HashBeside(Hash hash) : hash_(std::move(hash)), worker_([this] { run(); }) {}
    HashBeside(const HashBeside&) = delete;
    HashBeside& operator=(const HashBeside&) = delete;
    ~HashBeside() {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        changed_.notify_all();
        worker_.join();
    }

    // A buffer of `size` bytes to read the next piece into: one the thread
    // has finished with when there is one, so that pieces are not copied.
    std::vector<char> buffer(std::size_t size) {
        std::vector<char> piece;
        {
            std::lock_guard lock(mutex_);
            if (!spare_.empty()) {
                piece = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        piece.resize(size);
        return piece;
    }

    // Hashes the first `size` bytes of `piece`.
    void add(std::vector<char> piece, std::size_t size) {
        piece.resize(size);
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return waiting_ + size <= limit || pieces_.empty(); });
        waiting_ += size;
        pieces_.push_back(std::move(piece));
        changed_.notify_all();
    }

    // The digest of everything added, once it is all hashed; the hash's own
    // text when it failed.
    std::expected<std::string, std::string> hex_digest() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return pieces_.empty() && !hashing_; });
        if (failure_) return std::unexpected(*failure_);
        try {
            return hash_.hex_digest();
        } catch (const std::exception& error) {
            return std::unexpected(std::string(error.what()));
        }
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return !pieces_.empty() || ending_; });
            if (pieces_.empty()) return;
            std::vector<char> piece = std::move(pieces_.front());
            pieces_.pop_front();
            hashing_ = true;
            const bool failed = failure_.has_value();
            lock.unlock();
            // An exception leaving this thread would end the process; after
            // a failure the rest is only passed through, so the transfer is
            // never held up waiting for it.
            std::optional<std::string> failure;
            if (!failed) {
                try {
                    hash_.update(piece);
                } catch (const std::exception& error) {
                    failure = error.what();
                }
            }
            lock.lock();
            if (failure) failure_ = std::move(failure);
            hashing_ = false;
            waiting_ -= piece.size();
            spare_.push_back(std::move(piece));
            changed_.notify_all();
        }
    }

    Hash hash_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<char>> pieces_;
    std::vector<std::vector<char>> spare_;
    std::size_t waiting_ = 0;
    bool hashing_ = false;
    bool ending_ = false;
    std::optional<std::string> failure_;
    std::thread worker_;  // last: it starts once everything it uses is ready
};

}  // namespace quenwix
