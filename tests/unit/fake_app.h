// An application handle and a window without a window system, for tests of
// code that only needs the handle's services or a window to ask things of.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shell/app.h"

namespace test {

class InlineLoop : public shell::EventLoop {
public:
    void post(std::function<void()> work) override { work(); }
    bool on_loop_thread() const override { return true; }
};

// A window that grants every request and reports a fixed state; a test
// overrides what it watches.
class FakeWindow : public shell::Window {
public:
    explicit FakeWindow(std::string label = "main") : label_(std::move(label)) {}

    std::string label() const override { return label_; }
    std::expected<void, std::string> unminimize() override { return {}; }
    std::expected<void, std::string> show() override { return {}; }
    std::expected<void, std::string> hide() override { return {}; }
    std::expected<void, std::string> set_focus() override { return {}; }
    std::expected<void, std::string> toggle_maximize() override { return {}; }
    shell::WindowState state() const override {
        shell::WindowState state;
        state.title = "Quenwix";
        state.visible = true;
        return state;
    }
    std::vector<shell::Monitor> monitors() const override { return {}; }
    void eval_script(std::string) override {}
    void toggle_devtools() override {}

private:
    std::string label_;
};

class FakeApp : public shell::AppHandle {
public:
    shell::Config config_value;
    std::vector<std::unique_ptr<shell::Plugin>> plugin_list;
    std::filesystem::path data_dir = "/nonexistent/data";
    std::filesystem::path resources = "/nonexistent/resources";

    const shell::Config& config() const override { return config_value; }
    std::shared_ptr<shell::Window> window(std::string_view) override { return nullptr; }
    shell::TaskRuntime& runtime() override { return runtime_; }
    shell::EventLoop& loop() override { return loop_; }
    std::expected<std::filesystem::path, std::string> app_data_dir() const override { return data_dir; }
    std::expected<std::filesystem::path, std::string> resource_dir() const override { return resources; }

protected:
    std::vector<std::unique_ptr<shell::Plugin>>& plugins() override { return plugin_list; }

private:
    shell::TaskRuntime runtime_{2};
    InlineLoop loop_;
};

}  // namespace test
