// SHA-256 over bytes that arrive in pieces, with the system's implementation.
#pragma once

#include <memory>
#include <span>
#include <string>

namespace platform {

class Sha256 {
public:
    Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    ~Sha256();

    void update(std::span<const char> bytes);
    // The digest of everything passed to update, as 64 lowercase hexadecimal
    // digits. The hash starts afresh afterwards.
    std::string hex_digest();

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace platform
