// From a page's call to its reply on quenwix.exe under Wine with the WebView2
// double (tests/windows/webview2_double): a transcribe_audio call whose
// recording, a Uint8Array, crosses as web messages in 1 MiB pieces of base64
// and which fails its path check right after decoding. Under Wine and with the
// test playing the page through a pipe, the figures are for comparison only;
// the time the back end's message handlers take (parsing, decoding, putting
// the call together) is given apart from the rest.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "../bench_support.h"
#include "double_window.h"

namespace {

using namespace double_window;

std::string recording(std::size_t size) {
    std::string wav(size, '\0');
    for (std::size_t i = 0; i < size; ++i) wav[i] = static_cast<char>(i * 31 + i / 4099);
    std::copy_n("RIFF", 4, wav.begin());
    std::copy_n("WAVE", 4, wav.begin() + 8);
    return wav;
}

}  // namespace

int main() {
    TempTree tree;
    DoubleRun run(tree);
    if (!run.started() || !run.take("navigated")) {
        std::fprintf(stderr, "channel_wine_bench: quenwix.exe did not start on the double: %s\n", run.errors().c_str());
        return 1;
    }
    Page page(run);
    const json paths = {{"executable", "C:\\no such folder\\whisper-cli.exe"}, {"model", "C:\\no such folder\\m.bin"}};
    int status = 0;
    for (const auto& [size, runs] : {std::pair<std::size_t, int>{1'000'000, 9}, {20'000'000, 5}}) {
        const std::string wav = recording(size);
        std::vector<double> times, handler_times;
        std::string reply;
        for (int i = 0; i < runs; ++i) {
            page.take_handler_time();
            const auto start = std::chrono::steady_clock::now();
            Answer answer = page.invoke("transcribe_audio", paths, {{"wav", wav}});
            times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            handler_times.push_back(std::chrono::duration<double, std::milli>(page.take_handler_time()).count());
            reply = answer.ok ? answer.value.dump() : answer.error;
            // An argument error would mean the recording did not arrive as sent.
            if (answer.ok || reply.starts_with("invalid args")) status = 1;
        }
        std::printf("transcribe_audio, %zu-byte Uint8Array, call to reply: median %.0f ms (min %.0f, max %.0f, %d runs); "
                    "in the back end's message handlers: median %.0f ms\n",
                    size, bench::median(times), std::ranges::min(times), std::ranges::max(times), runs,
                    bench::median(handler_times));
        std::printf("  reply: %s\n", reply.substr(0, 160).c_str());
    }
    const auto code = run.close();
    if (code != std::optional<DWORD>(0)) status = 1;
    return status;
}
