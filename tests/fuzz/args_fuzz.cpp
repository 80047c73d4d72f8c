// Arbitrary payloads for the argument decoder, as JSON text and as raw bytes.
// Besides "no crash", every answer is checked against nlohmann::json reading
// the same text: validity, the decoded strings and the decoded bytes.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "shell/args.h"
#include "shell/src/byte_array.h"

namespace {

using nlohmann::json;

[[noreturn]] void fault(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "args_fuzz: %s %s\n", what, detail.c_str());
    std::abort();
}

// The reference reading; nullopt where it cannot judge: it refuses numbers
// beyond a double's range, which JSON itself allows.
std::optional<json> reference(const std::string& text, bool& valid) {
    try {
        valid = true;
        return json::parse(text);
    } catch (const json::parse_error&) {
        valid = false;
        return std::nullopt;
    } catch (const json::out_of_range&) {
        return std::nullopt;
    }
}

// The bytes of an array the way the contract reads it, or nullopt.
std::optional<std::vector<std::uint8_t>> reference_bytes(const json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    for (const auto& element : value) {
        if (!element.is_number_unsigned() || element.get<std::uint64_t>() > 255) return std::nullopt;
        bytes.push_back(element.get<std::uint8_t>());
    }
    return bytes;
}

void expect_prefix(const std::string& error, const std::string& key, const std::string& command) {
    std::string prefix = "invalid args `" + key + "` for command `" + command + "`: ";
    if (error.compare(0, prefix.size(), prefix) != 0) fault("error without its prefix:", error);
}

// How deep arrays and objects nest in a text nlohmann accepted.
std::size_t nesting_depth(const std::string& text) {
    std::size_t depth = 0, deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

// The text in a heap block of exactly its size with no NUL after it, so that
// AddressSanitizer sees a read past its end. (A std::string always has its NUL
// and often spare capacity.)
class ExactCopy {
public:
    explicit ExactCopy(const std::string& text) : bytes_(new char[text.size()]), size_(text.size()) {
        std::memcpy(bytes_.get(), text.data(), text.size());
    }
    std::string_view view() const { return {bytes_.get(), size_}; }

private:
    std::unique_ptr<char[]> bytes_;
    std::size_t size_;
};

}  // namespace

