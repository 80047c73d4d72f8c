// What a command call of the page looks like once it reaches native code, and
// the one-shot means of answering it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace shell {

// A top-level member of the payload object that the page sent as bytes (a
// Uint8Array or ArrayBuffer). It stands for the JSON array of those numbers.
struct BinaryMember {
    std::string key;
    std::vector<std::uint8_t> bytes;
};

// The request payload: JSON text, or the raw-bytes form of the IPC.
struct Payload {
    enum class Kind { json, bytes };
    Kind kind = Kind::json;
    std::string body;  // JSON text or the raw bytes
    // With a JSON payload: members that came as bytes, in the order sent. They
    // count as written after the members of `body`, so one of them wins over a
    // member of the same key there.
    std::vector<BinaryMember> binary = {};
};

// The answer to one call: a JSON value on success, a message on failure.
struct Reply {
    bool ok = false;
    std::string body;  // JSON text when ok, the message otherwise
};

// Answers one call exactly once, from any thread. Copies share the call; the
// first answer wins and later ones are ignored. A call whose every copy is
// dropped unanswered is rejected, so the page's promise never hangs.
class Responder {
public:
    using Sink = std::function<void(Reply)>;

    Responder() = default;
    explicit Responder(Sink sink);

    void resolve(std::string json_text) const;   // success with a JSON value
    void reject(std::string message) const;      // failure with a message string
    void reply(Reply reply) const;
    bool answered() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

struct Invocation {
    std::string command;
    Payload payload;
    std::string window_label;
    Responder responder;
};

// The JSON text of a string value, e.g. "\"a\\\"b\"".
std::string json_string(std::string_view text);

}  // namespace shell
