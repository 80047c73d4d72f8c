#include "clipboard_keeper.h"

#include <thread>
#include <utility>

namespace quenwix {

std::expected<void, std::string> ClipboardKeeper::Turn::write(const std::string& text) {
    auto& keeper = keeper_;
    auto& pending = keeper.pending_;
    if (pending && keeper.selection_->holds(pending->written)) {
        // The user's content from before the earlier insertion, not that
        // insertion's text.
        saved_ = pending->saved;
    } else if (auto saved = keeper.selection_->save_all()) {
        saved_ = std::make_shared<const platform::SavedClipboard>(std::move(*saved));
    }
    auto written = keeper.selection_->write_text_marked(text);
    // A failed write may have left the earlier insertion's text in place; its
    // restore then still stands.
    if (!written) return std::unexpected(std::move(written.error()));
    written_ = *written;
    // Whatever was pending now lives on in saved_ alone.
    pending.reset();
    return {};
}

std::optional<std::uint64_t> ClipboardKeeper::Turn::pasted() {
    if (!saved_ || !written_) return std::nullopt;
    const std::uint64_t insertion = ++keeper_.insertions_;
    keeper_.pending_ = Pending{std::move(saved_), *written_, insertion};
    return insertion;
}

void ClipboardKeeper::restore_after(std::uint64_t insertion, std::chrono::milliseconds delay) {
    std::this_thread::sleep_for(delay);
    std::lock_guard turn(turn_);
    // A later insertion took the content over and restores it itself.
    if (!pending_ || pending_->insertion != insertion) return;
    (void)selection_->restore_all_if_holds(*pending_->saved, pending_->written);
    pending_.reset();
}

}  // namespace quenwix
