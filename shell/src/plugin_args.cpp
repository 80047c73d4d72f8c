/*
 * Parses a call's JSON payload on the first lookup and answers every later lookup from the same
 * tree. The typed getters rest on required or optional, which both go through parse, so the checks
 * on the payload run before a value is read. Failures come back as message strings naming the key
 * and the command. The payload is held by reference and the returned pointers lead into the parsed
 * root, so the payload must outlive the lookups and the pointers must not outlive this object.
 */
#include "shell/src/plugin_args.h"

#include "platform/expected.h"
#include "shell/args.h"
#include "shell/ipc_request.h"

namespace shell::detail {

namespace {

constexpr std::size_t max_shown = 60;  // bytes of a page's key quoted in a message

// nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
std::string without_exception_tag(std::string_view what) {
    // "[json.exception.parse_error.101] parse error at" becomes "parse error at"; text that has no
    // closing "] " is kept whole.
    if (what.starts_with('[')) {
        if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return std::string(what);
}

}  // namespace

std::string PluginArgs::error(std::string_view key, std::string_view detail) const {
    std::string text = "invalid args `";
    text += key;
    text += "` for command `";
    text += command_;
    text += "`: ";
    text += detail;
    return text;
}

std::string PluginArgs::type_detail(const nlohmann::json& value, std::string_view expected) {
    std::string text = "invalid type: ";
    text += value.type_name();
    text += ", expected ";
    text += expected;
    return text;
}

std::expected<void, std::string> PluginArgs::parse(std::string_view key) {
    if (parsed_) return {};
    if (payload_.kind == Payload::Kind::bytes)
        return fail(error(key, "command " + command_ + " expected a value for key " + std::string(key) +
                                   " but the IPC call used a bytes payload"));
    // No command of the shell's takes bytes, and written out as the arrays of
    // numbers they stand for, 80 MB of them would take gigabytes to parse.
    if (!payload_.binary.empty()) {
        // The message names the first binary member, not the key asked for: one such member
        // refuses the whole call, even when the wanted key is plain JSON.
        const std::string member = quoted_in_message(payload_.binary.front().key, max_shown);
        return fail(error(member, "command " + command_ + " expected a JSON value for key " + member +
                                      " but the IPC call sent it as bytes"));
    }
    // Refused before a value is built: the value would be copied and written
    // out recursively.
    if (auto too_deep = excess_nesting(payload_.body)) return fail(error(key, *too_deep));
    try {
        root_ = nlohmann::json::parse(payload_.body);
    } catch (const nlohmann::json::exception& e) {
        return fail(error(key, without_exception_tag(e.what())));
    }
    if (!root_.is_object()) return fail(error(key, type_detail(root_, "an object of arguments")));
    // Set only once the root is known to be an object, since the lookups call find on it. After a
    // failure the flag stays false, so the next lookup repeats the checks and reports the fault
    // under its own key.
    parsed_ = true;
    return {};
}

std::expected<const nlohmann::json*, std::string> PluginArgs::optional(std::string_view key) {
    TRY(parse(key));
    auto found = root_.find(key);
    // An explicit null counts as absent, so required refuses {"event": null} with the same message
    // as {}.
    if (found == root_.end() || found->is_null()) return nullptr;
    return &*found;
}

std::expected<const nlohmann::json*, std::string> PluginArgs::required(std::string_view key) {
    const nlohmann::json* value = TRY(optional(key));
    if (!value) return fail(error(key, "command " + command_ + " missing required key " + std::string(key)));
    return value;
}

std::expected<std::string, std::string> PluginArgs::string(std::string_view key) {
    const nlohmann::json* value = TRY(required(key));
    if (!value->is_string()) return fail(error(key, type_detail(*value, "a string")));
    return value->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> PluginArgs::optional_string(std::string_view key) {
    const nlohmann::json* value = TRY(optional(key));
    if (!value) return std::optional<std::string>();
    if (!value->is_string()) return fail(error(key, type_detail(*value, "a string")));
    return std::optional<std::string>(value->get<std::string>());
}

// The indent of -1 puts everything on one line, and non-ASCII characters stay unescaped.
std::string dump(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace shell::detail
