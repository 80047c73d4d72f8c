#include "clipboard_keeper.h"

#include <thread>
#include <utility>

#include "platform/expected.h"

namespace quenwix {

namespace {

// How long a busy target may take to read a paste before the next insertion
// may write and the saved content goes back; a target that never reads (it
// ignores Control+V) holds neither up for longer.
constexpr auto paste_read_limit = std::chrono::seconds(2);

}  // namespace

void ClipboardKeeper::wait_for_turn() {
    std::unique_lock lock(mutex_);
    turn_free_.wait(lock, [this] { return !turn_taken_; });
    turn_taken_ = true;
}

void ClipboardKeeper::end_turn() {
    {
        std::lock_guard lock(mutex_);
        turn_taken_ = false;
    }
    turn_free_.notify_one();
}

ClipboardKeeper::Turn::Turn(ClipboardKeeper& keeper) : keeper_(&keeper) { keeper.wait_for_turn(); }

ClipboardKeeper::Turn::~Turn() {
    if (keeper_) keeper_->end_turn();
}

void ClipboardKeeper::Turn::save() {
    auto& keeper = *keeper_;
    saved_at_ = keeper.selection_->changes();
    auto& pending = keeper.pending_;
    if (pending && keeper.selection_->holds(pending->written)) {
        // The user's content from before the earlier insertion, not that
        // insertion's text.
        saved_ = pending->saved;
    } else if (auto saved = keeper.selection_->save_all(); saved && !saved->secret) {
        saved_ = std::make_shared<const platform::SavedClipboard>(std::move(*saved));
    } else {
        // Nothing to put back: not readable, or a password manager's secret,
        // which the dictated text simply replaces.
        saved_.reset();
    }
}

std::expected<void, std::string> ClipboardKeeper::Turn::write(const std::string& text,
                                                              platform::ClipboardHistory history) {
    auto& keeper = *keeper_;
    auto& pending = keeper.pending_;
    // Whatever was copied after the save is the user's latest content.
    if (!saved_at_ || keeper.selection_->changes() != *saved_at_) save();
    auto written = keeper.selection_->write_text_marked(text, history);
    // A failed write may have left the earlier insertion's text in place; its
    // restore then still stands.
    if (!written) return fail(std::move(written.error()));
    written_ = *written;
    // Whatever was pending now lives on in saved_ alone.
    pending.reset();
    return {};
}

void ClipboardKeeper::finish() {
    {
        Turn turn(*this);
        // The restore thread, waiting out its delay, then finds nothing to do.
        if (pending_) (void)selection_->restore_all_if_holds(*pending_->saved, pending_->written);
        pending_.reset();
    }
    selection_->keep_after_exit();
}

void ClipboardKeeper::Turn::restore_after_paste(std::chrono::milliseconds delay) && {
    const auto pasted = std::chrono::steady_clock::now();
    ClipboardKeeper& keeper = *keeper_;
    if (!written_) return;
    std::optional<std::uint64_t> insertion;
    if (saved_) {
        insertion = ++keeper.insertions_;
        keeper.pending_ = Pending{std::move(saved_), *written_, *insertion};
    }
    // Nor is the content put back before the paste has been read: a target
    // that is slow to read would paste it instead of our text.
    keeper.selection_->await_read(*written_, paste_read_limit);
    keeper_ = nullptr;
    keeper.end_turn();
    if (!insertion) return;

    std::this_thread::sleep_until(pasted + delay);
    Turn turn(keeper);
    auto& pending = keeper.pending_;
    // A later insertion took the content over and restores it itself.
    if (!pending || pending->insertion != *insertion) return;
    (void)keeper.selection_->restore_all_if_holds(*pending->saved, pending->written);
    pending.reset();
}

}  // namespace quenwix
