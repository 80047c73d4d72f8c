// quenwix.exe's window under Wine on a WebView2 double (tests/windows/
// webview2_double): the test plays the page, posting the web messages the
// bootstrap posts and reading what the back end posts back, and the double
// checks that the back end keeps to the runtime's rules (its thread, its
// message loop, every reference released, nothing else called).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include "WebView2.h"

#include <algorithm>
#include <sstream>
#include <thread>

#include "desktop.h"
#include "double_window.h"
#include "shell/channel.h"
#include "platform/wide_win32.h"

namespace {

using namespace double_window;
using windows_fixture::utf8;

std::string describe(const Answer& answer) {
    if (answer.acknowledged) return "acknowledged";
    return answer.ok ? "value " + answer.value.dump() : "error \"" + answer.error + "\"";
}

// The program the channel's tests run: the development build, whose page
// comes from the development server, or the release build, which carries its
// page and serves it from its own origin.
struct Build {
    const char* name;
    const wchar_t* program;
    std::string origin;
};

const Build development_build{"development", L"quenwix.exe", app_page};
const Build release_build{"release", L"quenwix_embedded.exe", "http://app.localhost/"};

// A folder holding the build's program as quenwix.exe; empty for the
// development build, which DoubleRun copies itself.
fs::path program_folder(const TempTree& tree, const Build& build) {
    if (build.origin == app_page) return {};
    const fs::path folder = tree.directory(L"program");
    fs::copy_file(windows_fixture::program_dir().parent_path() / build.program, folder / L"quenwix.exe");
    return folder;
}

class WebViewChannel : public testing::TestWithParam<Build> {
protected:
    const std::string& origin() const { return GetParam().origin; }
    bool carries_its_page() const { return GetParam().origin != app_page; }

    void SetUp() override {
        ASSERT_TRUE(run_.started()) << "quenwix.exe did not start";
        ASSERT_TRUE(run_.take("navigated")) << "the window never navigated; its errors: " << run_.errors();
    }

    // The window closes cleanly: exit 0, every reference to the double's
    // objects released once, nothing called off its thread or outside the
    // interfaces it models.
    void TearDown() override {
        if (HasFatalFailure()) return;
        for (const auto& violation : run_.seen("violation")) ADD_FAILURE() << "the double saw: " << violation;
        if (ended_) return;
        const auto code = run_.close();
        EXPECT_EQ(code, std::optional<DWORD>(0)) << run_.errors();
        auto ledger = run_.take("ledger", 30s);
        ASSERT_TRUE(ledger) << "the double did not report at the end";
        std::istringstream lines(ledger->body);
        std::string line;
        while (std::getline(lines, line)) EXPECT_TRUE(line.ends_with(" 0")) << "at shutdown: " << line;
    }

    TempTree tree_;
    bool ended_ = false;  // the program ended by itself; there is no window to close
    DoubleRun run_{tree_, program_folder(tree_, GetParam())};
    Page page_{run_, origin()};
};

INSTANTIATE_TEST_SUITE_P(Builds, WebViewChannel, testing::Values(development_build, release_build),
                         [](const testing::TestParamInfo<Build>& info) { return std::string(info.param.name); });

TEST_P(WebViewChannel, answers_the_page_over_web_messages_and_only_its_own_origin) {
    // Set up before the page's first document: messages on, the bootstrap's
    // message path in, and no request filter for calls.
    EXPECT_THAT(run_.seen("setting"), testing::Contains("IsWebMessageEnabled 1"));
    const auto scripts = run_.seen("document-script");
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_NE(scripts[0].find("chrome.webview"), std::string::npos);
    for (const auto& filter : run_.seen("filter")) EXPECT_EQ(filter.find("ipc."), std::string::npos) << filter;

    auto setup = page_.invoke("speech_setup", json::object());
    ASSERT_TRUE(setup.ok) << describe(setup);
    ASSERT_TRUE(setup.value.is_object()) << describe(setup);
    std::vector<std::string> keys;
    for (const auto& item : setup.value.items()) keys.push_back(item.key());
    EXPECT_THAT(keys, testing::UnorderedElementsAre("engine", "model", "model_url", "model_size_mb", "directory", "models"));

    // Events reach the page through ExecuteScript.
    auto listened = page_.invoke("plugin:event|listen", {{"event", "probe"}, {"target", {{"kind", "Any"}}}, {"handler", 77}});
    ASSERT_TRUE(listened.ok) << describe(listened);
    auto emitted = page_.invoke("plugin:event|emit", {{"event", "probe"}, {"payload", {{"a", 1}}}});
    ASSERT_TRUE(emitted.ok) << describe(emitted);
    auto script = run_.take("script", 10s);
    ASSERT_TRUE(script) << "no script ran in the page";
    EXPECT_EQ(script->body, "window.quenwix&&window.quenwix.__deliver(77," +
                                json({{"event", "probe"}, {"id", listened.value}, {"payload", {{"a", 1}}}}).dump() + ");");

    struct Case {
        std::string command;
        std::string error;
    } refused[] = {
        {"plugin:global-shortcut|register", "Command plugin:global-shortcut|register not allowed by ACL"},
        {"plugin:window|set_size", "Command plugin:window|set_size not allowed by ACL"},
        {"speech_Setup", "Command speech_Setup not found"},
    };
    for (const auto& c : refused) {
        auto answer = page_.invoke(c.command, json::object());
        EXPECT_FALSE(answer.ok) << c.command << ": " << describe(answer);
        EXPECT_EQ(answer.error, c.error);
    }

    // Another origin's document is refused before its message is read, and
    // gets no answer; a document of the application's origin at another path
    // is the application's.
    for (const std::string source : {"http://localhost:1421/", "https://localhost:1420/", "http://evil.localhost:1420/",
                                     "about:blank", "file:///C:/page.html"}) {
        const std::uint64_t call = page_.new_call();
        json message = page_.piece("speech_setup", call, 0, 1, "");
        message["size"] = 0;
        message["kind"] = "json";
        // Its reply would have been posted before the handlers returned.
        auto answer = page_.post(message, source, 0ms);
        EXPECT_FALSE(answer) << source << ": " << describe(*answer);
        EXPECT_FALSE(page_.last_read()) << source << ": the message was read";
    }
    const std::uint64_t call = page_.new_call();
    json message = page_.piece("speech_setup", call, 0, 1, "");
    message["size"] = 0;
    message["kind"] = "json";
    auto answer = page_.post(message, origin() + "settings/index.html?x=1#y");
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok) << describe(*answer);
    EXPECT_NE(run_.errors().find("A message from http://evil.localhost:1420 was refused"), std::string::npos)
        << run_.errors();
}

