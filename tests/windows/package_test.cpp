// The Windows zip as a user unpacks it: its quenwix.exe, started from a fresh
// folder (on the WebView2 double, as everywhere under Wine), finds the engine
// the zip carries in speech\ and transcribes with it; and that engine, run by
// itself, says which of its CPU libraries it chose on this machine.
// scripts/wine-tests unpacks the zip and makes the model and the recording.
#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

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
    // GetEnvironmentVariableW returns the length without the terminator when the value fits, the
    // size it needs when it doesn't, and 0 when the variable is unset or empty. A result of 4096
    // or more therefore means the buffer holds no usable path, and it gives nullopt just as an
    // unset variable does.
    wchar_t value[4096];
    const DWORD length = GetEnvironmentVariableW(L"QUENWIX_TEST_PACKAGE_DIR", value, 4096);
    if (length == 0 || length >= 4096) return std::nullopt;
    return fs::path(std::wstring(value, length));
}

// The quenwix-engine.exe processes started from `folder`.
int engines_running_from(const fs::path& folder) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    // A failed snapshot returns -1 rather than 0, so engines_end doesn't take it for "no engines
    // left" and a test expecting one engine fails.
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    int count = 0;
    // The initialiser fills dwSize, the first member; Process32FirstW fails if it isn't set.
    PROCESSENTRY32W entry{sizeof entry};
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (_wcsicmp(entry.szExeFile, L"quenwix-engine.exe") != 0) continue;
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
        // A process that can't be opened, for instance because it has just ended, is left out of
        // the count.
        if (!process) continue;
        wchar_t image[MAX_PATH * 4];
        // On input this is the buffer's capacity in characters, and the call overwrites it with
        // the length of the path, so it is set afresh for each process.
        DWORD length = MAX_PATH * 4;
        // Comparing only the first folder.native().size() characters, ignoring case, also counts
        // engines in subfolders such as speech\.
        if (QueryFullProcessImageNameW(process, 0, image, &length) &&
            _wcsnicmp(image, folder.c_str(), folder.native().size()) == 0)
            ++count;
        CloseHandle(process);
    }
    CloseHandle(snapshot);
    return count;
}

// Whether the engines started from `folder` are all gone within `limit`.
bool engines_end(const fs::path& folder, std::chrono::milliseconds limit) {
    // The count is taken before the clock is checked, so even a zero limit gets one look; the 50
    // ms sleep can carry the wait slightly past the limit.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (engines_running_from(folder) != 0) {
        if (std::chrono::steady_clock::now() > until) return false;
        Sleep(50);
    }
    return true;
}

std::string read_file(const fs::path& path) {
    // Binary mode keeps the WAV bytes intact, since text mode on Windows would turn CR LF into LF
    // and stop at a 0x1A byte. A file that can't be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class WindowsPackage : public testing::Test {
protected:
    void SetUp() override {
        auto dir = prepared();
        // A skip or a failed assertion in SetUp keeps the test body from running, so the tests can
        // rely on dir_ being set.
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
    // The environment has to be changed before DoubleRun starts quenwix.exe, because a process
    // receives its environment when it is created.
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
    // The executable is passed exactly as speech_setup answered it, so this runs the engine that
    // was found, not a path the test built.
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
    // The TRUE makes the two file handles inheritable; the engine gets them only because
    // CreateProcessW is also told to inherit handles.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out = CreateFileW(transcript.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    HANDLE err = CreateFileW(log.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out;
    startup.hStdError = err;
    // The quotes keep paths with spaces as single arguments. The string must be writable, since
    // CreateProcessW may modify its command line, hence line.data() below.
    std::wstring line = L"\"" + engine.native() + L"\" -m \"" + (dir_ / L"phrase.bin").native() + L"\" -f \"" +
                        (dir_ / L"tone.wav").native() + L"\" -l en -nt";
    PROCESS_INFORMATION process{};
    const auto started = std::chrono::steady_clock::now();
    const BOOL created = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                        nullptr, &startup, &process);
    // The engine holds its own inherited copies, so closing these doesn't cut off its output.
    CloseHandle(out);
    CloseHandle(err);
    ASSERT_TRUE(created) << "cannot start " << utf8(engine) << ": error " << GetLastError();
    ASSERT_EQ(WaitForSingleObject(process.hProcess, 120'000), WAIT_OBJECT_0) << "the engine did not end in 120 s";
    // Starting at 1 makes the check for 0 fail if the exit code can't be read. It has to be read
    // before the process handle is closed.
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);

    const std::string errors = read_file(log);
    EXPECT_EQ(code, 0u) << errors;
    // A substring search, so line breaks or spaces around the phrase don't matter.
    EXPECT_NE(read_file(transcript).find(phrase_), std::string::npos) << read_file(transcript);
    std::smatch chosen;
    // A log line "loaded CPU backend from C:\x\ggml-cpu-haswell.dll" gives "haswell" as chosen[1].
    // The match points into errors, which must therefore outlive chosen.
    ASSERT_TRUE(std::regex_search(errors, chosen, std::regex(R"(loaded CPU backend from .*ggml-cpu-([a-z0-9_]+)\.dll)")))
        << "the engine's log names no CPU library: " << errors;
    std::cout << "[          ] the packaged engine under Wine chose ggml-cpu-" << chosen[1] << " and took "
              << took.count() << " ms\n";
}

// The engine the zip carries stays loaded between dictations: both calls give
// the phrase, Settings' status names the model it holds, and whether the
// window is closed or quenwix.exe is ended at once, no engine outlives it.
TEST_F(WindowsPackage, the_warm_engine_keeps_the_model_and_ends_with_quenwix) {
    windows_fixture::ScopedEnv env;
    env.unset(L"QUENWIX_WHISPER_CLI");
    env.unset(L"QUENWIX_WHISPER_MODEL");
    const std::string model = utf8(dir_ / L"phrase.bin");
    // Each pass starts its own quenwix.exe on a new TempTree, so the second way of ending it is
    // tested on a separate run.
    for (const bool closed : {true, false}) {
        SCOPED_TRACE(closed ? "window closed" : "quenwix.exe ended");
        TempTree tree;
        DoubleRun run(tree, dir_ / L"zip");
        ASSERT_TRUE(run.started()) << "quenwix.exe did not start";
        ASSERT_TRUE(run.take("navigated")) << "the window never navigated; its errors: " << run.errors();
        Page page(run, std::string(shell::page_http_origin) + "/");
        auto setup = page.invoke("speech_setup", json::object());
        ASSERT_TRUE(setup.ok) << setup.error;

        for (int call = 0; call < 2; ++call) {
            auto answer = page.invoke("transcribe_audio", {{"executable", setup.value["engine"]}, {"model", model}},
                                      {{"wav", wav_}});
            ASSERT_TRUE(answer.ok) << answer.error << "; " << run.errors();
            EXPECT_EQ(answer.value, phrase_);
        }
        auto status = page.invoke("engine_status", json::object());
        ASSERT_TRUE(status.ok) << status.error;
        EXPECT_EQ(status.value, json({{"loaded", true}, {"model", model}}));
        // Exactly one: a second engine would mean the second call started another instead of
        // reusing the first, and 0 that the engine had not stayed loaded.
        EXPECT_EQ(engines_running_from(run.folder()), 1);

        // The unbraced else binds to this if because gtest's macros are written to guard against a
        // dangling else.
        if (closed) EXPECT_EQ(run.close(), 0u);
        else ASSERT_TRUE(run.kill());
        EXPECT_TRUE(engines_end(run.folder(), 10s)) << "an engine outlived quenwix.exe";
    }
}

}  // namespace

