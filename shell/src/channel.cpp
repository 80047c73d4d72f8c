/*
 * Reads the pieces of IPC calls that a page sends and writes the messages that go back to it. A
 * piece comes with its fields in a request's address (parse_piece_query) or as a JSON message with
 * base64 data (parse_piece_message); both fill PieceFields and meet in header_from, which applies
 * the shared rules. In the other direction, piece_ack_message and reply_messages build JSON text,
 * cutting a long reply into parts. payload_as_json turns a payload with binary members back into
 * one JSON text. Apart from a constant decoding table, nothing is kept between calls.
 */
#include "shell/channel.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

#include "platform/expected.h"
#include "platform/utf8.h"
#include "shell/args.h"
#include "shell/ipc_request.h"

namespace shell {

namespace {

// Page numbers are JavaScript numbers: integers are exact up to 2^53.
constexpr std::uint64_t max_number = (std::uint64_t{1} << 53) - 1;
// Applies to both carriers, and each tests it after adding a member, so the seventeenth is the one
// refused.
constexpr std::size_t max_binary_members = 16;
constexpr std::size_t max_shown = 60;

std::string shown(std::string_view text) { return quoted_in_message(text, max_shown); }

// A plain decimal number: no sign, no leading zero, at most 2^53 - 1.
std::optional<std::uint64_t> number(std::string_view text) {
    // "0" passes, "007" does not.
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is not a digit, so the end test refuses "12a".
    // A sign or a number beyond 64 bits comes back as an error.
    if (error != std::errc() || end != text.data() + text.size() || value > max_number) return std::nullopt;
    return value;
}

std::expected<std::vector<std::pair<std::string, std::uint64_t>>, std::string> binary_layout(
    const std::string& command, std::string_view text) {
    // Reads "key:length" items separated by commas, with the keys percent-encoded: "a:3,b%2Cc:5"
    // gives the key "a" with 3 bytes and "b,c" with 5.
    std::vector<std::pair<std::string, std::uint64_t>> members;
    if (text.empty()) return members;
    std::size_t at = 0;
    // The test is <= so that the empty item after a trailing comma is still seen and refused:
    // "a:3," fails. After the last item, at is size + 1 and the loop ends.
    while (at <= text.size()) {
        std::size_t end = std::min(text.find(',', at), text.size());
        std::string_view item = text.substr(at, end - at);
        // The last colon splits the item, so a key may hold colons itself: "a:b:3" is the key
        // "a:b" with length 3.
        std::size_t colon = item.rfind(':');
        auto length = colon == std::string_view::npos ? std::nullopt : number(item.substr(colon + 1));
        if (!length)
            return fail("IPC request for command `" + shown(command) + "` has a malformed binary member `" +
                        shown(item) + "` (expected key:length)");
        // Decoded only after the splitting, so that an encoded comma or colon stays part of the
        // key.
        auto key = percent_decode(item.substr(0, colon), "a binary member's key");
        if (!key) return fail(std::move(key.error()));
        // payload_as_json later writes the key into JSON text, which has to be UTF-8.
        if (!platform::is_valid_utf8(*key))
            return fail("IPC request for command `" + shown(command) +
                        "` has a binary member key that is not valid UTF-8");
        // Compares decoded keys, so "a" and "%61" count as the same member.
        for (const auto& member : members)
            if (member.first == *key)
                return fail("IPC request for command `" + shown(command) + "` sends the member `" +
                            shown(*key) + "` as bytes twice");
        members.emplace_back(std::move(*key), *length);
        if (members.size() > max_binary_members)
            return fail("IPC request for command `" + shown(command) + "` sends more than " +
                        std::to_string(max_binary_members) + " members as bytes");
        at = end + 1;
    }
    return members;
}

// A piece's fields as its carrier gave them, before they are checked.
struct PieceFields {
    // An empty optional means that the field was not given, which header_from treats differently
    // from a zero.
    std::optional<std::uint64_t> call, piece, pieces, size, json_size;
    std::optional<std::string> kind;
    std::optional<std::vector<std::pair<std::string, std::uint64_t>>> binary;
};

// The checks every carrier shares: what the first piece must say, and what
// the others must not.
std::expected<PieceHeader, std::string> header_from(std::string command, PieceFields fields, std::string_view carrier,
                                                    std::string_view in) {
    PieceHeader header;
    // Moved first: the messages below read header.command, as the parameter is empty after this.
    header.command = std::move(command);
    auto malformed = [&](std::string_view what) {
        return fail("IPC " + std::string(carrier) + " for command `" + shown(header.command) + "` has " +
                    std::string(what));
    };
    if (!fields.call || !fields.pieces || !fields.piece)
        return malformed("no call, piece and pieces fields " + std::string(in) +
                         " (it was not sent by this page's bridge)");
    header.call = *fields.call;
    header.index = *fields.piece;
    header.count = *fields.pieces;
    // The index counts from 0, so with 3 pieces the last is 2.
    if (header.count == 0 || header.index >= header.count)
        return malformed("piece " + std::to_string(header.index) + " of " + std::to_string(header.count));
    // A later piece gets a header without size, kind or layout; CallAssembler goes by those of the
    // first piece.
    if (header.index > 0) {
        if (fields.size || fields.kind || fields.json_size || fields.binary)
            return malformed("a layout in a piece other than the first");
        return header;
    }
    if (!fields.size || !fields.kind) return malformed("no size and kind in its first piece");
    header.size = *fields.size;
    // Whatever is not "bytes" becomes JSON here, so a carrier has to refuse other kinds before it
    // calls this; both do.
    header.kind = *fields.kind == "bytes" ? Payload::Kind::bytes : Payload::Kind::json;
    if (header.kind == Payload::Kind::bytes) {
        if (fields.json_size || fields.binary) return malformed("JSON or binary members in a raw-bytes call");
        return header;
    }
    // Without a JSON length the whole body counts as JSON text. That the parts add up to the size
    // is checked later, in CallAssembler::start.
    header.json_size = fields.json_size.value_or(header.size);
    if (fields.binary) header.binary = std::move(*fields.binary);
    return header;
}

}  // namespace

std::expected<PieceHeader, std::string> parse_piece_query(std::string command, std::string_view query) {
    auto malformed = [&](std::string_view what) {
        return fail("IPC request for command `" + shown(command) + "` has " + std::string(what));
    };
    PieceFields fields;
    std::optional<std::string_view> binary;
    std::size_t at = 0;
    // The test is < here, so one trailing '&' is harmless, while an empty field between two of
    // them is refused as unknown.
    while (at < query.size()) {
        std::size_t end = std::min(query.find('&', at), query.size());
        std::string_view field = query.substr(at, end - at);
        at = end + 1;
        std::size_t equals = field.find('=');
        std::string_view name = field.substr(0, equals);
        // A field without '=' has an empty value: a number or a kind is then malformed, while a
        // bare "bin" lists no members.
        std::string_view value = equals == std::string_view::npos ? std::string_view{} : field.substr(equals + 1);
        // False for a repeated field as well as for a malformed number; the caller reports both in
        // the same words.
        auto set_number = [&](std::optional<std::uint64_t>& into) -> bool {
            if (into) return false;
            into = number(value);
            return into.has_value();
        };
        bool ok;
        // The kind and bin branches use the comma operator to store the value first and then yield
        // the verdict on it.
        if (name == "call") ok = set_number(fields.call);
        else if (name == "piece") ok = set_number(fields.piece);
        else if (name == "pieces") ok = set_number(fields.pieces);
        else if (name == "size") ok = set_number(fields.size);
        else if (name == "json") ok = set_number(fields.json_size);
        else if (name == "kind") ok = !fields.kind && (fields.kind = std::string(value), value == "json" || value == "bytes");
        else if (name == "bin") ok = !binary && (binary = value, true);
        else return malformed("an unknown field `" + shown(name) + "` in its address");
        if (!ok) return malformed("a repeated or malformed field `" + shown(field) + "` in its address");
    }
    // The layout is parsed only after the loop, once the field is known not to be repeated.
    if (binary) {
        fields.binary = TRY(binary_layout(command, *binary));
    }
    return header_from(std::move(command), std::move(fields), "request", "in its address");
}

namespace {

// An incoming message must carry this number at its marker, and page_message writes it into
// outgoing ones.
constexpr int message_version = 1;

// Standard base64 with its padding, as the page's encoder writes it; nothing
// else is accepted. Empty when `text` is not that.
std::optional<std::string> base64_decoded(std::string_view text) {
    // Built on the first call and then reused. Bytes outside the alphabet map to -1, '=' among
    // them, which is why padding needs its own branch below.
    static const auto table = [] {
        std::array<signed char, 256> values{};
        values.fill(-1);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
        return values;
    }();
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    // Counts the '=' signs at the end, 2 at most; a third one fails in the loop.
    if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t at = 0; at < text.size(); at += 4) {
        const bool last = at + 4 == text.size();
        std::uint32_t group = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            const char c = text[at + i];
            int value = table[static_cast<unsigned char>(c)];
            // '=' is allowed only in the last group's final places: with padding 2 at i = 2 and 3,
            // with padding 1 at i = 3. Anywhere else it falls through to the refusal.
            if (c == '=' && last && i >= 4 - padding) value = 0;
            else if (value < 0) return std::nullopt;
            group = group << 6 | static_cast<std::uint32_t>(value);
        }
        // Four characters of 6 bits make 24 bits, or three bytes. "QQ==" gives the group 0x410000
        // and, as both lower bytes are padding, the single byte 'A'.
        out += static_cast<char>(group >> 16);
        if (!last || padding < 2) out += static_cast<char>(group >> 8 & 0xFF);
        if (!last || padding < 1) out += static_cast<char>(group & 0xFF);
    }
    return out;
}

