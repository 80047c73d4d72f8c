// The hash thread of a download: a hash that fails there answers the
// download's call instead of ending the process.
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/src/hash_beside.h"

namespace {

// Sums the bytes it is given; throws at the update numbered `fail_at` (from
// 0), or at the digest when that is nothing.
struct FailingHash {
    std::optional<int> fail_at;
    int updates = 0;
    unsigned long sum = 0;

    void update(std::span<const char> bytes) {
        if (fail_at && updates++ == *fail_at) throw std::runtime_error("the hash ran out of memory");
        for (char byte : bytes) sum += static_cast<unsigned char>(byte);
    }
    std::string hex_digest() {
        if (!fail_at) throw std::runtime_error("the digest could not be made");
        return std::to_string(sum);
    }
};

TEST(HashBeside, a_failing_hash_is_answered_by_the_digest_not_by_ending_the_process) {
    struct Case {
        const char* name;
        std::optional<int> fail_at;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"the first piece", 0, "the hash ran out of memory"},
        {"a later piece", 3, "the hash ran out of memory"},
        {"the digest", std::nullopt, "the digest could not be made"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quenwix::HashBeside<FailingHash> hashing(FailingHash{.fail_at = c.fail_at});
        // More than the hash thread lets wait: a transfer after the failure
        // must not be held up for good.
        const std::size_t piece = 1024 * 1024;
        for (std::size_t added = 0; added < 3 * quenwix::HashBeside<FailingHash>::limit; added += piece) {
            auto buffer = hashing.buffer(piece);
            hashing.add(std::move(buffer), piece);
        }
        auto digest = hashing.hex_digest();
        ASSERT_FALSE(digest) << *digest;
        EXPECT_EQ(digest.error(), c.error);
    }
}

}  // namespace
