/*
 * Carries a command's one answer to its sink: resolve and reject both go through reply, where a
 * shared atomic flag lets the first answer pass and drops later ones.
 */
#include "shell/ipc.h"

#include <nlohmann/json.hpp>

namespace shell {

struct Responder::State {
    Sink sink;
    std::atomic<bool> answered{false};

    // Runs when the last shared owner lets go, so a command that drops its responder still
    // produces an error reply.
    ~State() {
        if (!answered.exchange(true) && sink) sink(Reply{false, "The command ended without an answer"});
    }
};

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

void Responder::reply(Reply reply) const {
    if (!state_ || state_->answered.exchange(true)) return;
    state_->sink(std::move(reply));
}

void Responder::resolve(std::string json_text) const { reply(Reply{true, std::move(json_text)}); }

void Responder::reject(std::string message) const { reply(Reply{false, std::move(message)}); }

bool Responder::answered() const { return state_ && state_->answered.load(); }

std::string json_string(std::string_view text) {
    // Replace rather than throw on invalid UTF-8: a message must always reach the page.
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace shell