std::size_t base64_decoded_size(std::string_view text) {
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    // For "QQ==" this is 3 - 2 = 1. The length must be a multiple of four, or the padding could
    // take the result below zero; the caller tests that first.
    return text.size() / 4 * 3 - padding;
}

// The end of the JSON value that starts at `at` (after white space), or npos
// when there is none. Values are only delimited here, not checked: each member
// but a piece's data is read by the JSON parser afterwards, and the data by the
// base64 decoder.
std::size_t skip_space(std::string_view text, std::size_t at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
    return at;
}

std::size_t value_end(std::string_view text, std::size_t at, int depth = 0) {
    constexpr int max_depth = 32;
    at = skip_space(text, at);
    // Each level of nesting is one more recursive call, so the depth limit bounds the stack that a
    // message can use.
    if (at >= text.size() || depth > max_depth) return std::string_view::npos;
    const char first = text[at];
    if (first == '"') {
        for (std::size_t i = at + 1;;) {
            i = text.find_first_of("\"\\", i);
            if (i == std::string_view::npos) return i;
            if (text[i] == '"') return i + 1;
            i += 2;
        }
    }
    if (first == '{' || first == '[') {
        const char close = first == '{' ? '}' : ']';
        at = skip_space(text, at + 1);
        // An empty container can end only here. After a comma a value has to follow, so "[1,]"
        // gives npos.
        if (at < text.size() && text[at] == close) return at + 1;
        while (true) {
            if (first == '{') {
                // Any value is accepted as a key at this point; the JSON parser refuses one that
                // is not a string.
                at = value_end(text, at, depth + 1);  // the key
                // npos is above every size, so the one comparison below covers both a failed value
                // and the end of the text.
                at = at == std::string_view::npos ? at : skip_space(text, at);
                if (at >= text.size() || text[at] != ':') return std::string_view::npos;
                ++at;
            }
            at = value_end(text, at, depth + 1);
            at = at == std::string_view::npos ? at : skip_space(text, at);
            if (at >= text.size()) return std::string_view::npos;
            if (text[at] == close) return at + 1;
            if (text[at] != ',') return std::string_view::npos;
            ++at;
        }
    }
    // A number, true, false or null runs to the next delimiter or to the end of the text. A token
    // of no length means that the value is missing.
    const std::size_t end = text.find_first_of(",}] \t\r\n", at);
    return end == at ? std::string_view::npos : std::min(end, text.size());
}

