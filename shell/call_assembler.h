// Putting a call together again from its pieces, as every back end receives
// them: what one piece says of itself, the limits a call must keep, and the
// assembler that holds calls in progress. shell/channel.h reads the pieces
// from what each web view carries.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "shell/ipc.h"

namespace shell {

// Every piece but the last carries exactly this many bytes of the body.
constexpr std::size_t ipc_piece_size = 1 << 20;
// The largest body a call may declare: a 20,000,000-byte recording written as
// a JSON array of numbers (up to four bytes each) and room for the rest of its
// arguments. A declared size above it is refused before anything is kept.
constexpr std::size_t ipc_max_call_size = 4 * 20'000'000 + (1 << 20);
// A call whose next piece does not come within this time is dropped. Long
// enough for a busy machine's pause between two pieces of a live call.
constexpr std::chrono::seconds ipc_abandon_after{30};
// How often each back end looks for abandoned calls when no piece comes: a
// page that stops sending gets its memory back a second after it is due.
constexpr std::chrono::seconds ipc_abandoned_check_every{1};
// The page gives up on a call that has no reply after this long: longer than
// any command runs (a model download may take 600 s) and the largest call's
// transfer on a slow machine, so that only a reply that was lost ends so.
constexpr std::chrono::seconds ipc_call_time_limit{11 * 60};
// What one window may have in progress at once: a page that opens call after
// call without finishing them is refused, not given memory until none is left.
// Two calls of the largest size fit, so a recording can be sent while another
// one is still going out.
constexpr std::size_t ipc_max_calls_in_progress = 8;
constexpr std::uint64_t ipc_max_bytes_in_progress = 2 * std::uint64_t{ipc_max_call_size};

// What one piece says of itself. The layout fields are read from the first
// piece only.
struct PieceHeader {
    std::string command;
    std::uint64_t call = 0;   // chosen by the page; unique among its calls in progress
    std::uint64_t index = 0;  // 0 .. count-1
    std::uint64_t count = 0;
    // First piece only:
    std::uint64_t size = 0;  // bytes of the whole body
    Payload::Kind kind = Payload::Kind::json;
    std::uint64_t json_size = 0;                                  // bytes of JSON text at the start
    std::vector<std::pair<std::string, std::uint64_t>> binary;  // key and length, in body order
};

// The outcome of one piece: the call is not complete yet (the piece is
// acknowledged), or it is, and here it is.
struct PieceAccepted {};
using PieceOutcome = std::variant<PieceAccepted, Payload>;

// Puts calls together from their pieces. Calls are told apart by the window
// that sent them and their number. A piece that does not fit the call it
// names (missing, repeated, out of order, too large, beyond the declared
// size) ends that call: its memory is freed and the error says why. So does
// running out of memory while a call is put together. A call's buffers grow
// with the pieces that came, never to more than it declared; a first piece
// beyond the window's limits on calls in progress is refused.
// Not thread-safe: each back end feeds it from the event loop's thread.
class CallAssembler {
public:
    using Clock = std::chrono::steady_clock;
    using Key = std::pair<std::string, std::uint64_t>;

    // `data` is the piece's share of the body.
    std::expected<PieceOutcome, std::string> accept(const std::string& window, const PieceHeader& header,
                                                    std::string_view data, Clock::time_point now = Clock::now());

    // Drops calls whose last piece came longer ago than ipc_abandon_after;
    // returns how many. `accept` does so too.
    std::size_t drop_abandoned(Clock::time_point now = Clock::now());

    // Ends a call whose piece was refused before it got here.
    void drop(const std::string& window, std::uint64_t call) { calls_.erase(Key{window, call}); }

    std::size_t calls_in_progress() const { return calls_.size(); }
    // The memory the calls in progress hold for their bodies.
    std::size_t bytes_held() const;

private:
    struct Partial {
        PieceHeader header;  // of the first piece
        Payload payload;
        std::uint64_t next = 0;      // the piece expected next
        std::uint64_t received = 0;  // bytes of the body so far
        Clock::time_point last;
    };
    std::expected<PieceOutcome, std::string> assemble(Key key, const PieceHeader& header, std::string_view data,
                                                      Clock::time_point now);
    std::expected<PieceOutcome, std::string> start(Key key, const PieceHeader& header, std::string_view data,
                                                   Clock::time_point now);
    std::expected<void, std::string> room_for(const std::string& window, const PieceHeader& header) const;
    std::expected<PieceOutcome, std::string> add(Partial& partial, std::string_view data);

    std::map<Key, Partial> calls_;
};

// The size in bytes a piece of a call must have: every one but the last is
// full.
std::uint64_t expected_piece_size(std::uint64_t body_size, std::uint64_t count, std::uint64_t index);

}  // namespace shell
