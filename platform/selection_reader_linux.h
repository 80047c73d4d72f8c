// Reading a selection's content from its owner, one target at a time, for a
// save of the clipboard: through GTK on its loop, or through an X11
// connection of our own off it. Internal to the platform layer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clipboard.h"

struct xcb_connection_t;

namespace platform {

using SaveDeadline = std::chrono::steady_clock::time_point;

// What came of asking the owner for one target.
struct TargetRead {
    enum class Outcome {
        read,        // `format` holds it in full
        refused,     // the owner has nothing under that target
        too_large,   // more than the room given; none of it is kept
        unanswered,  // no whole answer by the deadline: the owner hangs, or stopped halfway
    };
    Outcome outcome = Outcome::refused;
    ClipboardFormat format;
};

class SelectionSource {
public:
    virtual ~SelectionSource() = default;
    // The targets the owner offers, as it lists them; nothing when it does
    // not answer.
    virtual std::optional<std::vector<std::string>> targets(SaveDeadline deadline) = 0;
    // The content under `target`, when it takes at most `room` bytes in memory.
    virtual TargetRead read(const std::string& target, std::size_t room, SaveDeadline deadline) = 0;
    // The text under the text target `target`, as UTF-8, when it takes at
    // most `room` bytes.
    virtual std::optional<std::string> text(const std::string& target, std::size_t room, SaveDeadline deadline) = 0;
};

// An X11 selection read through a connection of its own, on the calling
// thread: the event loop takes no part, and each answer is counted as it
// arrives, so that nothing beyond the room given is ever held. Our own loop
// answers for a selection of ours only while it runs: the owner is another
// program, or the loop runs on another thread than the caller.
class X11SelectionReader final : public SelectionSource {
public:
    // A connection to the X display `display` for the selection named
    // `selection` ("CLIPBOARD", "PRIMARY"); nothing when it cannot connect.
    static std::unique_ptr<X11SelectionReader> open(const std::string& display, const std::string& selection);
    ~X11SelectionReader() override;
    X11SelectionReader(const X11SelectionReader&) = delete;
    X11SelectionReader& operator=(const X11SelectionReader&) = delete;

    // Whether anybody owns the selection now.
    bool owned();

    std::optional<std::vector<std::string>> targets(SaveDeadline deadline) override;
    TargetRead read(const std::string& target, std::size_t room, SaveDeadline deadline) override;
    std::optional<std::string> text(const std::string& target, std::size_t room, SaveDeadline deadline) override;

private:
    // One answer of the owner, as it came.
    struct Answer {
        TargetRead::Outcome outcome = TargetRead::Outcome::refused;
        std::uint32_t type = 0;
        int unit = 8;
        std::string data = {};
    };

    X11SelectionReader(xcb_connection_t* connection, std::uint32_t root, const std::string& selection);
    std::uint32_t atom(const std::string& name);
    std::optional<std::string> atom_name(std::uint32_t atom);
    Answer request(std::uint32_t target, std::size_t room, SaveDeadline deadline);
    std::optional<std::uint32_t> convert(std::uint32_t window, std::uint32_t target, SaveDeadline deadline);
    Answer receive_in_pieces(std::uint32_t window, std::uint32_t property, std::size_t room, SaveDeadline deadline);
    bool await_piece(std::uint32_t window, std::uint32_t property, SaveDeadline deadline);

    xcb_connection_t* connection_;
    std::uint32_t root_;
    std::uint32_t selection_, property_, targets_, incr_, atom_pair_, compound_text_;
};

}  // namespace platform