// A message object read member by member, its "data" string kept as a view
// into the text: a megabyte and more of base64 is found, not parsed
// character by character.
struct ReadMessage {
    // Holds every member except a data string without escapes. The view below points into the
    // message text, which must outlive this object.
    nlohmann::json members = nlohmann::json::object();
    std::optional<std::string_view> data;     // as it stands in the text
    std::optional<std::string> escaped_data;  // or, written with escapes, decoded
};

// Gives a result only if the text is one object with nothing but white space around it.
std::optional<ReadMessage> read_message(std::string_view text) {
    using nlohmann::json;
    ReadMessage read;
    std::size_t at = skip_space(text, 0);
    if (at >= text.size() || text[at] != '{') return std::nullopt;
    at = skip_space(text, at + 1);
    if (at < text.size() && text[at] == '}') {
        at = skip_space(text, at + 1);
    } else {
        while (true) {
            const std::size_t key_end = value_end(text, at);
            if (key_end == std::string_view::npos || text[at] != '"') return std::nullopt;
            json key = json::parse(text.substr(at, key_end - at), nullptr, false);
            if (!key.is_string()) return std::nullopt;
            at = skip_space(text, key_end);
            if (at >= text.size() || text[at] != ':') return std::nullopt;
            const std::size_t start = skip_space(text, at + 1);
            const std::size_t end = value_end(text, start);
            if (end == std::string_view::npos) return std::nullopt;
            const std::string_view value = text.substr(start, end - start);
            // Without a backslash, the characters between the quotes are already the string's
            // value and can be used in place.
            if (key == "data" && value.front() == '"' && value.find('\\') == std::string_view::npos) {
                read.data = value.substr(1, value.size() - 2);
                // If data is repeated, the last one wins: this removes an earlier parsed value,
                // and the other branch resets an earlier view.
                read.members.erase("data");
            } else {
                json parsed = json::parse(value, nullptr, false);
                if (parsed.is_discarded()) return std::nullopt;
                if (key == "data") read.data.reset();
                read.members[key.get<std::string>()] = std::move(parsed);
            }
            at = skip_space(text, end);
            if (at >= text.size()) return std::nullopt;
            if (text[at] == '}') {
                at = skip_space(text, at + 1);
                break;
            }
            if (text[at] != ',') return std::nullopt;
            at = skip_space(text, at + 1);
        }
    }
    if (at != text.size()) return std::nullopt;
    // A data member that is not a string leaves both optionals empty, and parse_piece_message then
    // reports that there is no data.
    if (auto data = read.members.find("data"); data != read.members.end() && data->is_string())
        read.escaped_data = data->get<std::string>();
    return read;
}

