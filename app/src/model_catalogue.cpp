/*
 * Builds the table of downloadable speech models and finds entries in it. The table is made once,
 * on first use, by a helper that works out each download address. A lookup walks the catalogue it
 * is handed and returns a pointer into it, so that catalogue must outlive the pointer and stay
 * unchanged meanwhile.
 */
#include "model_catalogue.h"

namespace quenwix {

namespace {

// One revision of the model repository: a file there never changes, so its
// size and hash below stay true.
constexpr std::string_view pinned_revision =
    "https://huggingface.co/ggerganov/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1/";

CatalogueModel entry(std::string key, std::string file, std::uint64_t bytes, std::string sha256,
                     std::string description) {
    // Must come before the return below, which moves `key` and `file` away. Only the default key
    // takes the build's address, and that address must serve the bytes and hash listed for it;
    // "tiny" gets the pinned revision followed by "ggml-tiny.bin".
    std::string url = key == default_model_key ? std::string(default_model_url()) : std::string(pinned_revision) + file;
    return {std::move(key), std::move(file), bytes, std::move(sha256), std::move(description), std::move(url)};
}

}  // namespace

std::string_view default_model_url() { return QUENWIX_MODEL_URL; }

const Catalogue& model_catalogue() {
    // Static, so concurrent first calls build it once and pointers to its entries stay good
    // between calls.
    static const Catalogue catalogue = {
        entry("tiny", "ggml-tiny.bin", 77691713, "be07e048e1e599ad46341c8d2a135645097a538221678b7acdd1b1919c6e1b21",
              "Fastest, least accurate; multilingual."),
        entry("tiny.en", "ggml-tiny.en.bin", 77704715,
              "921e4cf8686fdd993dcd081a5da5b6c365bfde1162e72b08d75ac75289920b1f",
              "Fastest, least accurate; English only."),
        entry("base", "ggml-base.bin", 147951465, "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe",
              "Fast, fair accuracy; multilingual. The default."),
        entry("base.en", "ggml-base.en.bin", 147964211,
              "a03779c86df3323075f5e796cb2ce5029f00ec8869eee3fdfb897afe36c6d002",
              "Fast, fair accuracy, better than base in English; English only."),
        entry("base-q8_0", "ggml-base-q8_0.bin", 81768585,
              "c577b9a86e7e048a0b7eada054f4dd79a56bbfa911fbdacf900ac5b567cbb7d9",
              "Base quantised: about as accurate, half the size; multilingual."),
        entry("small", "ggml-small.bin", 487601967, "1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b",
              "Slower, good accuracy; multilingual."),
        entry("large-v3-turbo-q5_0", "ggml-large-v3-turbo-q5_0.bin", 574041195,
              "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2",
              "Slowest here, best accuracy; multilingual."),
    };
    return catalogue;
}

const CatalogueModel* find_model(const Catalogue& catalogue, std::string_view name) {
    // Exact and case-sensitive: "base" and "ggml-base.bin" give the same entry, "Base" gives null.
    for (const auto& model : catalogue)
        if (model.key == name || model.file == name) return &model;
    return nullptr;
}

}  // namespace quenwix
