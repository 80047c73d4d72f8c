/*
 * Tests how the pieces of an IPC call are put together into a payload, and how arguments are then
 * read from it. The helpers build a header and a body and cut them into pieces;
 * `CallAssembler::accept` takes these in order, answers `PieceAccepted` until the last one returns
 * the `Payload`, and ends the call on a piece that doesn't fit. Other tests cover the limits for
 * each window and the dropping of stalled calls, passing in time points instead of sleeping. The
 * last three build payloads directly and compare what `ArgDecoder` and `payload_as_json` make of
 * them. Each test, and each row of a table, has its own assembler, so no state carries over.
 */
#include "shell/channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "shell/args.h"

namespace {

using shell::CallAssembler;
using shell::ipc_piece_size;
using shell::Payload;
using shell::PieceHeader;
using namespace std::chrono_literals;

// A call's body cut the way the page's bridge cuts it.
struct Call {
    // Piece 0's header, the only one with the size, kind and layout; `header` derives the later
    // ones from it.
    PieceHeader first;
    std::string body;

    // A later piece repeats the command, call number and count, which the assembler checks against
    // the first, and leaves the other fields at their defaults.
    PieceHeader header(std::uint64_t index) const {
        if (index == 0) return first;
        PieceHeader later;
        later.command = first.command;
        later.call = first.call;
        later.index = index;
        later.count = first.count;
        return later;
    }
    // A view into `body`, so the Call has to outlive it. The last piece comes out shorter by
    // itself; an index whose start lies past the end of the body makes `substr` throw.
    std::string_view piece(std::uint64_t index) const {
        return std::string_view(body).substr(index * ipc_piece_size, ipc_piece_size);
    }
};

// The quotient keeps pieces from looking alike: bytes one piece (1048576) apart differ by 81 or 82
// modulo 256, so a piece put in the wrong place changes the result.
std::vector<std::uint8_t> pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return bytes;
}

// Lays the body out as the JSON text and then each member's bytes, in the order of `binary`, and
// records the lengths by which the assembler splits it again. `kind` isn't set, so the default of
// the header applies.
Call json_call(std::uint64_t number, const std::string& json, std::vector<std::pair<std::string, std::vector<std::uint8_t>>> binary = {},
               std::string command = "transcribe_audio") {
    Call call;
    call.first.command = std::move(command);
    call.first.call = number;
    call.first.json_size = json.size();
    call.body = json;
    for (auto& [key, bytes] : binary) {
        call.first.binary.emplace_back(key, bytes.size());
        call.body.append(bytes.begin(), bytes.end());
    }
    // Has to follow the loop, since the members' bytes count towards the size.
    call.first.size = call.body.size();
    // Rounds up, with at least one piece, so that an empty body still has a first piece to send.
    call.first.count = std::max<std::uint64_t>(1, (call.body.size() + ipc_piece_size - 1) / ipc_piece_size);
    return call;
}