// The JSON text of a message to the page: its members after the marker.
std::string page_message(std::string_view members) {
    // The caller passes members without braces; the marker and the comma go in front, so at least
    // one member is needed for valid JSON.
    return R"({"quenwix":)" + std::to_string(message_version) + "," + std::string(members) + "}";
}

// A count or a call number as the web view handed it on: the page wrote an
// integer, but the runtime only promises "a JSON string" of the message, and
// a serializer that keeps large numbers as doubles writes 3123456789 as
// 3123456789.0. Any exact, non-negative whole number up to 2^53 - 1 is one.
std::optional<std::uint64_t> whole_number(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        return number <= max_number ? std::optional(number) : std::nullopt;
    }
    // The parser stores non-negative integers as unsigned, so what comes here from a message is
    // negative or "-0"; only the zero is let through.
    if (value.is_number_integer()) return value.get<std::int64_t>() == 0 ? std::optional<std::uint64_t>(0) : std::nullopt;
    if (!value.is_number_float()) return std::nullopt;
    const double number = value.get<double>();
    // Also false for NaN; the bound keeps the cast below exact.
    if (!(number >= 0 && number <= static_cast<double>(max_number))) return std::nullopt;
    const auto whole = static_cast<std::uint64_t>(number);
    // The cast drops any fraction: 2.5 becomes 2, which differs and is refused, while 3.0 stays
    // equal and passes.
    if (static_cast<double>(whole) != number) return std::nullopt;
    return whole;
}

}  // namespace

