// Text insertion: puts a text into the application that has the keyboard focus
// the way a user would, through the clipboard and the paste keystroke, and puts
// the clipboard's previous content back a little later unless something newer
// was copied meanwhile.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "clipboard_keeper.h"
#include "platform/focus.h"
#include "platform/keyboard.h"
#include "shell/app.h"

namespace quenwix {

// Long enough for the window manager to hand the focus back once our window hides.
constexpr auto focus_hand_over_wait = std::chrono::milliseconds(200);
// Some clipboard readers only notice a new owner after a moment; pasting at once
// can paste the old content.
constexpr auto clipboard_settle_wait = std::chrono::milliseconds(120);
// The target application reads the clipboard some time after the keystroke;
// restoring too early would paste the old content instead of ours.
constexpr auto clipboard_restore_delay = std::chrono::milliseconds(600);
// UTF-8 bytes of the untrimmed text.
constexpr std::size_t insert_text_limit = 200'000;

// What `insert_text` works with; tests pass doubles.
struct InsertServices {
    // Shared by every insertion through the same clipboard.
    std::shared_ptr<ClipboardKeeper> clipboard;
    std::function<std::expected<std::unique_ptr<platform::Keyboard>, std::string>()> open_keyboard;
    // Runs `work` on a thread nobody joins; throws std::system_error when no
    // thread can be started.
    std::function<void(std::function<void()>)> start_detached;
    // The PRIMARY selection, which terminals paste; none where there is none.
    std::shared_ptr<ClipboardKeeper> primary = {};
    // The kind of window the keys will go to; none: always Control+V.
    std::function<std::optional<platform::WindowClass>()> focused_window = {};
    // The clipboard takes a write only from the window that has the keyboard
    // focus (Wayland desktops may insist): the text goes onto it before the
    // window hides.
    bool write_while_focused = false;
    // Whether the saved content can be put back once the window has hidden;
    // where it cannot, the text stays on the clipboard.
    bool restore_clipboard = true;
    // Whether the clipboard history may keep the texts: by default they are
    // marked to stay out of it, since the History view keeps them anyway.
    platform::ClipboardHistory history = platform::ClipboardHistory::leave_out;
};

// The system clipboard, the system's simulated keyboard and plain threads; the
// clipboard's keeper is the same for every call.
InsertServices system_insert_services(platform::KeyboardOptions keyboard = {});

// When the application ends: what insertions have yet to put back goes back at
// once, and the clipboard's content is handed to a clipboard manager where the
// system has one, so that it outlives the process.
void finish_insertions();

// The command's part before its job: asks the window "main" to hide, if there
// is one, so that the focus returns to the application the user was working
// in, and waits for that on the calling thread. A failed hide is ignored.
void hand_over_focus(shell::AppHandle& app);

// The command's part before the hand-over: takes the insertion's turn and
// saves the clipboard's content on a thread of its own, so that reading a
// large content overlaps the wait for the focus rather than lengthening the
// answer. Without a thread to spare, that is done when the job asks for it.
// With `write_while_focused`, `text` (if it can be inserted at all) goes onto
// the clipboard then too: wait for the result before the window hides.
std::future<ClipboardKeeper::Turn> prepare_insertion(const InsertServices& services, std::string text = {});

// The blocking job: checks the text, saves the clipboard's content, puts `text`
// on the clipboard, sends the keys the focused window pastes with (Control+V;
// Shift+Insert for a terminal, with `text` put in PRIMARY as well) and, after a successful paste, restores
// the saved content on a thread of its own after `clipboard_restore_delay` if
// the clipboard still holds `text` then. Overlapping jobs take turns from the
// save until the target has read the pasted text.
// Throws std::runtime_error("failed to spawn thread") when that thread cannot
// start, so that the job ends abnormally after the paste has been sent.
// With `prepared`, the save was begun ahead and is done again only if
// something was copied since.
std::expected<void, std::string> insert_text(std::string text, const InsertServices& services,
                                             std::future<ClipboardKeeper::Turn> prepared);
std::expected<void, std::string> insert_text(std::string text, const InsertServices& services);
std::expected<void, std::string> insert_text(std::string text);

}  // namespace quenwix
