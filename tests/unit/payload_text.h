// Payloads and texts shared by the tests of the argument decoder, the JSON
// scanner and the byte-array kernels.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include "shell/ipc.h"

namespace test {

inline shell::Payload json(std::string body) { return shell::Payload{shell::Payload::Kind::json, std::move(body)}; }

// A recording whose wav array holds `elements`, with both paths present.
inline shell::Payload recording(std::string_view elements) {
    return json(R"({"wav":[)" + std::string(elements) + R"(],"executable":"e","model":"m"})");
}

// The text in a heap block of exactly its size with no NUL after it, so that a
// read past its end is a fault AddressSanitizer sees.
class ExactCopy {
public:
    explicit ExactCopy(std::string_view text) : bytes_(new char[text.size()]), size_(text.size()) {
        std::copy(text.begin(), text.end(), bytes_.get());
    }
    std::string_view view() const { return {bytes_.get(), size_}; }

private:
    std::unique_ptr<char[]> bytes_;
    std::size_t size_;
};

inline std::string repeated(std::string_view piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

}  // namespace test
