// Arbitrary requests for the IPC request parser and the call assembler:
// address, method and the piece's body are the input's first line, second line
// and the rest.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <variant>

#include "shell/channel.h"
#include "shell/ipc_request.h"

namespace {

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "ipc_request_fuzz: %s\n", what);
    std::abort();
}

std::string_view take_line(std::string_view& rest) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    // Address and method each in a heap block of exactly their size, with no
    // NUL after them, so that AddressSanitizer sees a read past their end.
    std::string_view uri_line = take_line(rest);
    std::string_view method_line = take_line(rest);
    auto uri_bytes = std::make_unique<char[]>(uri_line.size());
    auto method_bytes = std::make_unique<char[]>(method_line.size());
    std::copy(uri_line.begin(), uri_line.end(), uri_bytes.get());
    std::copy(method_line.begin(), method_line.end(), method_bytes.get());
    std::string_view uri(uri_bytes.get(), uri_line.size());
    std::string_view method(method_bytes.get(), method_line.size());
    auto body_bytes = std::make_unique<char[]>(rest.size());
    std::copy(rest.begin(), rest.end(), body_bytes.get());
    std::string_view body(body_bytes.get(), rest.size());

    auto request = shell::parse_ipc_request(uri, method);
    if (!request) {
        // A message for a person: never empty, never the size of the input.
        if (request.error().empty() || request.error().size() > 600) fault("unreadable error message");
        return 0;
    }
    if (method != "POST") fault("accepted a method other than POST");
    if (request->command.empty() || request->command.size() > uri.size()) fault("bad command name");

    shell::CallAssembler calls;
    auto outcome = calls.accept("main", request->piece, body);
    if (!outcome) {
        if (outcome.error().empty() || outcome.error().size() > 600) fault("unreadable error message");
        if (calls.calls_in_progress() != 0) fault("a refused call kept");
        return 0;
    }
    if (auto* payload = std::get_if<shell::Payload>(&*outcome)) {
        // One piece made the whole call: its bytes are the body, split as laid out.
        std::size_t total = payload->body.size();
        for (const auto& member : payload->binary) total += member.bytes.size();
        const bool empty_json = payload->kind == shell::Payload::Kind::json && body.empty();
        // An empty JSON part beside binary members reads as `{}` too.
        const bool json_stood_in = payload->kind == shell::Payload::Kind::json && payload->body == "{}" &&
                                   !payload->binary.empty() && total == body.size() + 2;
        if (empty_json ? payload->body != "{}" : total != body.size() && !json_stood_in) fault("payload changed");
        if (calls.calls_in_progress() != 0) fault("a finished call kept");
    } else if (calls.calls_in_progress() != 1) {
        fault("an accepted piece not kept");
    }
    return 0;
}
