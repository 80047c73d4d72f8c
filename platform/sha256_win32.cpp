/*
 * Computes SHA-256 through bcrypt.dll, whose functions are looked up at run time. Creating a
 * Sha256 opens the algorithm provider and one hash object; update feeds input to it in pieces, and
 * hex_digest finishes it and returns lowercase hex. The hash object is reusable, so update may
 * follow hex_digest to begin another message. A failure while opening, feeding or finishing, a
 * missing function included, surfaces as std::bad_alloc.
 */
#include "platform/sha256.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <new>

#include "platform/system_library_win32.h"

namespace platform {

namespace {

// bcrypt.dll's functions, from System32. A function that cannot be found
// fails as the library's own failures do.
template <class Function>
Function* bcrypt_function(const char* name) {
    return reinterpret_cast<Function*>(win32::find_system_function(win32::SystemLibrary::bcrypt, name));
}

// Each use expands to its own lambda, so the lookup happens once per call site and a null result
// is kept too. The fallback status has its top bit set, so BCRYPT_SUCCESS rejects it.
#define BCRYPT_CALL(function, ...)                                                           \
    ([&] {                                                                                   \
        static auto* const found = bcrypt_function<decltype(::function)>(#function);        \
        return found ? found(__VA_ARGS__) : NTSTATUS(0xC0000139); /* entry point not found */ \
    }())

constexpr ULONG digest_size = 32;

std::string hex(const unsigned char* bytes, ULONG size) {
    constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (ULONG i = 0; i < size; ++i) {
        // High nibble first: 0xA7 becomes "a", then "7".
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
        if (!BCRYPT_SUCCESS(BCRYPT_CALL(BCryptOpenAlgorithmProvider, &algorithm, BCRYPT_SHA256_ALGORITHM, nullptr,
                                                        BCRYPT_HASH_REUSABLE_FLAG)) ||
            !BCRYPT_SUCCESS(BCRYPT_CALL(BCryptCreateHash, algorithm, &hash, nullptr, 0, nullptr, 0, BCRYPT_HASH_REUSABLE_FLAG))) {
            // The destructor does not run when the constructor throws, so a provider opened before
            // a failed BCryptCreateHash is closed here.
            release();
            throw std::bad_alloc();
        }
    }
    ~State() { release(); }
    void release() {
        if (hash) BCRYPT_CALL(BCryptDestroyHash, hash);
        if (algorithm) BCRYPT_CALL(BCryptCloseAlgorithmProvider, algorithm, 0);
        hash = nullptr;
        algorithm = nullptr;
    }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
// A moved-from object has no state and must be assigned to before update or hex_digest.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::span<const char> bytes) {
    // BCryptHashData takes at most a ULONG at a time.
    constexpr std::size_t most = 1u << 30;
    for (std::size_t done = 0; done < bytes.size();) {
        // An input of 2.5 GiB goes in as 1, 1 and 0.5 GiB; an empty one makes no call.
        ULONG piece = static_cast<ULONG>(std::min(bytes.size() - done, most));
        auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data() + done));
        if (!BCRYPT_SUCCESS(BCRYPT_CALL(BCryptHashData, state_->hash, data, piece, 0))) throw std::bad_alloc();
        done += piece;
    }
}

std::string Sha256::hex_digest() {
    unsigned char digest[digest_size];
    if (!BCRYPT_SUCCESS(BCRYPT_CALL(BCryptFinishHash, state_->hash, digest, digest_size, 0))) throw std::bad_alloc();
    return hex(digest, digest_size);
}

}  // namespace platform
