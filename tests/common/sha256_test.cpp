// The system's SHA-256 against the published test vectors, fed whole and in
// uneven pieces, and reused after a digest.
#include <gtest/gtest.h>

#include <string>

#include "platform/sha256.h"

namespace {

struct Vector {
    std::string input;
    std::string digest;
};

const Vector vectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, gives_the_published_digests_whole_in_pieces_and_again_after_a_digest) {
    platform::Sha256 hash;
    for (const auto& vector : vectors) {
        SCOPED_TRACE(vector.input.substr(0, 16));
        hash.update(vector.input);
        EXPECT_EQ(hash.hex_digest(), vector.digest);

        // Pieces of 1, 2, 3... bytes cross every block boundary somewhere.
        for (std::size_t at = 0, size = 1; at < vector.input.size(); at += size, ++size)
            hash.update(std::string_view(vector.input).substr(at, size));
        EXPECT_EQ(hash.hex_digest(), vector.digest);
    }
}

}  // namespace