TEST(Channel, puts_a_call_together_from_its_pieces) {
    const auto wav = pattern(3 * ipc_piece_size + 12'345);
    const std::string json = R"({"executable":"/usr/bin/whisper-cli","model":"/m.bin"})";
    // The 54 bytes of JSON come first, so piece 0 holds them and the first 1048522 bytes of `wav`:
    // the cuts don't fall where members begin. The member of length 0 takes no bytes but must
    // still come out.
    const Call call = json_call(41, json, {{"wav", wav}, {"empty", {}}});
    ASSERT_EQ(call.first.count, 4u);

    CallAssembler calls;
    // Stops one short of the count, because the last piece returns a payload instead of
    // `PieceAccepted`.
    for (std::uint64_t i = 0; i + 1 < call.first.count; ++i) {
        auto outcome = calls.accept("main", call.header(i), call.piece(i));
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_TRUE(std::holds_alternative<shell::PieceAccepted>(*outcome));
    }
    auto last = calls.accept("main", call.header(3), call.piece(3));
    ASSERT_TRUE(last) << last.error();
    auto& payload = std::get<Payload>(*last);
    EXPECT_EQ(payload.kind, Payload::Kind::json);
    EXPECT_EQ(payload.body, json);
    ASSERT_EQ(payload.binary.size(), 2u);
    EXPECT_EQ(payload.binary[0].key, "wav");
    EXPECT_TRUE(payload.binary[0].bytes == wav);
    EXPECT_EQ(payload.binary[1].key, "empty");
    EXPECT_TRUE(payload.binary[1].bytes.empty());
    // A finished call is forgotten, so it no longer counts against its window's limits.
    EXPECT_EQ(calls.calls_in_progress(), 0u);
}

TEST(Channel, carries_small_calls_raw_bytes_and_calls_without_arguments_in_one_piece) {
    CallAssembler calls;
    const Call small = json_call(1, R"({"text":"a"})", {}, "insert_text_into_app");
    auto outcome = calls.accept("main", small.header(0), small.piece(0));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(std::get<Payload>(*outcome).body, R"({"text":"a"})");

    const Call empty = json_call(2, "", {}, "speech_setup");
    // A body of 0 bytes comes out as `{}`, so whoever decodes the arguments finds an object and
    // not empty text.
    outcome = calls.accept("main", empty.header(0), "");
    ASSERT_TRUE(outcome);
    EXPECT_EQ(std::get<Payload>(*outcome).body, "{}");

    PieceHeader raw;
    raw.command = "transcribe_audio";
    raw.call = 3;
    raw.count = 1;
    raw.size = 5;
    raw.kind = Payload::Kind::bytes;
    // The length is given because the literal contains a NUL, at which a view made from the bare
    // pointer would end.
    outcome = calls.accept("main", raw, std::string_view("RI\0FF", 5));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(std::get<Payload>(*outcome).kind, Payload::Kind::bytes);
    EXPECT_EQ(std::get<Payload>(*outcome).body, std::string("RI\0FF", 5));
}

TEST(Channel, ends_a_call_whose_pieces_do_not_fit_and_frees_it) {
    // The body is 2 + 2097152 + 10 = 2097164 bytes: two full pieces and a last one of 12. The
    // numbers in the expected errors follow from this.
    const Call call = json_call(5, "{}", {{"wav", pattern(2 * ipc_piece_size + 10)}});
    const std::string name = "IPC call 5 of `transcribe_audio`";
    const std::string dropped = "; the call was dropped";
    // Copies the valid first header and lets a row spoil one thing in it, so the error can be
    // traced to that change.
    auto with = [&](auto change) {
        PieceHeader header = call.first;
        change(header);
        return header;
    };
    struct Step {
        PieceHeader header;
        std::string data;
    };
    struct Case {
        std::string what;
        std::vector<Step> steps;  // all but the last are accepted
        std::string error;
    };
    // Copied into strings because a step owns its data, which some rows shorten or lengthen.
    const std::string p0(call.piece(0)), p1(call.piece(1)), p2(call.piece(2));
    const std::vector<Case> cases = {
        {"declared size above the limit",
         {{with([](PieceHeader& h) { h.size = shell::ipc_max_call_size + 1; h.count = h.size / ipc_piece_size + 1;
                                     // The count and the layout are adjusted to the larger size
                                     // (the other 2 bytes are the JSON text), so that the limit is
                                     // the only rule broken.
                                     h.binary[0].second = h.size - 2; }), p0}},
         name + " declares 81048577 bytes, more than the 81048576 a call may carry" + dropped},
        {"piece count that does not fit the size",
         {{with([](PieceHeader& h) { h.count = 4; }), p0}}, name + " declares 4 pieces for 2097164 bytes; it takes 3" + dropped},
        {"layout that does not add up", {{with([](PieceHeader& h) { h.binary[0].second -= 1; }), p0}},
         name + " declares 2097164 bytes but lays out 2097163" + dropped},
        {"first piece missing", {{call.header(1), p1}},
         name + " is not in progress: its first piece never came, a piece of it was refused, or it was dropped after 30 "
                "seconds without a piece"},
        {"first piece twice", {{call.header(0), p0}, {call.header(0), p0}},
         "Piece 0 of " + name + " arrived twice; the call was dropped"},
        {"a piece skipped", {{call.header(0), p0}, {call.header(2), p2}}, name + " expected piece 1, not piece 2" + dropped},
        {"a piece repeated", {{call.header(0), p0}, {call.header(1), p1}, {call.header(1), p1}},
         name + " expected piece 2, not piece 1" + dropped},
        {"a short piece before the last", {{call.header(0), p0}, {call.header(1), p1.substr(1)}},
         "Piece 1 of " + name + " carries 1048575 bytes, not 1048576" + dropped},
        {"a last piece longer than the rest of the body",
         {{call.header(0), p0}, {call.header(1), p1}, {call.header(2), p2 + "x"}},
         "Piece 2 of " + name + " carries 13 bytes, not 12" + dropped},
        {"a piece of another command",
         {{call.header(0), p0}, {with([&](PieceHeader& h) { h = call.header(1); h.command = "insert_text_into_app"; }), p1}},
         "Piece 1 of " + name + " names another command or piece count" + dropped},
    };
    for (const auto& c : cases) {
        CallAssembler calls;
        // The leading steps must succeed, or the last one would fail for a reason other than the
        // one under test.
        for (std::size_t i = 0; i + 1 < c.steps.size(); ++i)
            ASSERT_TRUE(calls.accept("main", c.steps[i].header, c.steps[i].data)) << c.what;
        auto outcome = calls.accept("main", c.steps.back().header, c.steps.back().data);
        ASSERT_FALSE(outcome) << c.what;
        EXPECT_EQ(outcome.error(), c.error) << c.what;
        // Holds for all rows, whether the call was refused at its first piece or after some had
        // been accepted: nothing of it is kept.
        EXPECT_EQ(calls.calls_in_progress(), 0u) << c.what;
        // Whatever comes next for that call finds nothing to add to.
        EXPECT_FALSE(calls.accept("main", call.header(2), p2)) << c.what;
    }
}

TEST(Channel, drops_a_call_whose_pieces_stop_coming) {
    const Call call = json_call(6, "{}", {{"wav", pattern(ipc_piece_size + 1)}});
    CallAssembler calls;
    // The tests pass this moment on as the time of arrival, so the 30 seconds go by without
    // waiting.
    const auto start = CallAssembler::Clock::now();
    ASSERT_TRUE(calls.accept("main", call.header(0), call.piece(0), start));
    // The limit itself still counts as in time: at exactly `ipc_abandon_after` the call stays, and
    // a millisecond later it goes. The return value is the number of calls dropped.
    EXPECT_EQ(calls.drop_abandoned(start + shell::ipc_abandon_after), 0u);
    EXPECT_EQ(calls.drop_abandoned(start + shell::ipc_abandon_after + 1ms), 1u);
    EXPECT_EQ(calls.calls_in_progress(), 0u);

    // A piece that comes too late is refused the same way.
    ASSERT_TRUE(calls.accept("main", call.header(0), call.piece(0), start));
    // No sweep runs in between: `accept` itself notices that the call has lapsed, so the outcome
    // doesn't depend on when `drop_abandoned` was last called.
    auto late = calls.accept("main", call.header(1), call.piece(1), start + shell::ipc_abandon_after + 1s);
    ASSERT_FALSE(late);
    EXPECT_THAT(late.error(), testing::HasSubstr("is not in progress"));
}

// The first piece of a call of raw bytes that declares `size`: a call of
// any size is opened without building its body.
std::pair<PieceHeader, std::string> opening(std::uint64_t number, std::uint64_t size) {
    PieceHeader first;
    first.command = "transcribe_audio";
    first.call = number;
    first.kind = Payload::Kind::bytes;
    first.size = size;
    first.count = std::max<std::uint64_t>(1, (size + ipc_piece_size - 1) / ipc_piece_size);
    // A size of up to one piece makes this the whole call; for anything larger it is a full piece,
    // and the call stays in progress.
    return {first, std::string(std::min<std::uint64_t>(size, ipc_piece_size), 'x')};
}

TEST(Channel, limits_the_calls_a_window_has_in_progress) {
    // The smallest size that stays in progress after its first piece; one byte is left to come.
    constexpr std::uint64_t two_pieces = ipc_piece_size + 1;
    constexpr std::uint64_t largest = shell::ipc_max_call_size;
    const std::string refused = "IPC call 100 of `transcribe_audio` was refused: ";
    const std::string wait = "; the page should wait for them to finish before it starts another";
    const std::string too_many = refused + "8 calls of its window are in progress, as many as may be at once" + wait;
    // 162097152 is twice the largest call of 81048576, so two of those fill it exactly and any
    // further call that stays in progress is over.
    const std::string too_large = refused + "the calls of its window in progress declare 162097152 bytes, and its " +
                                  "2097152 more would pass the 162097152 they may declare at once" + wait;
    auto finish_call_1 = [](CallAssembler& calls) {
        // Only the header is needed from this Call, so its body is left empty. The `x` is the one
        // byte missing from a call of 1048577.
        const Call call{opening(1, two_pieces).first, {}};
        ASSERT_TRUE(calls.accept("main", call.header(1), "x"));
    };
    auto drop_call_1 = [](CallAssembler& calls) { calls.drop("main", 1); };
    auto let_all_lapse = [](CallAssembler& calls) {
        // The row's calls were all opened at one moment, before this sweep's.
        calls.drop_abandoned(CallAssembler::Clock::now() + shell::ipc_abandon_after + 1s);
    };
    struct Case {
        std::string what;
        std::vector<std::uint64_t> open;  // sizes declared by calls 1, 2, ... of "main", left in progress
        // May be empty, in which case nothing happens between opening the calls and trying call
        // 100.
        std::function<void(CallAssembler&)> then;
        std::string window;  // where call 100 comes from
        std::uint64_t size;  // what it declares
        std::string error;   // empty when it is accepted
    };
    const std::vector<std::uint64_t> seven(7, two_pieces), eight(8, two_pieces), two_largest(2, largest);
    constexpr std::uint64_t new_call = 2 * ipc_piece_size;
    // Each limit is tested from both sides, and also from another window, which has its own count
    // and its own bytes. A call of 100 bytes passes even beside eight others because it is
    // complete with its first piece and is never in progress.
    const std::vector<Case> cases = {
        {"seven calls in progress", seven, {}, "main", new_call, ""},
        {"eight calls in progress", eight, {}, "main", new_call, too_many},
        {"eight in another window", eight, {}, "other", new_call, ""},
        {"a call that arrives whole", eight, {}, "main", 100, ""},
        {"one of eight finished", eight, finish_call_1, "main", new_call, ""},
        {"one of eight dropped", eight, drop_call_1, "main", new_call, ""},
        {"all eight abandoned", eight, let_all_lapse, "main", new_call, ""},
        {"the largest call beside another", {largest}, {}, "main", largest, ""},
        {"two of the largest calls", two_largest, {}, "main", new_call, too_large},
        {"the bytes of another window", two_largest, {}, "other", largest, ""},
        {"one of two largest dropped", two_largest, drop_call_1, "main", largest, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CallAssembler calls;
        // One moment is used for all the calls and for call 100, so a slow run can't let any of
        // them lapse by accident.
        const auto opened_at = CallAssembler::Clock::now();
        for (std::uint64_t number = 1; number <= c.open.size(); ++number) {
            auto [first, data] = opening(number, c.open[number - 1]);
            ASSERT_TRUE(calls.accept("main", first, data, opened_at));
        }
        if (c.then) c.then(calls);
        // Counted after `then`, which may have finished or dropped calls.
        const std::size_t before = calls.calls_in_progress();
        auto [first, data] = opening(100, c.size);
        auto outcome = calls.accept(c.window, first, data, opened_at);
        if (c.error.empty()) {
            EXPECT_TRUE(outcome) << outcome.error();
            continue;
        }
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), c.error);
        // A refused call must leave no entry behind, or refusals would themselves use up the
        // window's places.
        EXPECT_EQ(calls.calls_in_progress(), before) << "the refused call is kept";
    }
}

