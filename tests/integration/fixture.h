// The GoogleTest side of the harness: each test gets its own X server, page
// server and application, all gone when the test ends.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness.h"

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

    harness::Session session;
};
