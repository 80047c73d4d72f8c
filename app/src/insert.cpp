#include "insert.h"

#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "text.h"

namespace quenwix {

namespace {

constexpr const char* no_text_message = "There is no text to insert.";
constexpr const char* too_long_message = "Text is too long to insert.";
constexpr const char* copy_failed_prefix = "Could not copy text: ";
constexpr const char* no_input_prefix = "Text copied to clipboard, but input permission is unavailable: ";

// Control held while the key that types "v" goes down and up. The first failure
// ends the keystroke; whatever is still held is released when the connection
// closes.
std::expected<void, std::string> send_paste_keystroke(platform::Keyboard& keyboard) {
    if (auto pressed = keyboard.press(platform::Key::control()); !pressed) return pressed;
    if (auto clicked = keyboard.click(platform::Key::typing(U'v')); !clicked) return clicked;
    return keyboard.release(platform::Key::control());
}

void restore_later(const InsertServices& services, ClipboardKeeper::Turn turn) {
    try {
        // std::function wants a copyable callable; the turn ends with the last copy.
        services.start_detached([keeper = services.clipboard,
                                 turn = std::make_shared<ClipboardKeeper::Turn>(std::move(turn))] {
            std::move(*turn).restore_after_paste(clipboard_restore_delay);
        });
    } catch (const std::system_error&) {
        throw std::runtime_error("failed to spawn thread");
    }
}

}  // namespace

InsertServices system_insert_services() {
    // Never destroyed: a detached thread may still restore the clipboard while
    // the process ends.
    static auto* keeper = new std::shared_ptr<ClipboardKeeper>(std::make_shared<ClipboardKeeper>(
        std::shared_ptr<platform::Clipboard>(&platform::system_clipboard(), [](platform::Clipboard*) {})));
    return {
        .clipboard = *keeper,
        .open_keyboard = platform::open_keyboard,
        .start_detached = [](std::function<void()> work) { std::thread(std::move(work)).detach(); },
    };
}

void hand_over_focus(shell::AppHandle& app) {
    if (auto window = app.window("main")) (void)window->hide();
    std::this_thread::sleep_for(focus_hand_over_wait);
}

// Two insertions that overlap take turns from the save until the target has
// read the pasted text: otherwise the later text is on the clipboard when the
// earlier paste reads it, and interleaved keys (one releasing Control while
// the other's "v" goes down) type a stray "v" into the document.
std::future<ClipboardKeeper::Turn> prepare_insertion(const InsertServices& services) {
    auto prepare = [keeper = services.clipboard] {
        ClipboardKeeper::Turn turn = keeper->take_turn();
        turn.save();
        return turn;
    };
    try {
        return std::async(std::launch::async, prepare);
    } catch (const std::system_error&) {
        return std::async(std::launch::deferred, prepare);
    }
}

std::expected<void, std::string> insert_text(std::string text, const InsertServices& services,
                                             std::future<ClipboardKeeper::Turn> prepared) {
    if (trim_white_space(text).empty()) return std::unexpected(std::string(no_text_message));
    if (text.size() > insert_text_limit) return std::unexpected(std::string(too_long_message));

    ClipboardKeeper::Turn turn = prepared.get();
    if (auto copied = turn.write(text); !copied) return std::unexpected(copy_failed_prefix + copied.error());

    std::this_thread::sleep_for(clipboard_settle_wait);

    {
        auto keyboard = services.open_keyboard();
        if (!keyboard) return std::unexpected(no_input_prefix + keyboard.error());
        // The service's own words, unprefixed; closing the connection at the end
        // of this scope lets go of Control if the keystroke broke off.
        if (auto sent = send_paste_keystroke(**keyboard); !sent) return sent;
    }

    // The answer does not wait for the paste to be read, nor for the restore.
    restore_later(services, std::move(turn));
    return {};
}

std::expected<void, std::string> insert_text(std::string text, const InsertServices& services) {
    auto prepare = [keeper = services.clipboard] { return keeper->take_turn(); };
    return insert_text(std::move(text), services, std::async(std::launch::deferred, prepare));
}

std::expected<void, std::string> insert_text(std::string text) {
    return insert_text(std::move(text), system_insert_services());
}

}  // namespace quenwix
