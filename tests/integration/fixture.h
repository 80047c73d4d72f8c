// The GoogleTest side of the harness: each test gets its own X server, page
// server and application, all gone when the test ends.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <thread>

#include "harness.h"
#include "target.h"

using namespace std::chrono_literals;

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto prepared = session.prepare(options());
        ASSERT_TRUE(prepared) << prepared.error();
    }

    void TearDown() override { session.shut_down(); }

    virtual harness::Session::Options options() { return {}; }

    // Starts the application on `index_file` of the pages folder.
    void launch_with(const std::string& index_file) {
        session.server().serve_index(index_file);
        auto launched = session.launch();
        ASSERT_TRUE(launched) << launched.error();
    }

    // The value the page reported under `id`; a test failure when none came.
    nlohmann::json report(const std::string& id,
                          std::chrono::milliseconds timeout = harness::default_timeout) {
        auto value = session.server().wait_report(id, timeout);
        if (!value) {
            ADD_FAILURE() << "the page reported no \"" << id << "\"; " << session.diagnostics();
            return nullptr;
        }
        auto parsed = nlohmann::json::parse(*value, nullptr, false);
        if (parsed.is_discarded()) ADD_FAILURE() << "report \"" << id << "\" is not JSON: " << *value;
        return parsed;
    }

    std::string window() {
        auto found = session.app().wait_window();
        if (!found) {
            ADD_FAILURE() << "no visible window of the application; " << session.diagnostics();
            return {};
        }
        return *found;
    }

    // An X command on the test's display; its output without the last line break.
    std::string x(const std::string& command) {
        auto result = harness::run_command(session.display(), command);
        while (!result.output.empty() && result.output.back() == '\n') result.output.pop_back();
        return result.output;
    }

    // As a user clicking into the editor ("Target") once it and `quenwix` have
    // settled, then pressing the shortcut: `quenwix` comes forward.
    void press_shortcut_from_the_editor(const std::string& quenwix) {
        const std::string editor = x("xdotool search --onlyvisible --name '^Target$' | head -n 1");
        ASSERT_FALSE(editor.empty());
        x("xdotool windowfocus --sync " + editor);
        std::this_thread::sleep_for(1s);
        x("xdotool key --clearmodifiers ctrl+shift+space");
        ASSERT_TRUE(harness::wait_until([&] { return x("xdotool getwindowfocus") == quenwix; }, 10s))
            << "the shortcut did not bring Quenwix forward; " << session.diagnostics();
    }

    // That the editor comes to hold `expected`; else, what the screen showed,
    // for whoever looks into the failure.
    void expect_pasted(const harness::Target& target, const std::string& expected) {
        const std::string pasted = target.wait_content(expected, 90s);
        if (pasted == expected) return;
        const auto shot = std::filesystem::temp_directory_path() /
                          ("quenwix-dictation-" + std::to_string(getpid()) + ".png");
        x("import -window root '" + shot.string() + "'");
        ADD_FAILURE() << "the editor holds \"" << pasted << "\"; the screen is in " << shot << "; "
                      << session.diagnostics();
    }

    harness::Session session;
};
