// An application handle without a window system, for tests of code that only
// needs the handle's services.
#pragma once

#include <memory>
#include <vector>

#include "shell/app.h"

namespace test {

class InlineLoop : public shell::EventLoop {
public:
    void post(std::function<void()> work) override { work(); }
    bool on_loop_thread() const override { return true; }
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
