/*
 * Checks the decoder that turns the text of a JSON array into bytes, both directly with each
 * kernel the processor offers and through shell::ArgDecoder as a call would reach it. Expected
 * values come from a general JSON parser or are built next to the text, and all kernels must give
 * the same bytes and the same error text. The inputs are shaped around the places where reading in
 * blocks can go wrong: the end of the text, block edges, and white space or faults inside a block.
 */
#include "shell/src/byte_array.h"

#include <gtest/gtest.h>

#include "payload_text.h"
#include "shell/args.h"

#include <nlohmann/json.hpp>
#include <random>

namespace {

using test::ExactCopy;
using test::json;
using test::recording;
using test::repeated;

// Every byte-array kernel this processor runs, so that each is tested here.
std::vector<shell::detail::ByteKernel> kernels() {
    // A kernel the processor lacks is left out rather than failed, so on such a machine the loops
    // below cover fewer kernels. A new kernel has to be added to this list by hand to be tested.
    std::vector<shell::detail::ByteKernel> available;
    for (auto kernel : {shell::detail::ByteKernel::portable, shell::detail::ByteKernel::ssse3})
        if (shell::detail::byte_kernel_available(kernel)) available.push_back(kernel);
    return available;
}

// Used only in failure messages. Anything other than ssse3 is called portable, so a further kernel
// needs a name here.
std::string kernel_name(shell::detail::ByteKernel kernel) {
    return kernel == shell::detail::ByteKernel::ssse3 ? "ssse3 kernel" : "portable kernel";
}

// The reference: the general-purpose reader, one element at a time.
std::vector<std::uint8_t> reference_decode(const std::string& text) {
    std::vector<std::uint8_t> bytes;
    // Meant for valid arrays only: the conversion to a byte does not check the range, so 256 would
    // quietly become 0, while malformed text throws.
    for (const auto& element : nlohmann::json::parse(text)) bytes.push_back(element.get<std::uint8_t>());
    return bytes;
}

TEST(DecodeByteArray, equals_the_reference_decode_of_a_large_recording) {
    // The fixed seed makes each run decode the same text, so a failure can be repeated.
    std::mt19937 random(42);
    // Draws int and not a byte type, which the standard distribution does not support;
    // std::to_string needs a number anyway.
    std::uniform_int_distribution<int> byte(0, 255);
    std::string text = "[";
    for (int i = 0; i < 1'000'000; ++i) {
        if (i) text += ',';
        // True ten times in the million, first at i = 99,999. The space lands after the comma,
        // where JSON allows it.
        if (i % 100'000 == 99'999) text += " \n";  // the odd white space takes the general path
        text += std::to_string(byte(random));
    }
    text += "]";
    auto reference = reference_decode(text);
    for (auto kernel : kernels()) {
        // The decoder is run without a count and with the exact one, and the outcome must not
        // depend on which it was given.
        for (std::size_t count : {shell::detail::unknown_count, reference.size()}) {
            auto decoded = shell::detail::decode_byte_array(text, count, kernel);
            ASSERT_TRUE(decoded) << kernel_name(kernel) << ": " << decoded.error();
            EXPECT_EQ(*decoded, reference) << kernel_name(kernel);
        }
    }

    // The same through a payload, where the array's length is known in advance.
    auto payload = json(R"({"wav":)" + text + R"(,"executable":"e","model":"m"})");
    shell::ArgDecoder args(payload, "transcribe_audio");
    auto wav = args.bytes("wav");
    ASSERT_TRUE(wav) << wav.error();
    EXPECT_EQ(*wav, reference);
}

TEST(DecodeByteArray, decodes_every_short_length_up_to_the_end_of_the_text) {
    // The fast path reads eight bytes at a time; the tail of the text must
    // neither be read past nor dropped.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> byte(0, 255);
    // Lengths 0 to 39 include the empty array and several that are not a multiple of eight
    // elements. The random values have one to three digits, so the end of the text also falls at
    // varying distances from the last full read.
    for (int length = 0; length < 40; ++length) {
        std::string text = "[";
        for (int i = 0; i < length; ++i) text += (i ? "," : "") + std::to_string(byte(random));
        text += "]";
        for (auto kernel : kernels()) {
            // The second form shifts the array by one byte and leaves a space after the bracket.
            // White space does not change the value, so the reference is taken from the unframed
            // text both times.
            for (const std::string& framed : {text, " " + text + " "}) {
                auto decoded = shell::detail::decode_byte_array(framed, shell::detail::unknown_count, kernel);
                ASSERT_TRUE(decoded) << kernel_name(kernel) << ", " << framed << ": " << decoded.error();
                EXPECT_EQ(*decoded, reference_decode(text)) << kernel_name(kernel) << ", " << framed;
            }
        }
    }
}

TEST(DecodeByteArray, finds_a_wrong_element_deep_inside_a_long_array) {
    // Long arrays are read in blocks; a fault inside one must still be found
    // and named by its own index, whichever byte of a block it falls on.
    struct Case {
        std::string element;
        std::string found;  // empty: the array is valid JSON and decodes
    };
    const std::vector<Case> cases = {
        {"256", "256"}, {"1000", "1000"}, {"300", "300"}, {"-1", "-1"}, {"2.5", "2.5"}, {"7e1", "7e1"},
        {"\"x\"", "a string"}, {"[]", "an array"}, {" 9", ""}, {"255", ""}, {"0", ""}, {"99 ", ""},
    };
    for (const auto& c : cases) {
        // The positions are the first and last of the 300 elements, both sides of 64, one before
        // 128, and some in between.
        for (int index : {0, 1, 17, 63, 64, 65, 127, 200, 298, 299}) {
            std::string elements;
            std::vector<std::uint8_t> expected;
            for (int i = 0; i < 300; ++i) {
                if (i) elements += ',';
                if (i == index) {
                    elements += c.element;
                    // std::stoi skips the space before " 9" and stops at the one after "99 ",
                    // giving 9 and 99.
                    if (c.found.empty()) expected.push_back(static_cast<std::uint8_t>(std::stoi(c.element)));
                } else {
                    // Counts 0 to 255 and starts again, so element 256 is 0 and element 299 is 43.
                    // Widths vary from one to three digits, and a shifted or dropped element shows
                    // up in the comparison.
                    elements += std::to_string(i % 256);
                    expected.push_back(static_cast<std::uint8_t>(i % 256));
                }
            }
            auto payload = recording(elements);
            shell::ArgDecoder args(payload, "transcribe_audio");
            auto through_payload = args.bytes("wav");
            std::string where = c.element + " at " + std::to_string(index);
            // Built for every case but used only for those with a fault. For "256" at 17 it ends
            // in "at index 17, found 256".
            std::string detail =
                "expected an integer from 0 to 255 at index " + std::to_string(index) + ", found " + c.found;
            if (c.found.empty()) {
                ASSERT_TRUE(through_payload) << where << ": " << through_payload.error();
                EXPECT_EQ(*through_payload, expected) << where;
            } else {
                ASSERT_FALSE(through_payload) << where;
                EXPECT_EQ(through_payload.error(), "invalid args `wav` for command `transcribe_audio`: " + detail);
            }
            for (auto kernel : kernels()) {
                // Without a payload there is no command to name, so the error is the bare detail,
                // lacking the "invalid args" prefix expected above.
                auto alone = shell::detail::decode_byte_array("[" + elements + "]", shell::detail::unknown_count, kernel);
                if (c.found.empty()) {
                    ASSERT_TRUE(alone) << kernel_name(kernel) << ", " << where << ": " << alone.error();
                    EXPECT_EQ(*alone, expected) << kernel_name(kernel) << ", " << where;
                } else {
                    ASSERT_FALSE(alone) << kernel_name(kernel) << ", " << where;
                    EXPECT_EQ(alone.error(), detail) << kernel_name(kernel);
                }
            }
        }
    }
}

TEST(DecodeByteArray, accepts_white_space_at_every_position_of_a_long_array) {
    // White space where a block of plain numbers ends sends the reader from
    // the block-wise path back to the general one at every possible offset.
    for (std::string_view space : {" ", "\n\t"}) {
        // Each "1," takes two bytes, so element i starts at offset 1 + 2i. White space goes there
        // or one byte later, and the two choices together cover every offset from 1 to 300.
        for (int before = 0; before < 150; ++before) {
            for (bool after_comma : {true, false}) {
                std::string elements;
                for (int i = 0; i < 300; ++i) {
                    if (i) elements += ',';
                    // For the first element there is no comma, and the white space directly
                    // follows the opening bracket.
                    if (i == before && after_comma) elements += space;
                    elements += "1";
                    if (i == before && !after_comma) elements += space;
                }
                std::string where = std::to_string(before) + (after_comma ? " after a comma" : " before a comma");
                // Confirms that the text is valid JSON in the first place, so a refusal further
                // down is the decoder's doing and not a slip in building the text.
                EXPECT_TRUE(shell::validate_json("[" + elements + "]")) << where;
                auto payload = recording(elements);
                shell::ArgDecoder args(payload, "transcribe_audio");
                auto wav = args.bytes("wav");
                ASSERT_TRUE(wav) << where << ": " << wav.error();
                EXPECT_EQ(*wav, std::vector<std::uint8_t>(300, 1)) << where;
                for (auto kernel : kernels()) {
                    auto alone = shell::detail::decode_byte_array("[" + elements + "]", shell::detail::unknown_count,
                                                                  kernel);
                    ASSERT_TRUE(alone) << kernel_name(kernel) << ", " << where << ": " << alone.error();
                    EXPECT_EQ(*alone, std::vector<std::uint8_t>(300, 1)) << kernel_name(kernel) << ", " << where;
                }
            }
        }
    }
}

TEST(DecodeByteArray, refuses_text_that_is_not_one_array) {
    struct Case {
        std::string text;
        std::string error;
    };
    // Offsets count from the start of the text. In the block of commas, the bracket and 4,097
    // pairs take 1 + 8,194 bytes, so the first stray comma is at 8195. In the last case 1 + 64
    // bytes put the end at 65.
    const std::vector<Case> cases = {
        {"", "unexpected end of input, expected an array of integers from 0 to 255 at byte offset 0"},
        {"\"RIFF\"", "invalid type: string, expected an array of integers from 0 to 255"},
        {"12", "invalid type: number `12`, expected an array of integers from 0 to 255"},
        {"[1,2", "unexpected end of input, expected ',' or ']' at byte offset 4"},
        {"[1,,2]", "unexpected ',', expected an integer at byte offset 3"},
        {"[1,2]]", "unexpected ']' after the array at byte offset 5"},
        {"[1;2]", "expected ',' or ']', found ';' at byte offset 2"},
        // A block of commas after 4,097 elements, which filled the output up
        // to 63 bytes from its end: a kernel that wrote the block's values
        // before checking it wrote past the buffer.
        {"[" + repeated("0,", 4097) + std::string(64, ',') + "0]",
         "unexpected ',', expected an integer at byte offset 8195"},
        {"[" + repeated("1,", 32), "unexpected end of input, expected an integer at byte offset 65"},
    };
    for (const auto& c : cases) {
        ExactCopy text(c.text);
        for (auto kernel : kernels()) {
            auto result = shell::detail::decode_byte_array(text.view(), shell::detail::unknown_count, kernel);
            ASSERT_FALSE(result) << kernel_name(kernel) << ", " << c.text.substr(0, 40);
            // Only the first 40 characters are shown, as one of the texts is over 8,000 long.
            EXPECT_EQ(result.error(), c.error) << kernel_name(kernel) << ", " << c.text.substr(0, 40);
        }
        // The public function takes no kernel or count, and its error text must be the same as
        // that of each kernel.
        auto through_fastest = shell::decode_byte_array(text.view());
        ASSERT_FALSE(through_fastest);
        EXPECT_EQ(through_fastest.error(), c.error);
    }
}

}  // namespace
