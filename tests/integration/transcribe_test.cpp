// A recording made the way the page makes it goes through the real window, the
// real IPC and the real whisper-cli, and the transcript comes back to the page.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "fixture.h"
#include "target.h"

namespace fs = std::filesystem;
using nlohmann::json;
using harness::cached_whisper_cli;
using harness::shell_quoted;

namespace {

class ScratchDir {
public:
    ScratchDir() : path_(fs::temp_directory_path() / ("quenwix-transcribe-" + std::to_string(getpid()))) {
        fs::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

}  // namespace

TEST_F(WindowTest, the_page_gets_the_transcript_of_a_recording_from_the_real_engine) {
    const fs::path engine = cached_whisper_cli();
    if (!fs::exists(engine)) GTEST_SKIP() << "no whisper-cli at " << engine << "; scripts/whisper-cli builds it";

    ScratchDir scratch;
    const fs::path spoken = scratch.path() / "spoken.wav", recording = scratch.path() / "recording.wav";
    const fs::path model = scratch.path() / "phrase.bin";
    const std::string phrase = "Dictation reaches the page.";
    ASSERT_EQ(std::system(("espeak-ng -w " + shell_quoted(spoken) + " 'hello from the window'").c_str()), 0);
    ASSERT_EQ(std::system(("sox " + shell_quoted(spoken) + " -r 16000 -c 1 -b 16 -e signed-integer " + shell_quoted(recording))
                              .c_str()),
              0);
    ASSERT_TRUE(harness::make_phrase_model(model, phrase));

    std::ifstream in(recording, std::ios::binary);
    std::vector<unsigned char> wav{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    json cases = json::array({{{"id", "transcript"},
                               {"command", "transcribe_audio"},
                               {"payload", {{"wav", wav}, {"executable", engine.string()}, {"model", model.string()}}}}});
    session.server().put("/cases.js", "window.cases = " + cases.dump() + ";\n");
    launch_with("invoke.html");

    json outcome = report("transcript", std::chrono::minutes(3));
    ASSERT_FALSE(outcome.is_null());
    EXPECT_EQ(outcome["ok"], true) << outcome.dump();
    EXPECT_EQ(outcome["value"], phrase) << outcome.dump();
}
