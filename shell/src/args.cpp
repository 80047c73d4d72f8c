#include "shell/args.h"

#include <algorithm>

#include "platform/expected.h"
#include "shell/src/byte_array.h"
#include "shell/src/json_scanner.h"

namespace shell {

namespace {

using detail::decode_string;
using detail::type_error;

// More members than this and the decoder scans the payload again for each key
// instead of recording where each one is.
constexpr std::size_t max_recorded_members = 64;

// Whether the raw text of a key (escapes undecoded) spells `key`.
bool key_matches(std::string_view raw, std::string_view key) {
    if (raw.find('\\') == std::string_view::npos) return raw == key;
    // An escape is at most six bytes for each byte it stands for; a longer key
    // cannot match and is not worth decoding.
    if (raw.size() > 6 * key.size() + 6) return false;
    return decode_string(raw) == key;
}

}  // namespace

ArgDecoder::ArgDecoder(const Payload& payload, std::string command)
    : payload_(payload), command_(std::move(command)) {}

ArgDecoder::ArgDecoder(Payload& payload, std::string command)
    : payload_(payload), movable_(&payload), command_(std::move(command)) {}

const BinaryMember* ArgDecoder::binary_member(std::string_view key) const {
    if (payload_.kind != Payload::Kind::json) return nullptr;
    for (auto member = payload_.binary.rbegin(); member != payload_.binary.rend(); ++member)
        if (member->key == key) return &*member;
    return nullptr;
}

std::string ArgDecoder::error(std::string_view key, std::string_view detail) const {
    return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(detail);
}

std::expected<std::optional<ArgDecoder::Span>, std::string> ArgDecoder::find(std::string_view key) {
    if (payload_.kind == Payload::Kind::bytes)
        return fail(error(key, "command " + command_ + " expected a value for key " + std::string(key) +
                                   " but the IPC call used a bytes payload"));
    // An empty body is how a call without arguments arrives: no keys at all.
    std::string_view text = payload_.body;
    if (!scanned_) {
        scanned_ = true;
        if (!text.empty()) {
            auto failure = detail::scan_json(
                text, [&](std::string_view raw_key, std::size_t begin, std::size_t end, std::size_t elements) {
                    if (members_.size() == max_recorded_members) {
                        too_many_members_ = true;
                        members_.clear();
                        members_.shrink_to_fit();
                    }
                    if (!too_many_members_) members_.push_back(Member{raw_key, Span{begin, end, elements}});
                });
            if (failure) {
                // Deep nesting is valid JSON, only more than the shell takes.
                scan_error_ = failure->too_deep ? failure->text() : "the payload is not valid JSON: " + failure->text();
                members_.clear();
            }
        }
    }
    if (scan_error_) return fail(error(key, *scan_error_));

    std::optional<Span> found;  // the last of duplicate keys wins
    if (too_many_members_) {
        detail::scan_json(text, [&](std::string_view raw_key, std::size_t begin, std::size_t end, std::size_t elements) {
            if (key_matches(raw_key, key)) found = Span{begin, end, elements};
        });
    } else {
        for (auto member = members_.rbegin(); member != members_.rend() && !found; ++member)
            if (key_matches(member->raw_key, key)) found = member->value;
    }
    return found;
}

std::expected<ArgDecoder::Span, std::string> ArgDecoder::locate(std::string_view key) {
    auto found = TRY(find(key));
    if (!found) return fail(error(key, "command " + command_ + " missing required key " + std::string(key)));
    return *found;
}

std::expected<std::optional<std::string_view>, std::string> ArgDecoder::given(std::string_view key) {
    auto found = TRY(find(key));
    // Bytes stand for an array: a reader of another type refuses them as one.
    if (binary_member(key)) return std::string_view("[]");
    if (!found) return std::nullopt;
    std::string_view value = std::string_view(payload_.body).substr(found->begin, found->end - found->begin);
    if (value == "null") return std::nullopt;
    return value;
}

std::expected<std::string, std::string> ArgDecoder::string(std::string_view key) {
    // The JSON text is checked first, as it would be were the bytes written into it.
    if (binary_member(key)) {
        if (auto span = locate(key); !span && scan_error_) return fail(std::move(span.error()));
        return fail(error(key, type_error("[]", "a string")));
    }
    auto span = TRY(locate(key));
    std::string_view value = std::string_view(payload_.body).substr(span.begin, span.end - span.begin);
    if (!value.starts_with('"')) return fail(error(key, type_error(value, "a string")));
    return decode_string(value.substr(1, value.size() - 2));
}

std::expected<std::vector<std::uint8_t>, std::string> ArgDecoder::bytes(std::string_view key) {
    if (const BinaryMember* member = binary_member(key)) {
        if (auto span = locate(key); !span && scan_error_) return fail(std::move(span.error()));
        if (!movable_) return member->bytes;
        // The same member, reached through the payload this decoder may change.
        return std::move(movable_->binary[static_cast<std::size_t>(member - payload_.binary.data())].bytes);
    }
    auto span = TRY(locate(key));
    std::string_view value = std::string_view(payload_.body).substr(span.begin, span.end - span.begin);
    auto decoded = detail::decode_byte_array(value, span.elements, detail::fastest_byte_kernel());
    if (!decoded) return fail(error(key, decoded.error()));
    return decoded;
}

std::expected<std::optional<std::string>, std::string> ArgDecoder::optional_string(std::string_view key) {
    auto value = TRY(given(key));
    if (!value) return std::nullopt;
    if (!value->starts_with('"')) return fail(error(key, type_error(*value, "a string")));
    return decode_string(value->substr(1, value->size() - 2));
}

std::expected<std::optional<bool>, std::string> ArgDecoder::optional_boolean(std::string_view key) {
    auto value = TRY(given(key));
    if (!value) return std::nullopt;
    if (*value == "true") return true;
    if (*value == "false") return false;
    return fail(error(key, type_error(*value, "a boolean")));
}

std::expected<std::optional<std::optional<std::uint64_t>>, std::string> ArgDecoder::nullable_count(
    std::string_view key) {
    if (binary_member(key)) return fail(error(key, type_error("[]", "a non-negative integer")));
    auto found = TRY(find(key));
    if (!found) return std::nullopt;
    std::string_view value = std::string_view(payload_.body).substr(found->begin, found->end - found->begin);
    if (value == "null") return std::optional<std::optional<std::uint64_t>>(std::in_place);
    // Digits only, and few enough that they fit: no sign, fraction or exponent.
    const bool whole = !value.empty() && value.size() <= 18 &&
                       std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!whole) return fail(error(key, type_error(value, "a non-negative integer")));
    std::uint64_t number = 0;
    for (char c : value) number = number * 10 + static_cast<std::uint64_t>(c - '0');
    return std::optional<std::optional<std::uint64_t>>(number);
}

}  // namespace shell