// A reload starts a new document, whose scripts know nothing of the old
// one's handlers: events for them must not reach it.
TEST_P(WebViewChannel, a_new_document_hears_only_its_own_listeners) {
    auto delivery = [](int handler, const json& id) {
        return "window.quenwix&&window.quenwix.__deliver(" + std::to_string(handler) + "," +
               json({{"event", "probe"}, {"id", id}, {"payload", 1}}).dump() + ");";
    };
    auto old = page_.invoke("plugin:event|listen", {{"event", "probe"}, {"target", {{"kind", "Any"}}}, {"handler", 5}});
    ASSERT_TRUE(old.ok) << describe(old);

    run_.send("navigate", "0 " + origin());
    ASSERT_TRUE(run_.take("navigated", 10s));
    auto emitted = page_.invoke("plugin:event|emit", {{"event", "probe"}, {"payload", 1}});
    ASSERT_TRUE(emitted.ok) << describe(emitted);
    auto stale = run_.take("script", 1s);
    EXPECT_FALSE(stale) << "the new document was sent: " << stale->body;

    auto fresh = page_.invoke("plugin:event|listen", {{"event", "probe"}, {"target", {{"kind", "Any"}}}, {"handler", 6}});
    ASSERT_TRUE(fresh.ok) << describe(fresh);
    ASSERT_TRUE(page_.invoke("plugin:event|emit", {{"event", "probe"}, {"payload", 1}}).ok);
    auto heard = run_.take("script", 10s);
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->body, delivery(6, fresh.value));
}

TEST_P(WebViewChannel, a_twenty_megabyte_recording_reaches_the_engine_in_pieces) {
    fs::path engine = tree_ / L"engine" / L"whisper-cli.exe";
    fs::create_directories(engine.parent_path());
    fs::copy_file(windows_fixture::tool(L"stand_in_engine.exe"), engine);
    // The engine answers with the size and digest of the recording it was given.
    const fs::path model = tree_.file(L"model.bin", "digest\n");
    std::string wav(20'000'000, '\0');
    for (std::size_t i = 0; i < wav.size(); ++i) wav[i] = static_cast<char>(i * 31 + i / 4099);
    std::copy_n("RIFF", 4, wav.begin());
    std::copy_n("WAVE", 4, wav.begin() + 8);
    std::uint32_t hash = 0x811c9dc5;
    for (unsigned char byte : wav) hash = (hash ^ byte) * 0x01000193u;
    char expected[64];
    std::snprintf(expected, sizeof expected, "20000000 %08x", hash);

    auto answer = page_.invoke("transcribe_audio", {{"executable", utf8(engine)}, {"model", utf8(model)}},
                               {{"wav", wav}});
    ASSERT_TRUE(answer.ok) << describe(answer);
    EXPECT_EQ(answer.value, expected);
}

