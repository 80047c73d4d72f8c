// quenwix-engine: whisper.cpp kept warm behind a pipe. Quenwix starts it beside
// whisper-cli, sends it requests on standard input and reads the replies on
// standard output; it keeps one model loaded between requests and ends when
// its input closes.
//
// Every message, either way, is one frame:
//
//   u32 header size, u32 body size (both little-endian), the header, the body
//
// The header is a JSON object; the body is raw bytes. Requests:
//
//   {"request":"load","model":PATH}                      body empty
//   {"request":"transcribe","model":PATH,"language":CODE,
//    "translate":BOOL,"prompt":TEXT|null,"threads":N}    body: the WAV file
//
// Replies: {"ok":true,"loads":N} with the transcript as the body (for load,
// empty), or {"error":TEXT} with an empty body. N counts the models loaded
// since the engine started, so Quenwix can tell a warm call from a cold one.
//
// A transcription runs whisper.cpp with the very parameters whisper-cli 1.9.1
// derives from `-m PATH -l CODE [-tr] [--prompt TEXT] -nt -otxt [-t N]`, and
// its text is what that whisper-cli writes into its .txt file, so Quenwix may
// use either and see the same words.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common-whisper.h"
#include "ggml-backend.h"
#include "json.hpp"
#include "whisper.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

using json = nlohmann::json;

// Larger than any recording Quenwix sends (20 MB) with room for its header.
constexpr std::uint32_t largest_frame_part = 64u << 20;

#ifdef _WIN32
// whisper-cli writes its .txt file in text mode.
constexpr const char* line_end = "\r\n";
#else
constexpr const char* line_end = "\n";
#endif

struct Frame {
    std::string header;
    std::string body;
};

bool read_exactly(void* into, std::size_t size) {
    return size == 0 || std::fread(into, 1, size, stdin) == size;
}

std::uint32_t little_endian(const unsigned char* bytes) {
    return std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16 |
           std::uint32_t(bytes[3]) << 24;
}

// Nothing once the input has closed or broken off inside a frame.
std::optional<Frame> read_frame() {
    unsigned char sizes[8];
    if (!read_exactly(sizes, sizeof sizes)) return std::nullopt;
    const std::uint32_t header_size = little_endian(sizes);
    const std::uint32_t body_size = little_endian(sizes + 4);
    if (header_size > largest_frame_part || body_size > largest_frame_part) return std::nullopt;
    Frame frame;
    frame.header.resize(header_size);
    frame.body.resize(body_size);
    if (!read_exactly(frame.header.data(), header_size) || !read_exactly(frame.body.data(), body_size))
        return std::nullopt;
    return frame;
}

void put_size(std::string& out, std::size_t size) {
    for (int shift = 0; shift < 32; shift += 8) out += char((size >> shift) & 0xFF);
}

bool write_frame(const json& header, const std::string& body = {}) {
    const std::string header_text = header.dump();
    std::string out;
    put_size(out, header_text.size());
    put_size(out, body.size());
    out += header_text;
    out += body;
    return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() && std::fflush(stdout) == 0;
}

bool reply_error(const std::string& text) { return write_frame(json{{"error", text}}); }

struct Engine {
    whisper_context* context = nullptr;
    std::string model;
    int loads = 0;

    ~Engine() { unload(); }

    void unload() {
        if (context) whisper_free(context);
        context = nullptr;
        model.clear();
    }

    // whisper-cli's context: the defaults, with the GPU and flash attention on.
    // Its state comes afresh with each recording (see transcribe).
    bool load(const std::string& path) {
        if (context && path == model) return true;
        unload();
        whisper_context_params params = whisper_context_default_params();
        params.use_gpu = true;
        params.gpu_device = 0;
        params.flash_attn = true;
        context = whisper_init_from_file_with_params_no_state(path.c_str(), params);
        if (!context) return false;
        ++loads;
        model = path;
        return true;
    }
};

// whisper-cli's default, used when the request names no thread count.
int default_threads() { return std::min(4, int(std::thread::hardware_concurrency())); }