namespace {

void check(const std::string& text) {
    bool reference_valid = false;
    auto document = reference(text, reference_valid);
    // nlohmann stops reading at a NUL byte; JSON allows none outside strings
    // and none unescaped inside.
    if (text.find('\0') != std::string::npos) {
        document.reset();
        reference_valid = false;
    }
    const ExactCopy exact(text);
    auto validated = shell::validate_json(exact.view());
    // nlohmann reads any depth; the shell refuses more than max_json_depth.
    // Only a text nlohmann read to its end is judged: one it gave up on at a
    // number beyond a double's range may hold anything after that number.
    const bool too_deep = document.has_value() && nesting_depth(text) > shell::max_json_depth;
    if (too_deep) {
        document.reset();
        if (validated || !shell::excess_nesting(exact.view())) fault("took nesting deeper than the cap");
    }
    bool judged = (document || !reference_valid) && !too_deep;
    if (judged && validated.has_value() != reference_valid)
        fault(validated ? "accepted what nlohmann refuses" : "refused what nlohmann accepts:",
              validated ? std::string() : validated.error());
    auto expect_too_deep = [&](const std::string& error, const std::string& key, const std::string& command) {
        if (too_deep && error != "invalid args `" + key + "` for command `" + command + "`: " + validated.error())
            fault("deep nesting not refused as such:", error);
    };

    // transcribe_audio, the way its task asks: wav, executable, model. The
    // payload is a std::string, as the IPC hands it over.
    const shell::Payload as_json{shell::Payload::Kind::json, text};
    {
        shell::ArgDecoder args(as_json, "transcribe_audio");
        auto wav = args.bytes("wav");
        auto executable = args.string("executable");
        auto model = args.string("model");
        if (too_deep && wav) fault("wav decoded from a payload nested too deeply");
        if (!wav) expect_too_deep(wav.error(), "wav", "transcribe_audio");
        if (!wav) expect_prefix(wav.error(), "wav", "transcribe_audio");
        if (!executable) expect_prefix(executable.error(), "executable", "transcribe_audio");
        if (!model) expect_prefix(model.error(), "model", "transcribe_audio");
        if (document && document->is_object()) {
            auto expected = document->contains("wav") ? reference_bytes((*document)["wav"]) : std::nullopt;
            if (expected.has_value() != wav.has_value() || (wav && *wav != *expected))
                fault("wav differs from nlohmann:", wav ? std::string("decoded") : wav.error());
        }
    }
    // insert_text_into_app: text.
    {
        shell::ArgDecoder args(as_json, "insert_text_into_app");
        auto decoded = args.string("text");
        if (too_deep && decoded) fault("text decoded from a payload nested too deeply");
        if (!decoded) expect_too_deep(decoded.error(), "text", "insert_text_into_app");
        if (!decoded) expect_prefix(decoded.error(), "text", "insert_text_into_app");
        if (document) {
            bool is_string = document->is_object() && document->contains("text") && (*document)["text"].is_string();
            if (is_string != decoded.has_value() || (decoded && *decoded != (*document)["text"].get<std::string>()))
                fault("text differs from nlohmann:", decoded ? *decoded : decoded.error());
        }
    }

    // The raw-bytes form is refused for the first argument, whatever it holds.
    const shell::Payload as_bytes{shell::Payload::Kind::bytes, text};
    shell::ArgDecoder bytes_args(as_bytes, "transcribe_audio");
    auto refused = bytes_args.bytes("wav");
    if (refused || refused.error() != "invalid args `wav` for command `transcribe_audio`: command transcribe_audio "
                                      "expected a value for key wav but the IPC call used a bytes payload")
        fault("bytes payload not refused");

    // The byte-array decoder on its own, on the whole text, with each kernel.
    std::optional<std::vector<std::uint8_t>> expected;
    if (document) expected = reference_bytes(*document);
    std::optional<std::string> first_error;
    for (auto kernel : {shell::detail::ByteKernel::portable, shell::detail::ByteKernel::ssse3}) {
        if (!shell::detail::byte_kernel_available(kernel)) continue;
        auto decoded = shell::detail::decode_byte_array(exact.view(), shell::detail::unknown_count, kernel);
        if (decoded && !reference_valid) fault("decoded an array nlohmann refuses");
        if (document && (expected.has_value() != decoded.has_value() || (decoded && *decoded != *expected)))
            fault("byte array differs from nlohmann:", decoded ? std::string("decoded") : decoded.error());
        // Every kernel names the same fault.
        if (!decoded) {
            if (first_error && *first_error != decoded.error()) fault("kernels disagree:", decoded.error());
            first_error = decoded.error();
        }
        if (expected) {
            auto sized = shell::detail::decode_byte_array(exact.view(), expected->size(), kernel);
            if (!sized || *sized != *expected) fault("byte array differs when its length is known");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    check(text);
    // A short input also goes into long arrays, so that whatever it holds
    // (white space, odd numbers, a fault) lands on the edges of the 64-byte
    // blocks long arrays are read in: once repeated, and once (all but its
    // first byte) after as many plain elements as that first byte says.
    constexpr std::size_t max_embedded = 64;
    if (size == 0 || size > max_embedded) return 0;
    std::string repeated = "[";
    for (int r = 0; r < 40; ++r) repeated += (r ? "," : "") + text;
    repeated += "]";
    std::string placed = "[";
    for (int r = 0; r < data[0] % 97; ++r) placed += "1,";
    placed += text.substr(1);
    for (int r = 0; r < 40; ++r) placed += ",1";
    placed += "]";
    for (const auto& array : {repeated, placed}) {
        check(array);
        check(R"({"executable":"e","wav":)" + array + R"(,"model":"m"})");
    }
    return 0;
}
