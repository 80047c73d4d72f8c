// The speech models Quenwix offers to download, in one table. Each file is
// pinned to one revision of the model repository and known by its exact size
// and SHA-256, so a download can tell the model from anything else.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quenwix {

struct CatalogueModel {
    std::string key;          // what the page names it by: "base", "small", "tiny.en"
    std::string file;         // its file name in the model directory
    std::uint64_t bytes = 0;  // exact
    std::string sha256;       // 64 lowercase hexadecimal digits
    std::string description;  // one line for the page
    std::string url;
};

using Catalogue = std::vector<CatalogueModel>;

// The product's catalogue.
const Catalogue& model_catalogue();

// The model the application looks for and downloads when none is chosen.
inline constexpr std::string_view default_model_key = "base";

// The address the default model is downloaded from (a build setting, pinned
// to the catalogue's revision unless a packager points it elsewhere).
std::string_view default_model_url();

// The entry whose key or file name is `name`; null when there is none.
const CatalogueModel* find_model(const Catalogue& catalogue, std::string_view name);

}  // namespace quenwix
