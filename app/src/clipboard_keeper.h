// Keeps what the user copied safe across insertions that borrow one selection
// (the clipboard) to paste through it: the user's content is saved before the
// first insertion writes, and goes back afterwards only if the selection still
// holds exactly what the last insertion put there. Anything copied in between,
// by the user or another program, is newer and stays.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/clipboard.h"

namespace quenwix {

class ClipboardKeeper {
public:
    explicit ClipboardKeeper(std::shared_ptr<platform::Clipboard> selection) : selection_(std::move(selection)) {}

    // One insertion's hold on the selection, from saving the user's content
    // until the target has read the pasted text. Holds overlapping insertions
    // apart: otherwise one writes before the other's paste has been read, both
    // paste the same text, and the earlier one's saved content (the other's
    // text) is what comes back. Given up when dropped, on any thread.
    class Turn {
    public:
        Turn(Turn&& other) noexcept
            : keeper_(std::exchange(other.keeper_, nullptr)), saved_(std::move(other.saved_)),
              saved_at_(other.saved_at_), written_(other.written_) {}
        Turn& operator=(Turn&&) = delete;
        ~Turn();

        // Saves the user's content, or takes over what an earlier insertion
        // saved and has not put back yet while the selection still holds that
        // insertion's text. A large content takes a while to read: saving
        // ahead lets that overlap the wait for the focus.
        void save();

        // Saves as above unless that was done and nothing has been copied
        // since, then writes `text`. The error is the selection service's
        // description.
        std::expected<void, std::string> write(const std::string& text, platform::ClipboardHistory history);

        // Whether this turn wrote and the selection still holds that write.
        bool holds_written() const { return written_ && keeper_->selection_->holds(*written_); }

        // After the paste keystroke: waits until the target has read the text
        // (or for a limit), gives up the turn, and puts the saved content back
        // `delay` after the keystroke, and not before the read, if no later
        // insertion took it over and the selection still holds our text. Runs
        // on a thread of its own; any failure is silent.
        void restore_after_paste(std::chrono::milliseconds delay) &&;

    private:
        friend class ClipboardKeeper;
        explicit Turn(ClipboardKeeper& keeper);

        ClipboardKeeper* keeper_;
        std::shared_ptr<const platform::SavedClipboard> saved_;
        // The selection's change count just before the save.
        std::optional<std::uint64_t> saved_at_;
        std::optional<platform::ClipboardWrite> written_;
    };

    Turn take_turn() { return Turn(*this); }

    // Once the application is ending: puts back at once what an insertion has
    // yet to put back instead of after its delay (it waits only for a paste
    // still being read), then hands what the selection holds to whoever keeps
    // it once this process is gone.
    void finish();

private:
    struct Pending {
        std::shared_ptr<const platform::SavedClipboard> saved;
        platform::ClipboardWrite written;
        std::uint64_t insertion;
    };

    void wait_for_turn();
    void end_turn();

    std::shared_ptr<platform::Clipboard> selection_;
    // A turn may end on another thread than the one that took it, so it is a
    // flag rather than a held mutex.
    std::mutex mutex_;
    std::condition_variable turn_free_;
    bool turn_taken_ = false;
    // Changed only by the holder of the turn.
    std::optional<Pending> pending_;
    std::uint64_t insertions_ = 0;
};

}  // namespace quenwix
