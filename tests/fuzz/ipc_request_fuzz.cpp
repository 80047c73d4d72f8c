// Arbitrary requests for the IPC request parser: address, method and body are
// the input's first line, second line and the rest.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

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
    std::string body(rest);

    auto request = shell::parse_ipc_request(uri, method, body);
    if (!request) {
        // A message for a person: never empty, never the size of the input.
        if (request.error().empty() || request.error().size() > 600) fault("unreadable error message");
        return 0;
    }
    if (method != "POST") fault("accepted a method other than POST");
    if (request->command.empty() || request->command.size() > uri.size()) fault("bad command name");
    bool bytes = request->payload.kind == shell::Payload::Kind::bytes;
    if (uri.find("?payload=bytes") == std::string_view::npos && bytes) fault("bytes without the query");
    std::string expected_body = !bytes && body.empty() ? "{}" : body;
    if (request->payload.body != expected_body) fault("payload changed");
    return 0;
}
