/*
 * Collects an application's parts in chainable setters; calling one again replaces its earlier
 * value, except for plugins.
 */
#include "shell/app.h"

namespace shell {

// Takes ownership; the plugins stay in the order of these calls, none replacing an earlier one.
Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
}

Builder& Builder::setup(SetupStep step) {
    setup_ = std::move(step);
    return *this;
}

Builder& Builder::invoke_handler(Dispatcher dispatcher) {
    dispatcher_ = std::move(dispatcher);
    return *this;
}

Builder& Builder::mock_capture_devices(bool enabled) {
    mock_capture_devices_ = enabled;
    return *this;
}

Builder& Builder::browser(BrowserOpener opener) {
    browser_ = std::move(opener);
    return *this;
}

Builder& Builder::on_exit(ExitStep step) {
    exit_step_ = std::move(step);
    return *this;
}

}  // namespace shell
