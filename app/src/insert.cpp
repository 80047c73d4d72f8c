#include "insert.h"

#include <optional>
#include <string_view>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "paste_keys.h"
#include "platform/desktop.h"
#include "platform/expected.h"
#include "text.h"

namespace quenwix {

namespace {

constexpr const char* no_text_message = "There is no text to insert.";
constexpr const char* too_long_message = "Text is too long to insert.";
constexpr const char* copy_failed_prefix = "Could not copy text: ";
constexpr const char* no_input_prefix = "Text copied to clipboard, but input permission is unavailable: ";

// Control held while the key that types "v" goes down and up, or Shift held
// around Insert. The first failure ends the keystroke; whatever is still held
// is released when the connection closes.
std::expected<void, std::string> send_paste_keystroke(platform::Keyboard& keyboard, PasteKeys keys) {
    const bool terminal = keys == PasteKeys::shift_insert;
    const platform::Key held = terminal ? platform::Key::shift() : platform::Key::control();
    TRY(keyboard.press(held));
    TRY(keyboard.click(terminal ? platform::Key::insert() : platform::Key::typing(U'v')));
    return keyboard.release(held);
}

// Why `text` cannot be inserted, if it cannot.
std::optional<std::string_view> refusal(const std::string& text) {
    if (trim_white_space(text).empty()) return no_text_message;
    if (text.size() > insert_text_limit) return too_long_message;
    return std::nullopt;
}

PasteKeys paste_keys_for_focus(const InsertServices& services) {
    if (!services.focused_window) return PasteKeys::control_v;
    auto focused = services.focused_window();
    return focused ? paste_keys_for(focused->instance, focused->name) : PasteKeys::control_v;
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

// The keepers of the system's clipboard and PRIMARY selection (none where there
// is none), the same for every insertion. Never destroyed: a detached thread
// may still restore the clipboard while the process ends.
struct SystemKeepers {
    std::shared_ptr<ClipboardKeeper> clipboard;
    std::shared_ptr<ClipboardKeeper> primary;
};

const SystemKeepers& system_keepers() {
    const auto keeper_of = [](platform::Clipboard* selection) -> std::shared_ptr<ClipboardKeeper> {
        if (!selection) return nullptr;
        return std::make_shared<ClipboardKeeper>(std::shared_ptr<platform::Clipboard>(selection, [](auto*) {}));
    };
    static const auto* keepers = new SystemKeepers{keeper_of(&platform::system_clipboard()),
                                                   keeper_of(platform::system_primary_selection())};
    return *keepers;
}

}  // namespace

InsertServices system_insert_services(platform::KeyboardOptions keyboard) {
    const SystemKeepers& keepers = system_keepers();
    return {
        .clipboard = keepers.clipboard,
        .open_keyboard = [keyboard] { return platform::open_keyboard(keyboard); },
        .start_detached = [](std::function<void()> work) { std::thread(std::move(work)).detach(); },
        .primary = keepers.primary,
        .focused_window = platform::focused_window_class,
        .write_while_focused = platform::desktop_session().display == platform::DisplayKind::wayland,
        .restore_clipboard = platform::clipboard_writable_unfocused(),
    };
}

void finish_insertions() {
    const SystemKeepers& keepers = system_keepers();
    keepers.clipboard->finish();
    if (keepers.primary) keepers.primary->finish();
}

void hand_over_focus(shell::AppHandle& app) {
    if (auto window = app.window("main")) (void)window->hide();
    std::this_thread::sleep_for(focus_hand_over_wait);
}

// Two insertions that overlap take turns from the save until the target has
// read the pasted text: otherwise the later text is on the clipboard when the
// earlier paste reads it, and interleaved keys (one releasing Control while
// the other's "v" goes down) type a stray "v" into the document.
std::future<ClipboardKeeper::Turn> prepare_insertion(const InsertServices& services, std::string text) {
    const bool write = services.write_while_focused && !refusal(text);
    auto prepare = [keeper = services.clipboard, text = std::move(text), write, history = services.history] {
        ClipboardKeeper::Turn turn = keeper->take_turn();
        turn.save();
        // A failed write is tried again, and reported, by the job.
        if (write) (void)turn.write(text, history);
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
    if (auto refused = refusal(text)) return fail(*refused);

    ClipboardKeeper::Turn turn = prepared.get();
    // The focus has come back to the target by now.
    const PasteKeys keys = paste_keys_for_focus(services);
    if (!turn.holds_written())
        if (auto copied = turn.write(text, services.history); !copied)
            return fail(copy_failed_prefix + copied.error());
    // A terminal may paste either selection; both hold the text. The turns
    // are always taken in this order, so overlapping insertions cannot wait
    // on each other's.
    std::optional<ClipboardKeeper::Turn> primary_turn;
    if (keys == PasteKeys::shift_insert && services.primary) {
        primary_turn.emplace(services.primary->take_turn());
        if (auto copied = primary_turn->write(text, services.history); !copied)
            return fail(copy_failed_prefix + copied.error());
    }

    std::this_thread::sleep_for(clipboard_settle_wait);

    {
        auto keyboard = services.open_keyboard();
        if (!keyboard) return fail(no_input_prefix + keyboard.error());
        // The service's own words, unprefixed; closing the connection at the end
        // of this scope lets go of Control or Shift if the keystroke broke off.
        TRY(send_paste_keystroke(**keyboard, keys));
    }

    // The answer does not wait for the paste to be read, nor for the restore.
    if (services.restore_clipboard) restore_later(services, std::move(turn));
    if (primary_turn) restore_later(services, std::move(*primary_turn));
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