// A page that opens call after call and never finishes one: the first pieces
// of 400 calls of the largest size.
TEST(Channel, refuses_calls_past_the_limit_without_holding_their_memory) {
    CallAssembler calls;
    std::size_t accepted = 0;
    for (std::uint64_t number = 1; number <= 400; ++number) {
        // Each call sends a full first piece, so keeping the refused ones would take 398 MiB.
        auto [first, data] = opening(number, shell::ipc_max_call_size);
        auto outcome = calls.accept("main", first, data);
        if (outcome) {
            ++accepted;
            continue;
        }
        EXPECT_THAT(outcome.error(), testing::HasSubstr("was refused")) << number;
    }
    // The limit on declared bytes is reached before the one of eight calls: two calls of the
    // largest size fill it exactly, and the third is refused.
    EXPECT_EQ(accepted, 2u);
    EXPECT_EQ(calls.calls_in_progress(), 2u);
    // Their first pieces, not the 81 MB each declared.
    EXPECT_LE(calls.bytes_held(), 2 * ipc_piece_size);
}

TEST(Channel, grows_a_call_with_its_pieces_to_no_more_than_it_declared) {
    const auto recording = pattern(6 * ipc_piece_size + 777);
    Call raw;
    // Only the header is taken from `opening`; the body is the real recording, so the pieces carry
    // its bytes.
    raw.first = opening(13, recording.size()).first;
    raw.body.assign(recording.begin(), recording.end());
    const Call with_member = json_call(12, R"({"model":"/m"})", {{"wav", recording}});
    // The two kinds are collected in different buffers, a member's bytes in a vector and raw bytes
    // in the body string, so both have to be checked.
    for (const Call& call : {with_member, raw}) {
        SCOPED_TRACE(call.first.call);
        CallAssembler calls;
        std::size_t held_after_first = 0;
        std::optional<Payload> done;
        for (std::uint64_t i = 0; i < call.first.count; ++i) {
            auto outcome = calls.accept("main", call.header(i), call.piece(i));
            ASSERT_TRUE(outcome) << outcome.error();
            if (i == 0) held_after_first = calls.bytes_held();
            // Moved rather than copied, so that the capacity checked below is that of the buffer
            // the assembler filled.
            if (auto* payload = std::get_if<Payload>(&*outcome)) done = std::move(*payload);
        }
        // Over six pieces are declared at this point but only one has arrived.
        EXPECT_LT(held_after_first, 2 * ipc_piece_size) << "the whole declared size was taken at once";
        ASSERT_TRUE(done);
        const std::size_t capacity =
            done->kind == Payload::Kind::bytes ? done->body.capacity() : done->binary[0].bytes.capacity();
        // The capacity and not just the size: a buffer that simply doubled from one piece would
        // end at 8 MiB for these 6292233 bytes.
        EXPECT_EQ(capacity, recording.size());
    }
}