// Held keys repeat; the page hears of one press and, once the keys are up, of
// one release, and only the page that listens.
TEST_P(WebViewChannel, the_dictation_shortcut_reaches_the_listening_page_as_a_press_and_a_release) {
    auto listened = page_.invoke("plugin:event|listen",
                                 {{"event", "dictation-shortcut"}, {"target", {{"kind", "Any"}}}, {"handler", 31}});
    ASSERT_TRUE(listened.ok) << describe(listened);
    auto delivery = [&](const char* state) {
        return "window.quenwix&&window.quenwix.__deliver(31," +
               json({{"event", "dictation-shortcut"}, {"id", listened.value}, {"payload", {{"state", state}}}}).dump() +
               ");";
    };

    desktop::send_keys({{VK_CONTROL, true}, {VK_SHIFT, true}, {VK_SPACE, true}});
    for (int i = 0; i < 5; ++i) desktop::send_keys({{VK_SPACE, true}});
    auto pressed = run_.take("script", 10s);
    ASSERT_TRUE(pressed) << "the press reached no page; its errors: " << run_.errors();
    EXPECT_EQ(pressed->body, delivery("pressed"));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(run_.take("script", 0ms)) << "a repeat of the held keys reached the page";

    desktop::send_keys({{VK_SPACE, false}, {VK_SHIFT, false}, {VK_CONTROL, false}});
    auto released = run_.take("script", 10s);
    ASSERT_TRUE(released) << "the release reached no page";
    EXPECT_EQ(released->body, delivery("released"));
    EXPECT_FALSE(run_.take("script", 500ms));
}

TEST_P(WebViewChannel, inserts_text_into_another_program) {
    const std::wstring title = L"Quenwix channel paste target " + std::to_wstring(GetCurrentProcessId());
    desktop::Tool target(L"\"" + desktop::tool_path(L"paste_target.exe").wstring() + L"\" \"" + title + L"\"");
    HWND window = nullptr, edit = nullptr;
    ASSERT_TRUE(desktop::wait_until([&] {
        window = FindWindowW(L"QuenwixPasteTarget", title.c_str());
        edit = window ? FindWindowExW(window, nullptr, L"EDIT", nullptr) : nullptr;
        return edit && GetForegroundWindow() == window;
    })) << "the paste target did not come to the foreground";
    auto text_of = [&] {
        wchar_t text[256] = {};
        DWORD_PTR copied = 0;
        SendMessageTimeoutW(edit, WM_GETTEXT, 256, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 5000, &copied);
        return platform::win32::from_wide(std::wstring(text, copied));
    };

    auto answer = page_.invoke("insert_text_into_app", {{"text", "Diktiert — über Fenster hinweg"}});
    ASSERT_TRUE(answer.ok) << describe(answer);
    EXPECT_EQ(answer.value, nullptr);
    EXPECT_TRUE(desktop::wait_until([&] { return text_of() == "Diktiert — über Fenster hinweg"; }, 5s)) << text_of();
    PostMessageW(window, WM_CLOSE, 0, 0);
}

