// Catalogues for download tests and benchmarks: models whose bytes are the
// test server's body (test_support::body_byte), with that body's size and hash.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/src/model_catalogue.h"
#include "platform/sha256.h"
#include "test_support.h"

namespace test_support {

// The SHA-256 of the server's body of `size` bytes. Remembered, as the tests
// ask for the same few sizes again and again.
inline std::string body_sha256(std::uint64_t size) {
    static std::mutex mutex;
    static std::map<std::uint64_t, std::string> known;
    std::lock_guard lock(mutex);
    if (auto found = known.find(size); found != known.end()) return found->second;
    constexpr std::size_t block = 1 << 20;
    std::vector<char> pattern(block + 251);
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = body_byte(i);
    platform::Sha256 hash;
    for (std::uint64_t offset = 0; offset < size; offset += block)
        hash.update({pattern.data() + offset % 251, static_cast<std::size_t>(std::min<std::uint64_t>(block, size - offset))});
    return known[size] = hash.hex_digest();
}

// A catalogue of one model, the default unless told otherwise, whose file is
// the server's body of `size` bytes fetched from `url`.
inline quenwix::Catalogue body_catalogue(std::string url, std::uint64_t size, std::string key = "base",
                                         std::string file = "ggml-base.bin") {
    return {{.key = std::move(key),
             .file = std::move(file),
             .bytes = size,
             .sha256 = body_sha256(size),
             .description = "the test server's body",
             .url = std::move(url)}};
}

}  // namespace test_support
