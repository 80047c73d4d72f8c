// Text insertion: puts a text into the application that has the keyboard focus
// the way a user would, through the clipboard and the paste keystroke, and puts
// the clipboard's previous text back a little later.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "platform/clipboard.h"
#include "platform/keyboard.h"
#include "shell/app.h"

namespace quenwix {

// Long enough for the window manager to hand the focus back once our window hides.
constexpr auto focus_hand_over_wait = std::chrono::milliseconds(200);
// Some clipboard readers only notice a new owner after a moment; pasting at once
// can paste the old content.
constexpr auto clipboard_settle_wait = std::chrono::milliseconds(120);
// The target application reads the clipboard some time after the keystroke;
// restoring too early would paste the old text instead of ours.
constexpr auto clipboard_restore_delay = std::chrono::milliseconds(600);
// UTF-8 bytes of the untrimmed text.
constexpr std::size_t insert_text_limit = 200'000;

// What `insert_text` works with; tests pass doubles.
struct InsertServices {
    std::shared_ptr<platform::Clipboard> clipboard;
    std::function<std::expected<std::unique_ptr<platform::Keyboard>, std::string>()> open_keyboard;
    // Runs `work` on a thread nobody joins; throws std::system_error when no
    // thread can be started.
    std::function<void(std::function<void()>)> start_detached;
};

// The system clipboard, the system's simulated keyboard and plain threads.
InsertServices system_insert_services();

// The command's part before its job: asks the window "main" to hide, if there
// is one, so that the focus returns to the application the user was working
// in, and waits for that on the calling thread. A failed hide is ignored.
void hand_over_focus(shell::AppHandle& app);

// The blocking job: checks the text, saves the clipboard's text, puts `text`
// on the clipboard, sends Control+V and, after a successful paste, restores
// the saved text on a thread of its own after `clipboard_restore_delay`.
// Throws std::runtime_error("failed to spawn thread") when that thread cannot
// start, so that the job ends abnormally after the paste has been sent.
std::expected<void, std::string> insert_text(std::string text, const InsertServices& services);
std::expected<void, std::string> insert_text(std::string text);

}  // namespace quenwix