TEST_P(WebViewChannel, ends_a_call_whose_pieces_do_not_fit_and_frees_it) {
    const std::string full(piece_size, 'a');
    // A piece: its index, how many the call has, its bytes, and for the first
    // the size it declares.
    struct Piece {
        std::size_t index;
        std::size_t count;
        std::size_t bytes;
        std::size_t size = 0;
    };
    struct Case {
        const char* what;
        std::vector<Piece> pieces;  // all but the last are acknowledged
        std::string error;          // the last one's answer, "%" standing for the call
        std::chrono::milliseconds pause{0};  // before the last piece
    } cases[] = {
        {"the first piece missing", {{1, 2, 5}}, "IPC call % of `transcribe_audio` is not in progress: its first piece "
                                                 "never came, a piece of it was refused, or it was dropped after 30 "
                                                 "seconds without a piece"},
        {"a piece repeated", {{0, 3, piece_size, 2 * piece_size + 5}, {1, 3, piece_size}, {1, 3, piece_size}},
         "IPC call % of `transcribe_audio` expected piece 2, not piece 1; the call was dropped"},
        {"the first piece repeated", {{0, 2, piece_size, piece_size + 5}, {0, 2, piece_size, piece_size + 5}},
         "Piece 0 of IPC call % of `transcribe_audio` arrived twice; the call was dropped"},
        {"a piece out of order", {{0, 3, piece_size, 2 * piece_size + 5}, {2, 3, 5}},
         "IPC call % of `transcribe_audio` expected piece 1, not piece 2; the call was dropped"},
        {"a piece too short", {{0, 2, piece_size - 1, piece_size + 5}},
         "Piece 0 of IPC call % of `transcribe_audio` carries 1048575 bytes, not 1048576; the call was dropped"},
        {"a piece over 1 MiB", {{0, 2, piece_size, piece_size + 5}, {1, 2, piece_size + 1}},
         "Piece 1 of IPC call % is larger than 1048576 bytes; the call was dropped"},
        {"a size over the limit", {{0, 78, piece_size, 81'048'577}},
         "IPC call % of `transcribe_audio` declares 81048577 bytes, more than the 81048576 a call may carry; the call "
         "was dropped"},
        {"pieces that stop coming", {{0, 2, piece_size, piece_size + 5}, {1, 2, 5}},
         "IPC call % of `transcribe_audio` is not in progress: its first piece never came, a piece of it was refused, "
         "or it was dropped after 30 seconds without a piece",
         shell::ipc_abandon_after + 1s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint64_t call = page_.new_call();
        auto message_of = [&](const Piece& p) {
            json message = page_.piece("transcribe_audio", call, p.index, p.count, std::string(p.bytes, 'a'));
            if (p.index == 0) {
                message["size"] = p.size;
                message["kind"] = "bytes";
            }
            return message;
        };
        for (std::size_t i = 0; i + 1 < c.pieces.size(); ++i) {
            auto answer = page_.post(message_of(c.pieces[i]));
            ASSERT_TRUE(answer && answer->acknowledged) << (answer ? describe(*answer) : "no answer");
        }
        std::this_thread::sleep_for(c.pause);
        auto answer = page_.post(message_of(c.pieces.back()));
        ASSERT_TRUE(answer);
        std::string expected = c.error;
        expected.replace(expected.find('%'), 1, std::to_string(call));
        EXPECT_FALSE(answer->ok) << describe(*answer);
        EXPECT_EQ(answer->error, expected);

        // Nothing of the call is left to go on with.
        auto after = page_.post(message_of({1, c.pieces.back().count, 5}));
        ASSERT_TRUE(after);
        EXPECT_EQ(after->error, "IPC call " + std::to_string(call) +
                                    " of `transcribe_audio` is not in progress: its first piece never came, a piece of "
                                    "it was refused, or it was dropped after 30 seconds without a piece");
    }
}

// The runtime promises no delivery: a post that fails must not leave the page
// waiting for the rest of its call.
TEST_P(WebViewChannel, a_reply_that_cannot_be_posted_ends_its_call_with_a_short_failure) {
    // The system's text for the runtime's E_FAIL comes between the two.
    const std::string failure = "The reply to this call could not be given to the page: ";
    const std::string code = "(HRESULT 0x80004005)";
    run_.send("refuse-posts", "1");
    auto answer = page_.invoke("speech_setup", json::object());
    EXPECT_FALSE(answer.ok) << describe(answer);
    EXPECT_TRUE(answer.error.starts_with(failure) && answer.error.ends_with(code)) << answer.error;
    auto refused = run_.take("refused", 10s);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->body.find("\"model_url\""), std::string::npos) << refused->body;

    // A lost acknowledgement ends the call: its next piece finds nothing.
    const std::uint64_t call = page_.new_call();
    json first = page_.piece("transcribe_audio", call, 0, 2, std::string(piece_size, 'a'));
    first["size"] = piece_size + 5;
    first["kind"] = "bytes";
    run_.send("refuse-posts", "1");
    auto ended = page_.post(first);
    ASSERT_TRUE(ended);
    EXPECT_FALSE(ended->ok) << describe(*ended);
    EXPECT_TRUE(ended->error.starts_with(failure) && ended->error.ends_with(code)) << ended->error;
    auto next = page_.post(page_.piece("transcribe_audio", call, 1, 2, "aaaaa"));
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->error.starts_with("IPC call " + std::to_string(call) + " of `transcribe_audio` is not in progress"))
        << describe(*next);

    // Later calls are answered as before.
    auto setup = page_.invoke("speech_setup", json::object());
    EXPECT_TRUE(setup.ok) << describe(setup);
    EXPECT_NE(run_.errors().find("A reply could not be given to the page: "), std::string::npos) << run_.errors();
}

TEST_P(WebViewChannel, every_request_the_handler_sees_ends_with_a_response) {
    // The page's documents are filtered: the release build answers all of its
    // origin from what it carries; of the development server's, only the
    // documents are the back end's. Every other address is not the back end's
    // to answer, and the IPC's HTTP origin is not one the page may reach.
    struct Case {
        std::string request;
        std::string status;  // how the response begins
    };
    const std::string script = " " + std::to_string(COREWEBVIEW2_WEB_RESOURCE_CONTEXT_SCRIPT);
    std::vector<Case> cases = {
        {"POST " + origin() + "index.html", "405 "},
        {"GET http://ipc.localhost/speech_setup", "unfiltered"},
        {"GET http://localhost:9/index.html", "unfiltered"},
    };
    if (carries_its_page()) {
        cases.push_back({"GET " + origin() + "missing.js" + script, "404 "});
        cases.push_back({"GET " + app_page, "unfiltered"});
    } else {
        cases.push_back({"GET " + origin() + "assets/index.js" + script, "unfiltered"});
    }
    for (const auto& c : cases) {
        run_.send("request", c.request);
        auto response = run_.take("response");
        ASSERT_TRUE(response) << c.request;
        EXPECT_TRUE(response->body.starts_with(c.status)) << c.request << ": " << response->body.substr(0, 200);
        if (c.status != "unfiltered")
            EXPECT_NE(response->body.find("Content-Security-Policy: default-src 'self'"), std::string::npos)
                << c.request;
    }
    // The page's document: what the build carries, or whatever the development
    // server says or a page saying it is not there, always with the policy.
    run_.send("request", "GET " + origin());
    auto response = run_.take("response", 90s);
    ASSERT_TRUE(response);
    EXPECT_NE(response->body, "none");
    if (carries_its_page()) EXPECT_TRUE(response->body.starts_with("200 ")) << response->body.substr(0, 200);
    EXPECT_NE(response->body.find("Content-Security-Policy: default-src 'self'"), std::string::npos) << response->body;
    EXPECT_EQ(response->body.find("ipc.localhost"), std::string::npos) << response->body;
}

