#include "platform/sha256.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <new>

namespace platform {

namespace {

constexpr ULONG digest_size = 32;

std::string hex(const unsigned char* bytes, ULONG size) {
    constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (ULONG i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
    }
    return text;
}

}  // namespace

// A reusable hash object: finishing it leaves it ready for the next input.
struct Sha256::State {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    State() {
        if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr,
                                                        BCRYPT_HASH_REUSABLE_FLAG)) ||
            !BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, BCRYPT_HASH_REUSABLE_FLAG))) {
            release();
            throw std::bad_alloc();
        }
    }
    ~State() { release(); }
    void release() {
        if (hash) BCryptDestroyHash(hash);
        if (algorithm) BCryptCloseAlgorithmProvider(algorithm, 0);
        hash = nullptr;
        algorithm = nullptr;
    }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::span<const char> bytes) {
    // BCryptHashData takes at most a ULONG at a time.
    constexpr std::size_t most = 1u << 30;
    for (std::size_t done = 0; done < bytes.size();) {
        ULONG piece = static_cast<ULONG>(std::min(bytes.size() - done, most));
        auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data() + done));
        if (!BCRYPT_SUCCESS(BCryptHashData(state_->hash, data, piece, 0))) throw std::bad_alloc();
        done += piece;
    }
}

std::string Sha256::hex_digest() {
    unsigned char digest[digest_size];
    if (!BCRYPT_SUCCESS(BCryptFinishHash(state_->hash, digest, digest_size, 0))) throw std::bad_alloc();
    return hex(digest, digest_size);
}

}  // namespace platform
