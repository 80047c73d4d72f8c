// Clipboard text. Callable from any thread; where the system needs the owner of
// the clipboard to answer other programs (X11), the work runs on the event loop
// and the caller waits for it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// A text taken off the clipboard to be put back later, with the marks its owner
// gave it to keep it out of the clipboard history and cloud sync (password
// managers set them): put back without them, a secret would land there.
struct SavedText {
    std::string text;
    std::vector<std::pair<std::string, std::string>> marks;  // format name, data
};

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // The clipboard's text; nothing when it holds no text (an image, files,
    // nothing at all) or cannot be read.
    virtual std::optional<std::string> read_text() = 0;
    // Replaces the whole clipboard content with `text`. The error is the
    // clipboard service's description.
    virtual std::expected<void, std::string> write_text(const std::string& text) = 0;

    // The clipboard's text with its privacy marks, where the system has any;
    // nothing when read_text would give nothing.
    virtual std::optional<SavedText> save_text() {
        auto text = read_text();
        if (!text) return std::nullopt;
        return SavedText{std::move(*text), {}};
    }
    // Replaces the clipboard's content with a saved text and its marks.
    virtual std::expected<void, std::string> restore_text(const SavedText& saved) { return write_text(saved.text); }
};

// The system clipboard.
Clipboard& system_clipboard();

}  // namespace platform