// A new browser process on the user data folder is started only once the old
// one has let go of it: where the runtime reports that, after the report
// (which has a time limit of its own), elsewhere once more after a pause when
// the first try finds the folder in use.
TEST(WebViewRecovery, starts_the_new_browser_process_once_the_folder_is_free) {
    struct Case {
        const char* what;
        std::wstring version;
        std::string failure;  // how the browser process ends
        std::vector<std::string> environments;  // what the double saw, in order
        bool recovers;
    } cases[] = {
        {"the end is reported", L"120.0.2210.91", "browser 1500",
         {"environment created", "browser-exited", "environment created"}, true},
        {"no report, free on the second try", L"86.0.616.0", "browser 1000",
         {"environment created", "environment refused", "environment created"}, true},
        {"no report, still in use on the second try", L"86.0.616.0", "browser 6000",
         {"environment created", "environment refused", "environment refused"}, false},
        {"a report that never comes", L"120.0.2210.91", "browser unreported",
         {"environment created", "environment created"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempTree tree;
        DoubleRun run(tree, {}, c.version);
        Page page(run);
        ASSERT_TRUE(run.started());
        ASSERT_TRUE(run.take("navigated")) << "the window never navigated; its errors: " << run.errors();
        run.send("fail", c.failure);
        if (c.recovers) {
            auto reloaded = run.take("navigated", 30s);
            ASSERT_TRUE(reloaded) << "the web view was not made again; errors: " << run.errors();
            EXPECT_EQ(run.sequence({"environment", "browser-exited"}), c.environments);
            auto setup = page.invoke("speech_setup", json::object());
            EXPECT_TRUE(setup.ok) << describe(setup);
            EXPECT_EQ(run.close(), std::optional<DWORD>(0)) << run.errors();
            auto ledger = run.take("ledger", 30s);
            ASSERT_TRUE(ledger) << "the double did not report at the end";
            std::istringstream lines(ledger->body);
            for (std::string line; std::getline(lines, line);)
                EXPECT_TRUE(line.ends_with(" 0")) << "at shutdown: " << line;
        } else {
            const auto code = run.wait_for_exit(30s);
            ASSERT_TRUE(code) << "the program kept running";
            EXPECT_EQ(*code, 101u);
            // The double's last word: every frame before it has been read.
            EXPECT_TRUE(run.take("ledger", 30s));
            EXPECT_EQ(run.sequence({"environment", "browser-exited"}), c.environments);
            const std::string errors = run.errors();
            EXPECT_TRUE(errors.starts_with("Failed to start Quenwix: Cannot start the WebView2 runtime: ")) << errors;
            EXPECT_NE(errors.find("(os error 5023)"), std::string::npos) << errors;
            EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
        }
        for (const auto& violation : run.seen("violation")) ADD_FAILURE() << "the double saw: " << violation;
    }
}

// The release origin, as the packages run: the page built in and served from
// http://app.localhost/ for every kind of request, and calls answered from
// there and from nowhere else.
TEST(WebViewEmbedded, serves_the_built_in_page_and_answers_its_calls_from_the_release_origin) {
    TempTree tree;
    const fs::path package = tree.directory(L"embedded");
    fs::copy_file(windows_fixture::program_dir().parent_path() / L"quenwix_embedded.exe", package / L"quenwix.exe");
    DoubleRun run(tree, package);
    const std::string origin = "http://app.localhost/";
    Page page(run, origin);
    ASSERT_TRUE(run.started());
    auto navigated = run.take("navigated");
    ASSERT_TRUE(navigated) << "the window never navigated; its errors: " << run.errors();
    EXPECT_EQ(navigated->body, origin);
    EXPECT_EQ(run.seen("filter"),
              std::vector<std::string>{origin + "* " + std::to_string(COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL)});

    struct Case {
        std::string request;
        std::string status;  // how the response begins
    } cases[] = {
        {"GET " + origin, "200 "},
        {"GET " + origin + "style.css " + std::to_string(COREWEBVIEW2_WEB_RESOURCE_CONTEXT_STYLESHEET), "200 "},
        {"GET " + origin + "missing.js " + std::to_string(COREWEBVIEW2_WEB_RESOURCE_CONTEXT_SCRIPT), "404 "},
        {"POST " + origin, "405 "},
        {"GET " + app_page, "unfiltered"},
    };
    for (const auto& c : cases) {
        run.send("request", c.request);
        auto response = run.take("response");
        ASSERT_TRUE(response) << c.request;
        EXPECT_TRUE(response->body.starts_with(c.status)) << c.request << ": " << response->body.substr(0, 200);
        if (c.status != "unfiltered") {
            EXPECT_NE(response->body.find("Content-Security-Policy: default-src 'self'"), std::string::npos)
                << c.request;
            EXPECT_EQ(response->body.find("ipc.localhost"), std::string::npos) << c.request;
        }
    }

    auto setup = page.invoke("speech_setup", json::object());
    EXPECT_TRUE(setup.ok) << describe(setup);
    auto refused = page.invoke("speech_Setup", json::object());
    EXPECT_EQ(refused.error, "Command speech_Setup not found") << describe(refused);
    // The development origin is another page's here.
    const std::uint64_t call = page.new_call();
    json message = page.piece("speech_setup", call, 0, 1, "");
    message["size"] = 0;
    message["kind"] = "json";
    auto foreign = page.post(message, app_page, 0ms);
    EXPECT_FALSE(foreign) << describe(*foreign);

    for (const auto& violation : run.seen("violation")) ADD_FAILURE() << "the double saw: " << violation;
    EXPECT_EQ(run.close(), std::optional<DWORD>(0)) << run.errors();
    auto ledger = run.take("ledger", 30s);
    ASSERT_TRUE(ledger) << "the double did not report at the end";
    std::istringstream lines(ledger->body);
    for (std::string line; std::getline(lines, line);) EXPECT_TRUE(line.ends_with(" 0")) << "at shutdown: " << line;
}

// The paths that depend on the runtime's version, from the oldest runtime the
// SDK supports to one with every extension the back end asks for: each takes
// its fallback where the extension is missing, and the page is served and
// answered all the same.
TEST(WebViewRuntimes, takes_each_extension_the_runtime_has_and_falls_back_where_it_has_none) {
    const std::string page_filter = app_page + "* " + std::to_string(COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT);
    struct Case {
        std::wstring version;
        std::vector<std::string> controller;  // what the controller was told
        std::string permission;
        std::string filter;
        std::string frame_request;  // how a frame's request for a document is answered
    } cases[] = {
        {L"86.0.616.0", {}, "allow saves-in-profile unset", page_filter, "unfiltered"},
        {L"120.0.2210.91", {"AllowExternalDrop 0"}, "allow saves-in-profile 0", page_filter, "unfiltered"},
        {L"131.0.2903.70", {"AllowExternalDrop 0"}, "allow saves-in-profile 0",
         page_filter + " sources " + std::to_string(0xffffffffu), "405 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(utf8(c.version));
        TempTree tree;
        DoubleRun run(tree, {}, c.version);
        Page page(run);
        ASSERT_TRUE(run.started());
        ASSERT_TRUE(run.take("navigated")) << "the window never navigated; its errors: " << run.errors();
        EXPECT_EQ(run.seen("controller"), c.controller);
        EXPECT_EQ(run.seen("filter"), std::vector<std::string>{c.filter});

        run.send("permission", std::to_string(COREWEBVIEW2_PERMISSION_KIND_MICROPHONE) + " " + app_page);
        auto permission = run.take("permission", 10s);
        ASSERT_TRUE(permission);
        EXPECT_EQ(permission->body, c.permission);

        run.send("request", "POST " + app_page + " " + std::to_string(COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT) + " frame");
        auto response = run.take("response");
        ASSERT_TRUE(response);
        EXPECT_TRUE(response->body.starts_with(c.frame_request)) << response->body.substr(0, 200);

        auto setup = page.invoke("speech_setup", json::object());
        EXPECT_TRUE(setup.ok) << describe(setup);

        for (const auto& violation : run.seen("violation")) ADD_FAILURE() << "the double saw: " << violation;
        EXPECT_EQ(run.close(), std::optional<DWORD>(0)) << run.errors();
        auto ledger = run.take("ledger", 30s);
        ASSERT_TRUE(ledger) << "the double did not report at the end";
        std::istringstream lines(ledger->body);
        for (std::string line; std::getline(lines, line);) EXPECT_TRUE(line.ends_with(" 0")) << "at shutdown: " << line;
    }
}

// The system's association for http and https (HKCR, which Wine keeps in
// HKLM\Software\Classes only), pointed for one test at a command that writes
// down the address it was given instead of starting a browser; the old
// command is put back.
class RecordingBrowser {
public:
    explicit RecordingBrowser(const fs::path& record) : record_(record) {
        const std::wstring command = L"C:\\windows\\system32\\cmd.exe /c echo %1>>\"" + record.native() + L"\"";
        for (const wchar_t* scheme : {L"http", L"https"}) {
            const std::wstring key = std::wstring(L"Software\\Classes\\") + scheme + L"\\shell\\open\\command";
            std::optional<std::wstring> old;
            wchar_t value[1024];
            DWORD size = sizeof value;
            if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, value, &size) ==
                ERROR_SUCCESS)
                old = std::wstring(value);
            if (RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), nullptr, REG_SZ, command.c_str(),
                                static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t))) != ERROR_SUCCESS)
                continue;
            saved_.emplace_back(key, old);
        }
    }
    ~RecordingBrowser() {
        for (const auto& [key, old] : saved_) {
            if (old)
                RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), nullptr, REG_SZ, old->c_str(),
                                static_cast<DWORD>((old->size() + 1) * sizeof(wchar_t)));
            else
                RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), nullptr);
        }
    }
    bool ready() const { return saved_.size() == 2; }

    // The addresses opened so far, one a line.
    std::vector<std::string> opened() const {
        std::vector<std::string> lines;
        std::istringstream text(windows_fixture::read_all(record_));
        for (std::string line; std::getline(text, line);) {
            while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
            if (!line.empty()) lines.push_back(line);
        }
        return lines;
    }

