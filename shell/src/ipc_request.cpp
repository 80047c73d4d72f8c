/*
 * Turns the address and method of a page's call into an IpcRequest, or into an error message.
 * parse_ipc_request strips the base address, splits path from query, decodes the path and then
 * checks the method. ipc_command_of shares the first steps but returns an empty string where the
 * other explains. Request text goes through shown before a message quotes it.
 */
#include "shell/ipc_request.h"

#include "platform/expected.h"
#include "platform/utf8.h"
#include "shell/config.h"

#include <array>
#include <optional>

namespace shell {

namespace {

constexpr std::array ipc_prefixes = {ipc_base, ipc_http_base};
constexpr std::size_t max_shown = 100;  // bytes of a request quoted in a message

// Scheme and host are case-insensitive; the rest of an address is not.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    // Only the text is lowered, so a prefix has to be lower case already: a capital in it would
    // never match.
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

std::string shown(std::string_view text) { return quoted_in_message(text, max_shown); }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string quoted_in_message(std::string_view text, std::size_t most) {
    std::string out(text.substr(0, most));
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    // The dots come on top of the limit: at 100, a text of 150 bytes gives 103.
    if (text.size() > most) out += "...";
    return out;
}

std::expected<std::string, std::string> percent_decode(std::string_view text, std::string_view what) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must be there: in "a%4" i is 1 and 1 + 2 < 3 fails, so high and then low
        // become -1. "%2F" gives 2 * 16 + 15 = 47, a slash.
        int high = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
        int low = high >= 0 ? hex_value(text[i + 2]) : -1;
        if (low < 0)
            return fail("IPC request has a malformed percent-encoding in " + std::string(what) + " `" +
                        shown(text) + "` at position " + std::to_string(i));
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

namespace {

// The part of an address after the base the page's calls go to, if it is
// addressed there.
std::optional<std::string_view> after_prefix(std::string_view uri) {
    for (std::string_view prefix : ipc_prefixes)
        if (starts_with_ignoring_case(uri, prefix)) return uri.substr(prefix.size());
    return std::nullopt;
}

}  // namespace

// Empty stands for another address, bad encoding, invalid UTF-8 or no name at all. Method, query
// and bare slashes are not checked here.
std::string ipc_command_of(std::string_view uri) {
    auto rest = after_prefix(uri);
    if (!rest) return {};
    auto command = percent_decode(rest->substr(0, rest->find_first_of("?#")));
    if (!command || !platform::is_valid_utf8(*command)) return {};
    return *command;
}

std::expected<IpcRequest, std::string> parse_ipc_request(std::string_view uri, std::string_view method) {
    auto after = after_prefix(uri);
    if (!after)
        return fail("IPC request for `" + shown(uri) + "` is not addressed to " + std::string(ipc_base));
    std::string_view rest = *after;
    if (rest.find('#') != std::string_view::npos)
        return fail("IPC request for `" + shown(uri) + "` has a fragment");

    std::string_view path = rest.substr(0, rest.find('?'));
    // Without a '?' the path is as long as the rest, and substr one past its end would throw.
    std::string_view query = path.size() < rest.size() ? rest.substr(path.size() + 1) : std::string_view{};
    // encodeURIComponent escapes '/', so a bare one means the address was not built that way.
    if (path.find('/') != std::string_view::npos)
        return fail("IPC request for `" + shown(uri) + "` has more than one path segment");
    // Decoding follows the slash check, so "a%2Fb" passes as one segment and names the command
    // "a/b".
    std::string command = TRY(percent_decode(path));
    if (command.empty()) return fail("IPC request for `" + shown(uri) + "` names no command");
    if (!platform::is_valid_utf8(command))
        return fail("IPC request for `" + shown(uri) + "` has a command name that is not valid UTF-8");

    // The comparison is exact, so "post" is refused.
    if (method != "POST")
        return fail("IPC request for command `" + shown(command) + "` must use POST, not `" +
                    shown(method) + "`");
    auto piece = TRY(parse_piece_query(command, query));
    return IpcRequest{std::move(command), std::move(piece)};
}

}  // namespace shell
