/*
 * Puts IPC calls that arrive cut into pieces back together. accept first drops calls that have
 * been silent too long, then assemble sends piece 0 to start, which checks the declared layout and
 * the window's limits, and matches a later piece to its stored Partial. Both paths copy bytes
 * through add, which works out the piece and its target from the bytes received so far, so pieces
 * have to come in order. A call sits in calls_ only between its first and its last piece, and an
 * error in a later piece removes it.
 */
#include "shell/call_assembler.h"

#include <algorithm>
#include <new>

#include "shell/ipc_request.h"
#include "platform/expected.h"

namespace shell {

namespace {

constexpr std::size_t max_shown = 60;  // bytes of a command's name quoted in a message

std::string call_name(const std::string& command, std::uint64_t call) {
    return "IPC call " + std::to_string(call) + " of `" + quoted_in_message(command, max_shown) + "`";
}

// Room for `more` bytes. The buffer doubles as it fills, but never past what
// its part of the body declared: the declared size is only a promise until
// the pieces come. A fresh buffer takes the exact size, where a string's own
// reserve would double past it.
template <class Buffer>
void make_room(Buffer& buffer, std::size_t more, std::uint64_t declared) {
    const std::size_t needed = buffer.size() + more;
    if (needed <= buffer.capacity()) return;
    // With 1000 bytes held at full capacity, 200 more to come and 1500 declared, doubling gives
    // 2000 and the declared size cuts that to 1500. If the need itself is above the declared size,
    // the need wins, so the insert below fits.
    const std::uint64_t doubled = std::max<std::uint64_t>(needed, 2 * std::uint64_t{buffer.capacity()});
    Buffer grown;
    grown.reserve(static_cast<std::size_t>(std::min(doubled, std::max<std::uint64_t>(declared, needed))));
    // Until the move below, the old and the new buffer exist side by side. If the reserve above
    // throws, the old one is still whole.
    grown.insert(grown.end(), buffer.begin(), buffer.end());
    buffer = std::move(grown);
}

}  // namespace

// Pieces before the last are full and the last takes the remainder: a body of two full pieces and
// 5 bytes has count 3, and index 2 gives 5. The count must be at least 1 and fit the size, or the
// subtraction wraps; start checks that before add gets here.
std::uint64_t expected_piece_size(std::uint64_t body_size, std::uint64_t count, std::uint64_t index) {
    if (index + 1 < count) return ipc_piece_size;
    return body_size - (count - 1) * ipc_piece_size;
}

std::expected<PieceOutcome, std::string> CallAssembler::accept(const std::string& window, const PieceHeader& header,
                                                               std::string_view data, Clock::time_point now) {
    // Runs before the lookup, so a piece that follows too long a silence finds its call gone, and
    // abandoned calls no longer use up their window's room.
    drop_abandoned(now);
    Key key{window, header.call};
    // Memory may run out for one call while the others still fit: that call
    // ends with an answer, and the app goes on.
    try {
        // The key is copied, not moved, because the handler below still needs it.
        return assemble(key, header, data, now);
    } catch (const std::bad_alloc&) {
        // Removes nothing if memory ran out in start before the call was stored.
        calls_.erase(key);
        return fail(call_name(header.command, header.call) +
                    " could not be put together: there was not enough memory for it; the call was dropped");
    }
}

std::expected<PieceOutcome, std::string> CallAssembler::assemble(Key key, const PieceHeader& header,
                                                                 std::string_view data, Clock::time_point now) {
    if (header.index == 0) {
        // erase returns how many entries it removed, so a second piece 0 ends the call in progress
        // instead of starting it afresh.
        if (calls_.erase(key))
            return fail("Piece 0 of " + call_name(header.command, header.call) +
                        " arrived twice; the call was dropped");
        return start(std::move(key), header, data, now);
    }
    auto found = calls_.find(key);
    if (found == calls_.end())
        return fail(call_name(header.command, header.call) + " is not in progress: its first piece never " +
                    "came, a piece of it was refused, or it was dropped after " +
                    std::to_string(ipc_abandon_after.count()) + " seconds without a piece");
    Partial& partial = found->second;
    // The message is a finished string before erase runs; callers build it from partial, which
    // erase destroys.
    auto drop = [&](std::string message) {
        calls_.erase(found);
        return fail(std::move(message) + "; the call was dropped");
    };
    if (header.command != partial.header.command || header.count != partial.header.count)
        return drop("Piece " + std::to_string(header.index) + " of " + call_name(partial.header.command, header.call) +
                    " names another command or piece count");
    // A gap or a repeat ends the call: after pieces 0 and 1, only piece 2 is taken.
    if (header.index != partial.next)
        return drop(call_name(header.command, header.call) + " expected piece " + std::to_string(partial.next) +
                    ", not piece " + std::to_string(header.index));
    partial.last = now;
    auto outcome = add(partial, data);
    if (!outcome) return drop(std::move(outcome.error()));
    // add has moved the payload out by now, so the entry is an empty shell; erasing it also frees
    // the window's room.
    if (std::holds_alternative<Payload>(*outcome)) calls_.erase(found);
    return outcome;
}

std::expected<PieceOutcome, std::string> CallAssembler::start(Key key, const PieceHeader& header,
                                                              std::string_view data, Clock::time_point now) {
    const std::string name = call_name(header.command, header.call);
    const std::string dropped = "; the call was dropped";
    // Tested first, so that the rounding up below works on a bounded size.
    if (header.size > ipc_max_call_size)
        return fail(name + " declares " + std::to_string(header.size) + " bytes, more than the " +
                    std::to_string(ipc_max_call_size) + " a call may carry" + dropped);
    // Rounds up: exactly two full pieces of bytes need 2, one byte more needs 3. An empty body
    // still takes one piece.
    const std::uint64_t pieces_needed = std::max<std::uint64_t>(1, (header.size + ipc_piece_size - 1) / ipc_piece_size);
    if (header.count != pieces_needed)
        return fail(name + " declares " + std::to_string(header.count) + " pieces for " +
                    std::to_string(header.size) + " bytes; it takes " + std::to_string(pieces_needed) +
                    dropped);
    // The parts must fill the body exactly, since add finds each part by adding up these lengths.
    // A raw-bytes call has no parts, so its sum is not compared.
    std::uint64_t laid_out = header.json_size;
    for (const auto& member : header.binary) laid_out += member.second;
    if (header.kind == Payload::Kind::json && laid_out != header.size)
        return fail(name + " declares " + std::to_string(header.size) + " bytes but lays out " +
                    std::to_string(laid_out) + dropped);
    TRY(room_for(key.first, header));

    Partial partial;
    partial.header = header;
    partial.next = 0;
    partial.last = now;
    Payload& payload = partial.payload;
    payload.kind = header.kind;
    // One empty buffer per member in header order, so that add can use the same index for both
    // lists.
    for (const auto& member : header.binary) payload.binary.push_back(BinaryMember{member.first, {}});
    auto outcome = add(partial, data);
    if (!outcome) return fail(std::move(outcome.error()) + dropped);
    // A call that is complete with its first piece, or refused, does not enter the map.
    if (std::holds_alternative<PieceAccepted>(*outcome)) calls_.emplace(std::move(key), std::move(partial));
    return outcome;
}

// Copies the piece into the parts of the body it covers: the JSON text, then
// each binary member in turn.
std::expected<PieceOutcome, std::string> CallAssembler::add(Partial& partial, std::string_view data) {
    const PieceHeader& header = partial.header;
    // Every piece before this one was full.
    const std::uint64_t piece = partial.received / ipc_piece_size;
    const std::uint64_t expected = expected_piece_size(header.size, header.count, piece);
    if (data.size() != expected)
        return fail("Piece " + std::to_string(piece) + " of " + call_name(header.command, header.call) +
                    " carries " + std::to_string(data.size()) + " bytes, not " + std::to_string(expected));
    Payload& payload = partial.payload;
    std::uint64_t at = partial.received;
    std::string_view rest = data;
    // Cuts from the front of rest what belongs before region_end. It needs at <= region_end, or
    // the subtraction wraps; the tests before the calls below see to that.
    auto take = [&](std::uint64_t region_end) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(rest.size(), region_end - at));
        std::string_view part = rest.substr(0, n);
        rest.remove_prefix(n);
        at += n;
        return part;
    };
    auto append_to_body = [&](std::uint64_t region_end) {
        auto part = take(region_end);
        // The body starts at offset 0, so the end of its region is also its declared size.
        make_room(payload.body, part.size(), region_end);
        payload.body.append(part);
    };
    if (payload.kind == Payload::Kind::bytes) {
        append_to_body(header.size);
    } else {
        std::uint64_t region_end = header.json_size;
        if (at < region_end) append_to_body(region_end);
        // With json_size 10 and one member of 5 bytes, a single piece of 15 puts 10 bytes in the
        // body and 5 in the member. A part may also continue over several pieces.
        for (std::size_t m = 0; m < header.binary.size() && !rest.empty(); ++m) {
            region_end += header.binary[m].second;
            // This member is empty or was filled by earlier pieces.
            if (at >= region_end) continue;
            auto part = take(region_end);
            auto& bytes = payload.binary[m].bytes;
            make_room(bytes, part.size(), header.binary[m].second);
            bytes.insert(bytes.end(), part.begin(), part.end());
        }
    }
    partial.received = at;
    partial.next = piece + 1;
    if (partial.next < header.count) return PieceAccepted{};
    // An empty JSON body is how a call without arguments arrives.
    if (payload.kind == Payload::Kind::json && payload.body.empty()) payload.body = "{}";
    // Leaves partial without its payload, so the caller must not add to it again.
    return std::move(payload);
}