std::expected<PieceMessage, PieceMessageError> parse_piece_message(std::string_view message_text) {
    using nlohmann::json;
    auto read = read_message(message_text);
    // One arm is a temporary, so this binds to a copy of the members that lives as long as the
    // reference. The test below has to ask for read first, as value() throws on a null json.
    const json& message = read ? read->members : json();
    // Another script's message, or none at all: nobody waits for an answer.
    if (!read || message.value("quenwix", json()) != json(message_version) ||
        message.value("type", json()) != json("piece"))
        return std::unexpected(PieceMessageError{std::nullopt, "a web message that is not a piece of a call"});

    // Empty for a missing member and for a malformed one alike, so the loop below asks contains()
    // first to tell them apart.
    auto number_member = [&](const char* key) -> std::optional<std::uint64_t> {
        auto found = message.find(key);
        if (found == message.end()) return std::nullopt;
        return whole_number(*found);
    };
    // Read before the other checks, so that the refusals below can carry the call's number. It
    // stays empty if the member is missing or malformed.
    const auto call = number_member("call");
    auto command_member = message.find("command");
    const std::string command =
        command_member != message.end() && command_member->is_string() ? command_member->get<std::string>() : "";
    auto refuse = [&](std::string what) {
        return std::unexpected(PieceMessageError{
            call, "IPC message for command `" + shown(command) + "` has " + std::move(what)});
    };
    if (command_member == message.end() || !command_member->is_string()) return refuse("no command");

    PieceFields fields;
    fields.call = call;
    for (auto [key, into] : {std::pair{"piece", &fields.piece}, {"pieces", &fields.pieces}, {"size", &fields.size},
                             {"json", &fields.json_size}}) {
        if (!message.contains(key)) continue;
        *into = number_member(key);
        if (!*into) return refuse("a malformed field `" + std::string(key) + "`");
    }
    if (auto kind = message.find("kind"); kind != message.end()) {
        // This keeps header_from from taking an unknown kind for JSON.
        if (!kind->is_string() || (*kind != "json" && *kind != "bytes")) return refuse("a malformed field `kind`");
        fields.kind = kind->get<std::string>();
    }
    if (auto binary = message.find("bin"); binary != message.end()) {
        if (!binary->is_array()) return refuse("a malformed field `bin`");
        // Makes the list present even when it has no entries, so that header_from still refuses a
        // "bin" in a later piece or in a raw-bytes call.
        fields.binary.emplace();
        for (const auto& member : *binary) {
            // The size is tested before the elements are read, so a well-formed entry is exactly a
            // pair such as ["a", 3].
            const auto length = member.is_array() && member.size() == 2 ? whole_number(member[1]) : std::nullopt;
            if (!length || !member[0].is_string()) return refuse("a malformed binary member (expected [key, length])");
            std::string key = member[0].get<std::string>();
            for (const auto& earlier : *fields.binary)
                if (earlier.first == key) return refuse("the member `" + shown(key) + "` as bytes twice");
            fields.binary->emplace_back(std::move(key), *length);
            if (fields.binary->size() > max_binary_members)
                return refuse("more than " + std::to_string(max_binary_members) + " members as bytes");
        }
    }
    // command is copied, not moved, because refuse still reads it below.
    auto header = header_from(command, std::move(fields), "message", "in it");
    if (!header) return std::unexpected(PieceMessageError{call, std::move(header.error())});

    if (!read->data && !read->escaped_data) return refuse("no data");
    // Views the decoded string or the message text itself; both last until the bytes are decoded.
    const std::string_view text = read->escaped_data ? std::string_view(*read->escaped_data) : *read->data;
    // Refused by its length, before a byte of it is decoded.
    if (text.size() % 4 == 0 && base64_decoded_size(text) > ipc_piece_size)
        return std::unexpected(PieceMessageError{
            call, "Piece " + std::to_string(header->index) + " of IPC call " + std::to_string(header->call) +
                      " is larger than " + std::to_string(ipc_piece_size) + " bytes; the call was dropped"});
    // A length that is not a multiple of four passes the size test above and is refused here.
    auto bytes = base64_decoded(text);
    if (!bytes) return refuse("data that is not base64");
    // Only the upper size limit was tested here; CallAssembler::add compares the exact length with
    // the layout.
    return PieceMessage{std::move(*header), std::move(*bytes)};
}

std::string piece_ack_message(std::uint64_t call, std::uint64_t piece) {
    // For call 7 and piece 0, the marker is followed by "type":"ack","call":7,"piece":0.
    return page_message(R"("type":"ack","call":)" + std::to_string(call) + R"(,"piece":)" + std::to_string(piece));
}