TEST(Channel, keeps_the_calls_of_two_windows_apart) {
    // Both calls have the number 9 and differ in text and length, so a mix-up between the windows
    // would show in the payload.
    const Call a = json_call(9, R"({"text":"a"})", {{"wav", pattern(ipc_piece_size + 3)}});
    const Call b = json_call(9, R"({"text":"b"})", {{"wav", pattern(ipc_piece_size + 5)}});
    CallAssembler calls;
    ASSERT_TRUE(calls.accept("main", a.header(0), a.piece(0)));
    ASSERT_TRUE(calls.accept("other", b.header(0), b.piece(0)));
    // Finished in the opposite order to the one they were opened in, so each last piece has to
    // find its call by window as well as number.
    auto done_b = calls.accept("other", b.header(1), b.piece(1));
    auto done_a = calls.accept("main", a.header(1), a.piece(1));
    ASSERT_TRUE(done_a && done_b);
    EXPECT_EQ(std::get<Payload>(*done_a).body, R"({"text":"a"})");
    EXPECT_EQ(std::get<Payload>(*done_b).binary[0].bytes.size(), ipc_piece_size + 5);
}

// A member sent as bytes must read exactly as the JSON array of those numbers
// would: the same values and the same messages.
TEST(Channel, members_sent_as_bytes_decode_as_their_json_arrays) {
    struct Case {
        std::string json;
        std::vector<shell::BinaryMember> binary;
    };
    const std::vector<Case> cases = {
        {R"({"executable":"/e","model":"/m"})", {{"wav", {82, 73, 70, 70, 0, 255}}}},
        {R"({})", {{"wav", {}}}},
        {R"({"wav":"not bytes","executable":"/e"})", {{"wav", {1, 2}}}},      // the bytes win
        {R"({"wav":[1,2],"executable":"/e"})", {{"executable", {47, 101}}}},  // a string that came as bytes
        {R"( { "model" : "/m" } )", {{"wav", {9}}, {"model", {}}}},
        {R"({"executable":"/e"})", {{"other", {1}}}},  // wav missing
        {R"({"language":"en","translate":true})", {{"language", {101, 110}}, {"translate", {1}}}},
    };
    for (const auto& c : cases) {
        // The same arguments are decoded twice: from the text with its members still apart, and
        // from the single JSON text that `payload_as_json` makes of both.
        Payload split{Payload::Kind::json, c.json, c.binary};
        auto text = shell::payload_as_json(split);
        ASSERT_TRUE(text) << c.json << ": " << text.error();
        Payload whole{Payload::Kind::json, *text, {}};
        shell::ArgDecoder from_split(split, "transcribe_audio"), from_text(whole, "transcribe_audio");
        // Whole results are compared, errors included, so where `wav` is missing or has the wrong
        // type both ways must fail with the same words. Which value is right isn't stated here,
        // only that the two agree.
        EXPECT_EQ(from_split.bytes("wav"), from_text.bytes("wav")) << *text;
        EXPECT_EQ(from_split.string("executable"), from_text.string("executable")) << *text;
        EXPECT_EQ(from_split.string("model"), from_text.string("model")) << *text;
        EXPECT_EQ(from_split.optional_string("language"), from_text.optional_string("language")) << *text;
        EXPECT_EQ(from_split.optional_boolean("translate"), from_text.optional_boolean("translate")) << *text;
    }
}