private:
    fs::path record_;
    std::vector<std::pair<std::wstring, std::optional<std::wstring>>> saved_;
};

TEST_P(WebViewChannel, stays_on_the_application_and_hands_only_links_the_user_chose_to_the_browser) {
    RecordingBrowser browser(tree_ / L"opened.txt");
    ASSERT_TRUE(browser.ready()) << "the http and https associations could not be pointed at the recorder";
    // A file dragged from another program is refused before it becomes a navigation.
    EXPECT_THAT(run_.seen("controller"), testing::Contains("AllowExternalDrop 0"));

    struct Case {
        std::string event;  // "navigate" or "new-window"
        bool user;
        std::string uri;
        std::string outcome;  // what the double reports
        bool to_browser;
    } cases[] = {
        {"navigate", false, "https://example.org/tracker", "navigation https://example.org/tracker cancelled", false},
        {"navigate", true, "https://example.org/docs", "navigation https://example.org/docs cancelled", true},
        {"navigate", true, "file:///C:/Users/me/Downloads/notes.txt",
         "navigation file:///C:/Users/me/Downloads/notes.txt cancelled", false},
        {"navigate", true, "http://localhost:1421/", "navigation http://localhost:1421/ cancelled", true},
        {"navigate", false, origin() + "settings", "navigated " + origin() + "settings", false},
        {"new-window", false, "https://example.org/popup", "new-window https://example.org/popup handled", false},
        {"new-window", true, "http://example.org/new", "new-window http://example.org/new handled", true},
        {"new-window", true, origin(), "new-window " + origin() + " handled", false},
        {"new-window", true, "mailto:someone@example.org", "new-window mailto:someone@example.org handled", false},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        run_.send(c.event, (c.user ? "1 " : "0 ") + c.uri);
        auto outcome = run_.take([](const Frame& frame) {
            return frame.kind == "navigation" || frame.kind == "navigated" || frame.kind == "new-window";
        }, 10s);
        ASSERT_TRUE(outcome) << c.event << " " << c.uri << ": nothing happened";
        EXPECT_EQ(outcome->kind + " " + outcome->body, c.outcome);
        // One at a time: two recorders appending at once would lose a line.
        if (c.to_browser) {
            expected.push_back(c.uri);
            EXPECT_TRUE(desktop::wait_until([&] { return browser.opened().size() >= expected.size(); }, 20s))
                << c.uri << " did not reach the browser";
        }
    }
    std::this_thread::sleep_for(1s);  // nothing more comes
    EXPECT_EQ(browser.opened(), expected);

    // The page is where it was, and answers.
    auto setup = page_.invoke("speech_setup", json::object());
    EXPECT_TRUE(setup.ok) << describe(setup);
}

