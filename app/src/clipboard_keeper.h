// Keeps what the user copied safe across insertions that borrow one selection
// (the clipboard) to paste through it: the user's content is saved before the
// first insertion writes, and goes back afterwards only if the selection still
// holds exactly what the last insertion put there. Anything copied in between,
// by the user or another program, is newer and stays.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/clipboard.h"

namespace quenwix {

class ClipboardKeeper {
public:
    explicit ClipboardKeeper(std::shared_ptr<platform::Clipboard> selection) : selection_(std::move(selection)) {}

    // One insertion's hold on the selection, from saving the user's content to
    // the end of its keystroke. Holds overlapping insertions apart: otherwise
    // one writes while the other's keystroke is on its way and both paste the
    // later text, and the earlier one's saved content (the later's text) is
    // what comes back.
    class Turn {
    public:
        // Saves the user's content, or takes over what an earlier insertion
        // saved and has not put back yet while the selection still holds that
        // insertion's text, then writes `text`. The error is the selection
        // service's description.
        std::expected<void, std::string> write(const std::string& text);
        // After a successful paste: the saved content is now to come back.
        // The number names this insertion to restore_after; nothing when there
        // is nothing to put back (the content could not be read).
        std::optional<std::uint64_t> pasted();

    private:
        friend class ClipboardKeeper;
        explicit Turn(ClipboardKeeper& keeper) : keeper_(keeper), lock_(keeper.turn_) {}

        ClipboardKeeper& keeper_;
        std::unique_lock<std::mutex> lock_;
        std::shared_ptr<const platform::SavedClipboard> saved_;
        std::optional<platform::ClipboardWrite> written_;
    };

    Turn take_turn() { return Turn(*this); }

    // Waits `delay` (the target reads the selection some time after the
    // keystroke), then puts the saved content back if `insertion` is still the
    // last one and the selection still holds its text. Any failure is silent:
    // the selection keeps what it holds.
    void restore_after(std::uint64_t insertion, std::chrono::milliseconds delay);

private:
    struct Pending {
        std::shared_ptr<const platform::SavedClipboard> saved;
        platform::ClipboardWrite written;
        std::uint64_t insertion;
    };

    std::shared_ptr<platform::Clipboard> selection_;
    std::mutex turn_;
    // Guarded by turn_.
    std::optional<Pending> pending_;
    std::uint64_t insertions_ = 0;
};

}  // namespace quenwix
