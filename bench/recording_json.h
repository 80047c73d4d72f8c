// A transcribe_audio payload as the page sends it: the recording as one JSON
// number per byte, then the two paths.
#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace bench {

inline std::string recording_json(std::size_t bytes, unsigned seed = 1) {
    static constexpr char head[] = R"({"wav":[)";
    static constexpr char tail[] = R"(],"executable":"/usr/bin/whisper-cli","model":"/m.bin"})";
    std::string text;
    // At most four characters an element: the text never grows past this, so
    // holding it costs no more than its own length.
    text.reserve(sizeof head + 4 * bytes + sizeof tail);
    text += head;
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    // A real WAV file starts with its marker.
    static constexpr unsigned char riff[] = {'R', 'I', 'F', 'F'};
    char digits[4];
    for (std::size_t i = 0; i < bytes; ++i) {
        unsigned value = i < sizeof riff ? riff[i] : static_cast<unsigned>(byte(random));
        char* end = digits + sizeof digits;
        char* p = end;
        do {
            *--p = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value);
        if (i) text += ',';
        text.append(p, end);
    }
    text += tail;
    return text;
}

}  // namespace bench