std::vector<std::string> reply_messages(std::uint64_t call, const Reply& reply) {
    const std::string head = R"("type":"reply","call":)" + std::to_string(call) + R"(,"ok":)" +
                             (reply.ok ? "true" : "false");
    // A successful reply without a body becomes null, since nothing after "value": would not be
    // JSON. An empty error stays an empty string.
    const std::string_view value = reply.ok && reply.body.empty() ? std::string_view("null") : reply.body;
    // This measures the body before quoting, so an error with many escapes can make a longer
    // message.
    if (value.size() <= ipc_piece_size) {
        // A successful body is inserted as it stands and so must be JSON already; an error is
        // plain text and gets quoted.
        if (reply.ok) return {page_message(head + R"(,"value":)" + std::string(value))};
        return {page_message(head + R"(,"error":)" + json_string(value))};
    }
    // Cut between characters, so that each part is text of its own.
    std::vector<std::string_view> parts;
    for (std::string_view rest = value; !rest.empty();) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character, and the loop below steps back
        // over them. If a two-byte character straddles the limit, the cut moves back by one and
        // the whole character opens the next part.
        std::size_t cut = std::min(rest.size(), ipc_piece_size);
        while (cut < rest.size() && cut > 0 && (static_cast<unsigned char>(rest[cut]) & 0xC0) == 0x80) --cut;
        // Reached when stepping back found no start of a character; cutting at full size keeps the
        // outer loop moving forward.
        if (cut == 0) cut = std::min(rest.size(), ipc_piece_size);
        parts.push_back(rest.substr(0, cut));
        rest.remove_prefix(cut);
    }
    std::vector<std::string> messages;
    // A second loop, because each message names the total number of parts. A part travels as a
    // quoted string even in a successful reply, since a piece of a JSON value need not be JSON by
    // itself.
    for (std::size_t i = 0; i < parts.size(); ++i)
        messages.push_back(page_message(head + R"(,"piece":)" + std::to_string(i) + R"(,"pieces":)" +
                                        std::to_string(parts.size()) + R"(,"text":)" + json_string(parts[i])));
    return messages;
}

std::expected<std::string, std::string> payload_as_json(const Payload& payload) {
    // Without binary members the body is returned unchanged and is not validated here.
    if (payload.binary.empty()) return payload.body;
    // Validated first, because the steps below edit the text at its ends and rely on a valid text
    // that opens with '{' being one whole object.
    TRY(validate_json(payload.body));
    std::string_view text = payload.body;
    // Trailing white space goes, so that the last character is the closing brace that gets cut off
    // below.
    while (!text.empty() && std::string_view(" \t\r\n").find(text.back()) != std::string_view::npos)
        text.remove_suffix(1);
    std::size_t open = text.find_first_not_of(" \t\r\n");
    if (open == std::string_view::npos || text[open] != '{' || text.back() != '}')
        return fail("the payload with members sent as bytes is not a JSON object");
    // In "{ }" the first character after the opening brace that is not white space is the last
    // one, so the object is empty and the first member needs no comma.
    bool empty_object = text.find_first_not_of(" \t\r\n", open + 1) == text.size() - 1;
    // Drops the closing brace and adds it again at the end: {"a":1} with a member b of the bytes 1
    // and 255 becomes {"a":1,"b":[1,255]}.
    std::string json(text.substr(0, text.size() - 1));
    std::size_t extra = 0;
    // A byte takes at most three digits and a comma, hence 4. The 8 covers a member's quotes,
    // colon, brackets and comma; escapes in a key can need more, and the string then grows by
    // itself.
    for (const auto& member : payload.binary) extra += member.key.size() + 8 + member.bytes.size() * 4;
    json.reserve(json.size() + extra + 1);
    for (const auto& member : payload.binary) {
        if (!empty_object) json += ',';
        empty_object = false;
        json += json_string(member.key);
        json += ":[";
        for (std::size_t i = 0; i < member.bytes.size(); ++i) {
            if (i) json += ',';
            // A byte's value fits in four characters, so to_chars does not run out of room and its
            // error is not tested.
            char digits[4];
            auto [end, error] = std::to_chars(digits, digits + sizeof digits, member.bytes[i]);
            json.append(digits, end);
        }
        json += ']';
    }
    json += '}';
    return json;
}

}  // namespace shell