// Only calls of more than one piece count: a call that arrives whole is
// answered at once and holds nothing here.
std::expected<void, std::string> CallAssembler::room_for(const std::string& window, const PieceHeader& header) const {
    if (header.count <= 1) return {};
    std::size_t calls = 0;
    std::uint64_t bytes = 0;
    // Keys sort by window, then call number, so the calls of one window lie together from call 0
    // on.
    for (auto it = calls_.lower_bound(Key{window, 0}); it != calls_.end() && it->first.first == window; ++it) {
        ++calls;
        // Counts what the calls declared, not what has arrived, so that calls already let in can
        // finish within the limit.
        bytes += it->second.header.size;
    }
    const std::string refused = call_name(header.command, header.call) + " was refused: ";
    const std::string wait = "; the page should wait for them to finish before it starts another";
    if (calls >= ipc_max_calls_in_progress)
        return fail(refused + std::to_string(calls) +
                    " calls of its window are in progress, as many as may be at once" + wait);
    if (bytes + header.size > ipc_max_bytes_in_progress)
        return fail(refused + "the calls of its window in progress declare " + std::to_string(bytes) +
                    " bytes, and its " + std::to_string(header.size) + " more would pass the " +
                    std::to_string(ipc_max_bytes_in_progress) + " they may declare at once" + wait);
    return {};
}

std::size_t CallAssembler::bytes_held() const {
    std::size_t held = 0;
    for (const auto& [key, partial] : calls_) {
        // Capacity, not size: this is the memory reserved, including room not yet filled.
        held += partial.payload.body.capacity();
        for (const auto& member : partial.payload.binary) held += member.bytes.capacity();
    }
    return held;
}

std::size_t CallAssembler::drop_abandoned(Clock::time_point now) {
    // A call silent for exactly the limit stays; the result is the number dropped.
    return std::erase_if(calls_, [now](const auto& entry) { return now - entry.second.last > ipc_abandon_after; });
}

}  // namespace shell
