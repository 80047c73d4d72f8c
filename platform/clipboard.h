// The clipboard. Callable from any thread; where the system needs the owner of
// the clipboard to answer other programs (X11), the work runs on the event loop
// and the caller waits for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Above this, a saved clipboard keeps only its text (and the marks that keep
// that text private): an insertion never fails, nor fills the memory, over a
// huge image or file on the clipboard.
constexpr std::size_t saved_clipboard_limit = 64 * 1024 * 1024;

// One form of the clipboard's content as its owner offered it.
struct ClipboardFormat {
    std::string name;  // Windows: the format's name; X11: the target
    std::string type;  // X11: the type of the data as the owner gave it
    int unit = 8;      // X11: bits per item of the data (8, 16 or 32)
    std::string data;
};

// The whole content of the clipboard taken off it to be put back later, in the
// order its owner offered it. It lives in memory only. Among the formats are
// the marks by which programs keep content out of the clipboard history and
// cloud sync: put back without them, it would land there. A secret a password
// manager put there (and will clear) is neither kept nor put back.
struct SavedClipboard {
    std::vector<ClipboardFormat> formats;  // none: the clipboard was empty
    bool text_only = false;                // the content was above saved_clipboard_limit, or did not all come in time
    bool secret = false;                   // a password manager's: nothing of it was read

    std::size_t size() const {
        std::size_t total = 0;
        for (const auto& format : formats) total += format.data.size();
        return total;
    }
};

// Whether the system's clipboard history may keep a write of ours: Windows'
// history (Win+V) and cloud clipboard, a Linux clipboard manager's list.
enum class ClipboardHistory { keep, leave_out };

// Identifies one write of ours: the clipboard still holds exactly that write
// until anybody, this process included, writes again.
using ClipboardWrite = std::uint64_t;

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // The clipboard's text; nothing when it holds no text (an image, files,
    // nothing at all) or cannot be read.
    virtual std::optional<std::string> read_text() = 0;
    // Replaces the whole clipboard content with `text`. The error is the
    // clipboard service's description.
    virtual std::expected<void, std::string> write_text(const std::string& text) = 0;

    // Every format the clipboard offers, each read in full, or only its text
    // and privacy marks when the whole is above saved_clipboard_limit (where
    // the owner answers slowly, also when a format does not come in time);
    // nothing when the clipboard cannot be read at all.
    virtual std::optional<SavedClipboard> save_all() = 0;
    // Like write_text, and tells which write this was. With `leave_out`, the
    // text carries the marks that keep it out of the clipboard history.
    virtual std::expected<ClipboardWrite, std::string> write_text_marked(const std::string& text,
                                                                         ClipboardHistory history) = 0;
    // Whether the clipboard still holds exactly that write of ours.
    virtual bool holds(ClipboardWrite write) = 0;
    // A count that moves whenever anyone, this process included, changes the
    // clipboard's content: the same count a moment later means nothing was
    // copied in between. Where that cannot be told, every call gives a new
    // count.
    virtual std::uint64_t changes() = 0;
    // Returns once another program has read the content of that write (a
    // paste landed), once the clipboard no longer holds it, or after `limit`;
    // where reads cannot be seen (Windows), after a fixed allowance.
    virtual void await_read(ClipboardWrite write, std::chrono::milliseconds limit) = 0;
    // Puts `saved` back, in one step with the check that the clipboard still
    // holds `write`; false when it no longer does (and nothing was changed).
    virtual std::expected<bool, std::string> restore_all_if_holds(const SavedClipboard& saved,
                                                                  ClipboardWrite write) = 0;
    // Before the process ends: whatever it has on the clipboard is handed to
    // whoever keeps a clipboard alive after its owner exits (X11: a clipboard
    // manager, if one runs); where the system keeps the data itself, nothing
    // is left to do.
    virtual void keep_after_exit() {}
};

// The system clipboard.
Clipboard& system_clipboard();

// Whether this process may change the clipboard while none of its windows has
// the keyboard focus: some Wayland desktops refuse it, and the window hides
// before the paste.
bool clipboard_writable_unfocused();

// X11's PRIMARY selection: the text last selected, which a middle click, and
// Shift+Insert in most terminals, paste. Nothing where the system has none.
Clipboard* system_primary_selection();

}  // namespace platform
