// The start of a benchmark in the real window under Xvfb: the integration
// tests' session with the benchmark's page served and the application on it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "harness.h"
#include "platform/expected.h"

namespace bench {

// A file the page server holds for the run: its path and content.
using PageFile = std::pair<std::string, std::string>;

// Prepares the session, serves `directory` (when given) with `files` put over
// it, and starts the application. The error is the failed step's.
inline std::expected<void, std::string> start_session(harness::Session& session,
                                                      const harness::Session::Options& options,
                                                      const std::vector<PageFile>& files,
                                                      const std::filesystem::path& directory = {}) {
    TRY(session.prepare(options));
    if (!directory.empty()) session.server().serve_directory(directory);
    for (const auto& [path, content] : files) session.server().put(path, content);
    return session.launch();
}

// The built page (`dist`/index.html) with `tags` added at the end of its head.
inline std::expected<std::string, std::string> built_page_with(const std::filesystem::path& dist,
                                                                std::string_view tags) {
    const std::filesystem::path index_path = dist / "index.html";
    if (!std::filesystem::exists(index_path))
        return ::fail(index_path.string() + " is missing; build the page (make page)");
    std::string index = harness::read_text_file(index_path);
    const auto head_end = index.find("</head>");
    if (head_end == std::string::npos) return ::fail(index_path.string() + " has no </head>");
    index.insert(head_end, tags);
    return index;
}

}  // namespace bench
