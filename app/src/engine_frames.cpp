/*
 * Builds the two requests sent to the engine and takes its replies apart. Both requests go through
 * one helper that puts the sizes ahead of the header and body. On the way back, the frame size
 * computed from the prefix tells when a reply is complete, and the parser checks that size again
 * before reading the JSON. No state is kept between calls.
 */
#include "engine_frames.h"

#include <nlohmann/json.hpp>

namespace quenwix {

namespace {

using json = nlohmann::json;

// Lowest byte first: 300 becomes 2C 01 00 00. Four bytes are written, so a size must fit in 32
// bits.
void put_size(std::string& out, std::size_t size) {
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((size >> shift) & 0xFF);
}

// Needs at least four bytes, which callers check first. The cast to unsigned char keeps bytes from
// 0x80 up from turning negative and spoiling the sum.
std::size_t size_at(std::string_view bytes) {
    std::size_t size = 0;
    for (int i = 3; i >= 0; --i) size = size << 8 | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    return size;
}

std::string frame(const json& header, std::string_view body) {
    // dump() throws on strings that are not UTF-8, so the model, language and prompt must be valid
    // text.
    const std::string header_text = header.dump();
    std::string out;
    out.reserve(engine_frame_prefix + header_text.size() + body.size());
    put_size(out, header_text.size());
    put_size(out, body.size());
    out += header_text;
    out += body;
    return out;
}

}  // namespace

std::string engine_load_request(const std::string& model) {
    return frame(json{{"request", "load"}, {"model", model}}, {});
}

std::string engine_transcribe_request(const std::string& model, const TranscriptionOptions& options,
                                      std::optional<int> threads, std::span<const std::uint8_t> wav) {
    json header{{"request", "transcribe"},
                {"model", model},
                {"language", options.language},
                {"translate", options.translate},
                {"prompt", options.prompt ? json(*options.prompt) : json(nullptr)}};
    if (threads) header["threads"] = *threads;
    return frame(header, {reinterpret_cast<const char*>(wav.data()), wav.size()});
}

std::optional<std::size_t> engine_frame_size(std::string_view received) {
    if (received.size() < engine_frame_prefix) return std::nullopt;
    // A header of 20 bytes and a body of 100 give 8 + 20 + 100 = 128.
    return engine_frame_prefix + size_at(received) + size_at(received.substr(4));
}

std::expected<EngineReply, std::string> parse_engine_reply(std::string_view frame) {
    const auto size = engine_frame_size(frame);
    // Surplus bytes are refused as well as missing ones, so pass exactly one frame.
    if (!size || *size != frame.size()) return std::unexpected("the engine's reply is cut off");
    const std::size_t header_size = size_at(frame);
    // With exceptions off, broken JSON yields a discarded value, which the object check below
    // turns away.
    const json header = json::parse(frame.substr(engine_frame_prefix, header_size), nullptr, false);
    if (!header.is_object()) return std::unexpected("the engine's reply has no header");
    EngineReply reply;
    reply.body = std::string(frame.substr(engine_frame_prefix + header_size));
    const auto error = header.find("error");
    const auto ok = header.find("ok");
    if (error != header.end() && ok == header.end()) {
        if (!error->is_string()) return std::unexpected("the engine's refusal is not a text");
        // A refusal needs no load count; loads stays 0.
        reply.refusal = error->get<std::string>();
        return reply;
    }
    // Done is `"ok": true` and nothing else: any other value, or a reply that
    // is both done and refused, is not our engine speaking.
    if (error != header.end() || ok == header.end() || !ok->is_boolean() || !ok->get<bool>())
        return std::unexpected("the engine's reply is neither done nor refused");
    const auto loads = header.find("loads");
    if (loads == header.end() || !loads->is_number_unsigned() || loads->get<std::uint64_t>() > 1'000'000'000)
        return std::unexpected("the engine's reply does not count its loads");
    // The bound checked above keeps this cast within int.
    reply.loads = static_cast<int>(loads->get<std::uint64_t>());
    return reply;
}

}  // namespace quenwix
