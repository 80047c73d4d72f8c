// The validating JSON scanner behind the argument decoder and validate_json,
// and how a message shows the text it is about.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace shell::detail {

struct ScanError {
    std::string what;
    std::size_t offset = 0;
    bool too_deep = false;  // valid JSON, nested deeper than max_json_depth
    std::string text() const { return what + " at byte offset " + std::to_string(offset); }
};

// Called for each member of a top-level object: its key as written between the
// quotes (escapes undecoded), where its value begins and ends in the text, and
// how many items the value holds when it is an array.
using OnMember =
    std::function<void(std::string_view raw_key, std::size_t begin, std::size_t end, std::size_t elements)>;

// Reads `text` as exactly one JSON value in a single forward pass; the first
// fault, or nothing.
std::optional<ScanError> scan_json(std::string_view text, const OnMember& on_member);

// The text of a string scan_json accepted (`raw` is what stands between the
// quotes). Anything it would have refused becomes U+FFFD rather than a fault.
std::string decode_string(std::string_view raw);

// A byte as a message shows it: 'x', or byte 0x01 where it would not print.
std::string shown_char(char c);
// A token as a message quotes it, cut short after a few bytes.
std::string shown_token(std::string_view token);
// "invalid type: number `5`, expected a string", for a value's text.
std::string type_error(std::string_view value, std::string_view expected);

}  // namespace shell::detail