TEST(Channel, reads_the_json_text_before_members_sent_as_bytes) {
    // The `wav` bytes are intact, but the JSON text breaks off. Asking for `wav` must still fail,
    // as it would if the bytes were part of that text.
    Payload broken{Payload::Kind::json, R"({"executable":)", {{"wav", {1}}}};
    shell::ArgDecoder args(broken, "transcribe_audio");
    auto wav = args.bytes("wav");
    ASSERT_FALSE(wav);
    EXPECT_THAT(wav.error(), testing::StartsWith("invalid args `wav` for command `transcribe_audio`: the payload is not valid JSON"));
    EXPECT_FALSE(shell::payload_as_json(broken));
    // Valid JSON, but an array has no place for a member with a key, so the two can't be merged.
    Payload not_object{Payload::Kind::json, "[1]", {{"wav", {1}}}};
    EXPECT_EQ(shell::payload_as_json(not_object).error(), "the payload with members sent as bytes is not a JSON object");
}

TEST(Channel, hands_a_recording_on_without_copying_it) {
    Payload payload{Payload::Kind::json, "{}", {{"wav", pattern(1000)}}};
    // Noted before decoding; a copy would have an address of its own, so equal pointers prove that
    // the recording's bytes stayed where they were.
    const std::uint8_t* stored = payload.binary[0].bytes.data();
    shell::ArgDecoder args(payload, "transcribe_audio");
    auto wav = args.bytes("wav");
    ASSERT_TRUE(wav);
    EXPECT_EQ(wav->data(), stored);
}

}  // namespace
