// Decoding of a command's arguments from its request payload, with the
// argument-error texts the page receives.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/ipc.h"

namespace shell {

// Reads the arguments of one call in the order the command asks for them. The
// payload is scanned once: top-level values are located, validated as JSON and
// decoded only when asked for. Byte arrays (a recording arrives as one JSON
// number per byte) are decoded straight into bytes.
//
// A member that came as bytes (see Payload::binary) decodes exactly as the JSON
// array of those numbers would. Given a payload it may change, `bytes` moves
// such a member out instead of copying it.
class ArgDecoder {
public:
    ArgDecoder(const Payload& payload, std::string command);
    ArgDecoder(Payload& payload, std::string command);

    std::expected<std::string, std::string> string(std::string_view key);
    std::expected<std::vector<std::uint8_t>, std::string> bytes(std::string_view key);

    // Arguments a command can do without: an absent key and JSON null both
    // read as nothing; any other value must have the type asked for.
    std::expected<std::optional<std::string>, std::string> optional_string(std::string_view key);
    std::expected<std::optional<bool>, std::string> optional_boolean(std::string_view key);

    // A whole number that may also be null or left out, where the two differ:
    // nothing when the key is absent; a present nothing for null.
    std::expected<std::optional<std::optional<std::uint64_t>>, std::string> nullable_count(std::string_view key);

private:
    struct Span {
        std::size_t begin = 0;
        std::size_t end = 0;
        std::size_t elements = 0;  // items of an array value, so its bytes are allocated once
    };
    struct Member {
        std::string_view raw_key;  // as written between the quotes, escapes undecoded
        Span value;
    };
    std::expected<Span, std::string> locate(std::string_view key);
    // The value of `key`, or nothing when the payload has no such key.
    std::expected<std::optional<Span>, std::string> find(std::string_view key);
    // The value of `key` unless it is absent or null.
    std::expected<std::optional<std::string_view>, std::string> given(std::string_view key);
    std::string error(std::string_view key, std::string_view detail) const;
    // The last member of that key sent as bytes, if any.
    const BinaryMember* binary_member(std::string_view key) const;

    const Payload& payload_;
    Payload* movable_ = nullptr;
    std::string command_;
    bool scanned_ = false;
    std::optional<std::string> scan_error_;  // the detail when the payload is not a JSON text the shell takes
    // The top-level members in payload order. A payload with very many members
    // is not recorded (that would cost far more memory than its text); lookups
    // then scan it again.
    std::vector<Member> members_;
    bool too_many_members_ = false;
};

// Decodes a JSON array of integers 0..255 into bytes; the error is a detail for
// an argument error ("expected an integer from 0 to 255 at index 3, found 256").
std::expected<std::vector<std::uint8_t>, std::string> decode_byte_array(std::string_view json);

// How deep arrays and objects may nest in a payload. A JSON value is copied and
// written out recursively: a page's payload of 100,000 nested arrays (200 KB)
// would overflow a thread's stack there and take the whole program down.
inline constexpr std::size_t max_json_depth = 512;

// Checks that `text` is exactly one JSON value (with surrounding white space)
// nested at most max_json_depth deep. The error names what is wrong and the
// byte offset.
std::expected<void, std::string> validate_json(std::string_view text);

// The error of validate_json when the first fault of `text` is nesting deeper
// than max_json_depth; nothing otherwise (valid, or some other fault first).
std::optional<std::string> excess_nesting(std::string_view text);

}  // namespace shell
