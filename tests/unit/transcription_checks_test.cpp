// The runner's checks of a recording and of the engine's path, before anything
// is written or started.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/src/transcription.h"

namespace {

using quenwix::is_absolute_posix_path;
using quenwix::is_absolute_windows_path;
using quenwix::is_acceptable_recording;

// Gives zero bytes with the markers at offsets 0 and 8. The size must be at least 12 for
// four-letter markers, or the second copy writes past the end, which is why the empty case below
// is a plain {} and not recording(0).
std::vector<std::uint8_t> recording(std::size_t size, std::string riff = "RIFF", std::string wave = "WAVE") {
    std::vector<std::uint8_t> bytes(size, 0);
    std::copy(riff.begin(), riff.end(), bytes.begin());
    std::copy(wave.begin(), wave.end(), bytes.begin() + 8);
    return bytes;
}

TEST(RecordingCheck, takes_size_and_markers_only) {
    // The right marker stands at byte 12 and a wrong one at byte 8, so a check that searched the
    // header instead of looking at byte 8 would accept it.
    auto wave_elsewhere = recording(64, "RIFF", "wave");
    std::copy_n("WAVE", 4, wave_elsewhere.begin() + 12);
    auto odd_header = recording(44);
    std::fill_n(odd_header.begin() + 4, 4, 0xFF);    // RIFF size says nothing to us
    std::fill_n(odd_header.begin() + 12, 32, 0xAB);  // nor does a garbled format chunk

    // Both limits are inclusive: 44 and 20,000,000 bytes pass, while 43 and 20,000,001 fail.
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool accepted;
    } cases[] = {
        {"empty", {}, false},
        {"43 bytes", recording(43), false},
        {"44 bytes", recording(44), true},
        {"20,000,000 bytes", recording(20'000'000), true},
        {"20,000,001 bytes", recording(20'000'001), false},
        {"lower-case riff", recording(44, "riff"), false},
        {"RIFX", recording(44, "RIFX"), false},
        {"lower-case wave", recording(44, "RIFF", "wave"), false},
        {"WAVE at byte 12 only", wave_elsewhere, false},
        {"odd header", odd_header, true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_acceptable_recording(c.bytes), c.accepted) << c.name;
}

TEST(EnginePath, follows_the_windows_rule_for_absolute_paths) {
    struct Case {
        const char* path;
        bool absolute;
    } cases[] = {
        {R"(C:\whisper\whisper-cli.exe)", true},
        {"c:/whisper/whisper-cli.exe", true},
        {R"(z:\)", true},
        {R"(C:/Program Files\whisper\whisper-cli.exe)", true},
        {R"(\\server\share\whisper-cli.exe)", true},
        {"//server/share/whisper-cli.exe", true},
        {R"(\\server\share)", true},
        {R"(\\.\C:\whisper-cli.exe)", true},
        {R"(\\?\C:\whisper-cli.exe)", true},
        {R"(\\?\UNC\server\share\whisper-cli.exe)", true},
        {"C:whisper-cli.exe", false},
        {"C:", false},
        {R"(\whisper\whisper-cli.exe)", false},
        {"/usr/bin/whisper-cli", false},
        {"whisper-cli", false},
        {R"(.\whisper-cli.exe)", false},
        {R"(..\whisper-cli.exe)", false},
        {"", false},
        {R"(1:\whisper-cli.exe)", false},
        {R"(\\server)", false},
        {R"(\\server\)", false},
        {R"(\\)", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_absolute_windows_path(c.path), c.absolute) << c.path;
}

// The leading slash alone decides, so the bare root passes and a Windows drive path does not.
TEST(EnginePath, follows_the_posix_rule_for_absolute_paths) {
    struct Case {
        const char* path;
        bool absolute;
    } cases[] = {
        {"/usr/bin/whisper-cli", true},
        {"//usr/bin/whisper-cli", true},
        {"/", true},
        {"usr/bin/whisper-cli", false},
        {"./whisper-cli", false},
        {"whisper-cli", false},
        {"", false},
        {R"(C:\whisper-cli.exe)", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_absolute_posix_path(c.path), c.absolute) << c.path;
}

// One thread a physical core, at most 8; the command line says so only where
// whisper-cli would take another count by itself (the hardware threads, at
// most 4), so on two cores it stays as it was.
TEST(EngineThreads, uses_the_physical_cores_up_to_eight) {
    struct Case {
        int physical, hardware;
        // Empty where the command line names no count. With 4 cores and 8 hardware threads both
        // sides arrive at 4, so it is empty; with 8 and 8 the engine would take 4 by itself, so 8
        // is named. Counts of 0 still give one thread.
        std::optional<int> threads;
    } cases[] = {
        {2, 2, std::nullopt}, {1, 1, std::nullopt}, {4, 4, std::nullopt}, {4, 8, std::nullopt},
        {1, 2, 1},            {2, 4, 2},            {6, 12, 6},           {8, 16, 8},
        {16, 32, 8},          {64, 128, 8},         {0, 0, 1},            {8, 8, 8},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quenwix::engine_threads(c.physical, c.hardware), c.threads) << c.physical << " cores, " << c.hardware
                                                                             << " threads";
    // The thread option has to come after everything else: the list without it ends in the
    // recording, and the list with it is the same plus two entries.
    const auto plain = quenwix::engine_arguments("m.bin", {}, "out", "in.wav");
    auto with_threads = plain;
    with_threads.insert(with_threads.end(), {"-t", "6"});
    EXPECT_EQ(quenwix::engine_arguments("m.bin", {}, "out", "in.wav", 6), with_threads);
    EXPECT_EQ(plain.back(), "in.wav");
}

}  // namespace
