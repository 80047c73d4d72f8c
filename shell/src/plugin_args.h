// Arguments of the shell's own commands ("plugin:<namespace>|<command>"), read
// from the call's JSON payload with the same error texts as the application's
// commands: "invalid args `key` for command `name`: detail".
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/ipc.h"

namespace shell::detail {

class PluginArgs {
public:
    PluginArgs(const Payload& payload, std::string_view command) : payload_(payload), command_(command) {}

    // The value under `key`; an error when it is absent.
    std::expected<const nlohmann::json*, std::string> required(std::string_view key);
    // The value under `key`, or nothing when it is absent or null.
    std::expected<const nlohmann::json*, std::string> optional(std::string_view key);

    std::expected<std::string, std::string> string(std::string_view key);
    std::expected<std::optional<std::string>, std::string> optional_string(std::string_view key);

    std::string error(std::string_view key, std::string_view detail) const;
    // "invalid type: number, expected a string"
    static std::string type_detail(const nlohmann::json& value, std::string_view expected);

private:
    std::expected<void, std::string> parse(std::string_view key);

    const Payload& payload_;
    std::string command_;
    bool parsed_ = false;
    nlohmann::json root_;
};

// The JSON text of a value, with invalid UTF-8 replaced rather than thrown on.
std::string dump(const nlohmann::json& value);

}  // namespace shell::detail