TEST_P(WebViewChannel, grants_the_microphone_to_its_own_page_only_and_never_keeps_the_decision) {
    struct Case {
        COREWEBVIEW2_PERMISSION_KIND kind;
        std::string uri;
        std::string outcome;
    } cases[] = {
        {COREWEBVIEW2_PERMISSION_KIND_MICROPHONE, origin(), "allow saves-in-profile 0"},
        {COREWEBVIEW2_PERMISSION_KIND_MICROPHONE, "https://example.org/", "deny saves-in-profile 0"},
        {COREWEBVIEW2_PERMISSION_KIND_CAMERA, origin(), "deny saves-in-profile 0"},
        {COREWEBVIEW2_PERMISSION_KIND_CLIPBOARD_READ, origin(), "deny saves-in-profile 0"},
    };
    for (const auto& c : cases) {
        run_.send("permission", std::to_string(static_cast<int>(c.kind)) + " " + c.uri);
        auto outcome = run_.take("permission", 10s);
        ASSERT_TRUE(outcome) << c.uri;
        EXPECT_EQ(outcome->body, c.outcome) << "kind " << c.kind << " for " << c.uri;
    }
}

TEST_P(WebViewChannel, puts_the_keyboard_focus_into_the_page_when_it_arrives_and_on_the_shortcut) {
    EXPECT_TRUE(run_.take("focus", 10s)) << "the web view came into an active window and the page has no focus";
    while (run_.take("focus", 500ms)) {
    }
    // Ctrl+Shift+Space, as the user presses it: the window comes forward and
    // the keys go to the page even when the frame held the focus already.
    std::vector<INPUT> keys;
    for (const auto& [key, up] : std::initializer_list<std::pair<WORD, bool>>{
             {VK_CONTROL, false}, {VK_SHIFT, false}, {VK_SPACE, false}, {VK_SPACE, true}, {VK_SHIFT, true},
             {VK_CONTROL, true}}) {
        INPUT input{};
        input.type = INPUT_KEYBOARD;
        input.ki.wVk = key;
        input.ki.wScan = static_cast<WORD>(MapVirtualKeyW(key, MAPVK_VK_TO_VSC));
        input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
        keys.push_back(input);
    }
    SendInput(static_cast<UINT>(keys.size()), keys.data(), sizeof(INPUT));
    auto focused = run_.take("focus", 10s);
    ASSERT_TRUE(focused) << "the shortcut left the keyboard focus where it was; errors: " << run_.errors();
    EXPECT_EQ(focused->body, "programmatic");
}

