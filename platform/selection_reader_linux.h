// Reading a selection's content from its owner, one target at a time, for a
// save of the clipboard. Internal to the platform layer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/clipboard.h"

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

}  // namespace platform
