// The page as built, served with an observer that reports each state it
// shows, so that a test of a whole dictation acts when a user would.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "harness.h"

namespace harness {

inline std::filesystem::path built_page_dir() { return source_dir() / "dist"; }

// Every state the page may show, in the order a dictation goes through them.
inline constexpr const char* page_states[] = {
    "Opening the microphone…", "Listening…", "Not recording", "Transcribing…", "Nothing was heard",
    "Not transcribed",         "Inserting…", "Inserted",      "Not inserted",
};

// Serves the built page; the page reports "state:<state>" at each change, and
// "page-ready" once the speech setup has come back and recording can start.
inline void serve_built_page(PageServer& server) {
    const std::filesystem::path dist = built_page_dir();
    server.serve_directory(dist);
    std::string index = read_text_file(dist / "index.html");
    index.insert(index.find("</head>"), R"(<script src="/report.js"></script>
<script type="module" src="/observer.js"></script>
)");
    server.put("/", index);
    server.put("/report.js", read_text_file(pages_dir() / "report.js"));
    server.put("/observer.js", R"(
const state = document.getElementById("state");
new MutationObserver(() => report("state:" + state.textContent, true))
  .observe(state, { childList: true, characterData: true, subtree: true });
// Ready once the speech setup has come back and the record button can be used.
const record = document.getElementById("record");
const ready = setInterval(() => {
  if (record.disabled) return;
  clearInterval(ready);
  report("page-ready", true);
}, 50);
)");
}

// The states the page went through, for whoever looks into a failure.
inline std::string states_seen(PageServer& server) {
    std::string seen;
    for (const char* state : page_states)
        if (server.wait_reports(std::string("state:") + state, 1, std::chrono::milliseconds(0)))
            seen += std::string(" ") + state;
    return "the page showed:" + seen;
}

}  // namespace harness