// The runtime's error page is never left standing for a page that can come
// back: a crash is met with a reload, a second one soon after with a new web
// view, and only a third as quick is left alone.
TEST_P(WebViewChannel, a_page_whose_process_ends_is_loaded_again_and_then_given_a_new_web_view) {
    run_.send("fail", "render");
    auto reloaded = run_.take("navigated", 10s);
    ASSERT_TRUE(reloaded) << "the page was not loaded again; errors: " << run_.errors();
    EXPECT_EQ(reloaded->body, origin());
    EXPECT_TRUE(run_.seen("closed").empty());

    run_.send("fail", "render");
    ASSERT_TRUE(run_.take("closed", 10s)) << "the web view was not given up; errors: " << run_.errors();
    auto remade = run_.take("navigated", 10s);
    ASSERT_TRUE(remade) << "no new web view showed the page; errors: " << run_.errors();
    EXPECT_EQ(remade->body, origin());
    auto setup = page_.invoke("speech_setup", json::object());
    EXPECT_TRUE(setup.ok) << describe(setup);

    run_.send("fail", "render");
    EXPECT_FALSE(run_.take("navigated", 2s)) << "a page that keeps failing was restarted again";
    EXPECT_NE(run_.errors().find("The page's process keeps ending"), std::string::npos) << run_.errors();
}

// The runtime reports an unresponsive page every few seconds while it stays
// so: a page that is busy for a moment is left to finish, one that stays
// unresponsive is loaded again, once.
TEST_P(WebViewChannel, a_page_that_stays_unresponsive_is_loaded_again) {
    constexpr auto every = 900ms;
    for (int i = 0; i < 12; ++i) {
        run_.send("fail", "unresponsive");
        std::this_thread::sleep_for(every);
    }
    EXPECT_FALSE(run_.take("navigated", 0ms)) << "reloaded after 10 s of reports";
    std::optional<Frame> reloaded;
    for (int i = 0; i < 12 && !reloaded; ++i) {
        run_.send("fail", "unresponsive");
        reloaded = run_.take("navigated", every);
    }
    ASSERT_TRUE(reloaded) << "the page was not loaded again after 20 s of reports; errors: " << run_.errors();
    EXPECT_EQ(reloaded->body, origin());
    EXPECT_FALSE(run_.take("navigated", 2s)) << "loaded again twice";
    auto setup = page_.invoke("speech_setup", json::object());
    EXPECT_TRUE(setup.ok) << describe(setup);
}

TEST_P(WebViewChannel, a_browser_process_that_ends_is_started_again_once_and_a_second_end_ends_the_program) {
    // The page comes back in a new web view, and calls cross again.
    run_.send("fail", "browser");
    auto reloaded = run_.take("navigated", 30s);
    ASSERT_TRUE(reloaded) << "the web view was not made again; errors: " << run_.errors();
    EXPECT_EQ(reloaded->body, origin());
    auto setup = page_.invoke("speech_setup", json::object());
    EXPECT_TRUE(setup.ok) << describe(setup);

    // A second end is not met with a loop of restarts: the program ends as a
    // failed start does.
    ended_ = true;
    run_.send("fail", "browser");
    const auto code = run_.wait_for_exit(30s);
    ASSERT_TRUE(code) << "the program kept running";
    EXPECT_EQ(*code, 101u);
    const std::string errors = run_.errors();
    EXPECT_TRUE(errors.starts_with("Failed to start Quenwix: ")) << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
}

}  // namespace
