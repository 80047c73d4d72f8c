// Clipboard text. Callable from any thread; where the system needs the owner of
// the clipboard to answer other programs (X11), the work runs on the event loop
// and the caller waits for it.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace platform {

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // The clipboard's text; nothing when it holds no text (an image, files,
    // nothing at all) or cannot be read.
    virtual std::optional<std::string> read_text() = 0;
    // Replaces the whole clipboard content with `text`. The error is the
    // clipboard service's description.
    virtual std::expected<void, std::string> write_text(const std::string& text) = 0;
};

// The system clipboard.
Clipboard& system_clipboard();

}  // namespace platform
