// The frames quenwix-engine reads on its standard input and writes on its
// standard output: u32 header size, u32 body size (little-endian), a JSON
// header, raw body bytes. engine/quenwix-engine.cpp is the other end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "transcription.h"

namespace quenwix {

constexpr std::size_t engine_frame_prefix = 8;

// Asks the engine to load `model` (and to keep it) before any recording comes.
std::string engine_load_request(const std::string& model);

// Asks for the transcript of `wav` with `model`, as whisper-cli would give it
// for the same options; without `threads` the engine counts them as
// whisper-cli does by default.
std::string engine_transcribe_request(const std::string& model, const TranscriptionOptions& options,
                                      std::optional<int> threads, std::span<const std::uint8_t> wav);

// The size of the whole frame that starts `received`, once its prefix is there.
std::optional<std::size_t> engine_frame_size(std::string_view received);

// One reply: the body when the engine did what was asked, or the engine's own
// words on why not. Malformed frames are an error of the outer expected.
struct EngineReply {
    std::optional<std::string> refusal;
    std::string body;
    int loads = 0;  // models the engine has loaded since it started
};
std::expected<EngineReply, std::string> parse_engine_reply(std::string_view frame);

}  // namespace quenwix
