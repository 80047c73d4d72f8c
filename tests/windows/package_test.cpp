// The Windows zip as a user unpacks it: its quenwix.exe, started from a fresh
// folder (on the WebView2 double, as everywhere under Wine), finds the engine
// the zip carries in speech\ and transcribes with it; and that engine, run by
// itself, says which of its CPU libraries it chose on this machine.
// scripts/wine-tests unpacks the zip and makes the model and the recording.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>

#include "double_window.h"
#include "shell/config.h"

namespace {

using namespace double_window;
using windows_fixture::utf8;

// What scripts/wine-tests prepared: zip\ (the unpacked zip), phrase.bin (a
// model that always says the phrase in phrase.txt) and tone.wav.
std::optional<fs::path> prepared() {
    wchar_t value[4096];
    const DWORD length = GetEnvironmentVariableW(L"QUENWIX_TEST_PACKAGE_DIR", value, 4096);
    if (length == 0 || length >= 4096) return std::nullopt;
    return fs::path(std::wstring(value, length));
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class WindowsPackage : public testing::Test {
protected:
    void SetUp() override {
        auto dir = prepared();
        if (!dir) GTEST_SKIP() << "no unpacked zip; scripts/wine-tests prepares one from make package's zip";
        dir_ = *dir;
        ASSERT_TRUE(fs::exists(dir_ / L"zip" / L"quenwix.exe")) << utf8(dir_) << " holds no unpacked zip";
        phrase_ = read_file(dir_ / L"phrase.txt");
        wav_ = read_file(dir_ / L"tone.wav");
    }

    fs::path dir_;
    std::string phrase_;
    std::string wav_;
};

TEST_F(WindowsPackage, the_unpacked_zip_finds_and_runs_the_engine_it_carries) {
    // Nothing but the package can offer an engine.
    windows_fixture::ScopedEnv env;
    env.unset(L"QUENWIX_WHISPER_CLI");
    env.unset(L"QUENWIX_WHISPER_MODEL");
    env.set(L"PATH", L"C:\\windows\\system32;C:\\windows");

    TempTree tree;
    DoubleRun run(tree, dir_ / L"zip");
    ASSERT_TRUE(run.started()) << "quenwix.exe did not start";
    ASSERT_TRUE(run.take("navigated")) << "the window never navigated; its errors: " << run.errors();
    Page page(run, std::string(shell::page_http_origin) + "/");

    auto setup = page.invoke("speech_setup", json::object());
    ASSERT_TRUE(setup.ok) << setup.error;
    const fs::path engine = run.folder() / L"speech" / L"whisper-cli.exe";
    EXPECT_EQ(setup.value["engine"], utf8(engine)) << setup.value.dump();

    const auto started = std::chrono::steady_clock::now();
    auto answer = page.invoke("transcribe_audio",
                              {{"executable", setup.value["engine"]}, {"model", utf8(dir_ / L"phrase.bin")}},
                              {{"wav", wav_}});
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    ASSERT_TRUE(answer.ok) << answer.error << "; " << run.errors();
    EXPECT_EQ(answer.value, phrase_);
    std::cout << "[          ] transcribe_audio through the packaged engine: " << took.count() << " ms\n";
    run.close();
}

TEST_F(WindowsPackage, the_packaged_engine_names_the_cpu_library_it_chose) {
    const fs::path engine = dir_ / L"zip" / L"speech" / L"whisper-cli.exe";
    const fs::path transcript = dir_ / L"engine.out", log = dir_ / L"engine.err";
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out = CreateFileW(transcript.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    HANDLE err = CreateFileW(log.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out;
    startup.hStdError = err;
    std::wstring line = L"\"" + engine.native() + L"\" -m \"" + (dir_ / L"phrase.bin").native() + L"\" -f \"" +
                        (dir_ / L"tone.wav").native() + L"\" -l en -nt";
    PROCESS_INFORMATION process{};
    const auto started = std::chrono::steady_clock::now();
    const BOOL created = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                        nullptr, &startup, &process);
    CloseHandle(out);
    CloseHandle(err);
    ASSERT_TRUE(created) << "cannot start " << utf8(engine) << ": error " << GetLastError();
    ASSERT_EQ(WaitForSingleObject(process.hProcess, 120'000), WAIT_OBJECT_0) << "the engine did not end in 120 s";
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);

    const std::string errors = read_file(log);
    EXPECT_EQ(code, 0u) << errors;
    EXPECT_NE(read_file(transcript).find(phrase_), std::string::npos) << read_file(transcript);
    std::smatch chosen;
    ASSERT_TRUE(std::regex_search(errors, chosen, std::regex(R"(loaded CPU backend from .*ggml-cpu-([a-z0-9_]+)\.dll)")))
        << "the engine's log names no CPU library: " << errors;
    std::cout << "[          ] the packaged engine under Wine chose ggml-cpu-" << chosen[1] << " and took "
              << took.count() << " ms\n";
}

}  // namespace