// The parameters whisper-cli fills in from its own defaults and the options
// Quenwix passes; the ones it sets only for output on the console or for
// options Quenwix never passes are left out.
whisper_full_params cli_parameters(const std::string& language, bool translate, const std::string& prompt,
                                   int threads) {
    const auto greedy = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    const auto beam = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
    const int best_of = greedy.greedy.best_of;
    const int beam_size = beam.beam_search.beam_size;

    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.strategy = beam_size > 1 ? WHISPER_SAMPLING_BEAM_SEARCH : WHISPER_SAMPLING_GREEDY;
    params.print_realtime = false;
    params.print_progress = false;
    params.print_timestamps = false;  // -nt
    params.print_special = false;
    params.translate = translate;
    params.language = language.c_str();
    params.detect_language = false;
    params.n_threads = threads;
    params.offset_ms = 0;
    params.duration_ms = 0;
    params.token_timestamps = false;
    params.thold_pt = 0.01f;
    params.max_len = 0;
    params.split_on_word = false;
    params.audio_ctx = 0;
    params.debug_mode = false;
    params.tdrz_enable = false;
    params.suppress_regex = nullptr;
    params.initial_prompt = prompt.c_str();
    params.carry_initial_prompt = false;
    params.greedy.best_of = best_of;
    params.beam_search.beam_size = beam_size;
    params.temperature_inc = 0.2f;
    params.temperature = 0.0f;
    params.entropy_thold = 2.40f;
    params.logprob_thold = -1.00f;
    params.no_speech_thold = 0.6f;
    params.no_timestamps = true;  // -nt
    params.suppress_nst = false;
    params.vad = false;
    params.vad_model_path = "";
    return params;
}

// The body of a transcribe request's reply, or the error's text.
std::optional<std::string> transcribe(Engine& engine, const json& request, const std::string& wav,
                                      std::string& error) {
    const std::string model = request.value("model", "");
    if (!engine.load(model)) {
        error = "failed to initialize whisper context";
        return std::nullopt;
    }
    std::vector<float> samples;
    std::vector<std::vector<float>> stereo;
    if (!read_audio_data(wav.data(), wav.size(), samples, stereo, false)) {
        error = "failed to read audio data";
        return std::nullopt;
    }
    const std::string language = request.value("language", "en");
    const bool translate = request.value("translate", false);
    const auto prompt_field = request.find("prompt");
    const std::string prompt =
        prompt_field != request.end() && prompt_field->is_string() ? prompt_field->get<std::string>() : "";
    const int threads = request.value("threads", default_threads());

    // A state of its own for each recording, as whisper-cli has in its one
    // run: the state holds the sampler's random generator, which would
    // otherwise go on from where the last recording left it.
    const std::unique_ptr<whisper_state, decltype(&whisper_free_state)> state(whisper_init_state(engine.context),
                                                                              &whisper_free_state);
    if (!state) {
        error = "failed to initialize whisper state";
        return std::nullopt;
    }
    const whisper_full_params params = cli_parameters(language, translate, prompt, threads);
    if (whisper_full_with_state(engine.context, state.get(), params, samples.data(), int(samples.size())) != 0) {
        error = "failed to process audio";
        return std::nullopt;
    }
    std::string text;
    const int segments = whisper_full_n_segments_from_state(state.get());
    for (int i = 0; i < segments; ++i) {
        text += whisper_full_get_segment_text_from_state(state.get(), i);
        text += line_end;
    }
    return text;
}

// False once the replies can no longer be written.
bool answer(Engine& engine, const Frame& frame) {
    const json request = json::parse(frame.header, nullptr, false);
    if (!request.is_object()) return reply_error("the request is not a JSON object");
    const std::string kind = request.value("request", "");
    if (kind == "load") {
        if (!engine.load(request.value("model", ""))) return reply_error("failed to initialize whisper context");
        return write_frame(json{{"ok", true}, {"loads", engine.loads}});
    }
    if (kind == "transcribe") {
        std::string error;
        auto text = transcribe(engine, request, frame.body, error);
        if (!text) return reply_error(error);
        return write_frame(json{{"ok", true}, {"loads", engine.loads}}, *text);
    }
    return reply_error("unknown request");
}

}  // namespace

int main() {
    // ggml's CPU code is in loadable libraries, one a processor generation:
    // the one that fits is loaded here, as whisper-cli does first thing.
    ggml_backend_load_all();
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    Engine engine;
    while (auto frame = read_frame()) {
        try {
            if (!answer(engine, *frame)) break;
        } catch (const std::exception& e) {
            // A header field of the wrong type; the request is refused, the engine stays.
            if (!reply_error(e.what())) break;
        }
    }
    return 0;
}
