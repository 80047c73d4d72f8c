// The application shell: a builder that assembles plugins, a setup step and the
// command dispatcher, and runs the window's event loop.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/config.h"
#include "shell/ipc.h"
#include "shell/runtime.h"

namespace shell {

// Sizes and positions are in physical pixels of the whole screen.
struct Size {
    int width = 0;
    int height = 0;
};
struct Position {
    int x = 0;
    int y = 0;
};

struct Monitor {
    std::optional<std::string> name;
    Position position;
    Size size;
    Position work_area_position;
    Size work_area_size;
    double scale_factor = 1;
    bool primary = false;
};

// What the window's commands report, read in one go.
struct WindowState {
    std::string title;
    bool visible = false;
    bool minimized = false;
    bool maximized = false;
    bool focused = false;
    bool fullscreen = false;
    Size inner_size;
    Size outer_size;
    Position inner_position;
    Position outer_position;
    double scale_factor = 1;
    // The pointer and the desktop's theme ("light" or "dark" when the desktop
    // says) are not the window's, but its commands report them too.
    Position cursor_position;
    std::optional<std::string> theme;
};

// The one window, by label. Requests made on the event loop's thread are
// carried out at once and report their outcome; made from any other thread
// they are posted to the loop and report success.
class Window {
public:
    virtual ~Window() = default;
    virtual std::string label() const = 0;

    virtual std::expected<void, std::string> unminimize() = 0;
    virtual std::expected<void, std::string> show() = 0;
    virtual std::expected<void, std::string> hide() = 0;
    virtual std::expected<void, std::string> set_focus() = 0;
    virtual std::expected<void, std::string> toggle_maximize() = 0;

    // On the event loop's thread only.
    virtual WindowState state() const = 0;
    virtual std::vector<Monitor> monitors() const = 0;

    // Runs `script` in the window's page; from any thread, without waiting for it.
    virtual void eval_script(std::string script) = 0;
    // Opens the page's developer tools, or closes them when open.
    virtual void toggle_devtools() = 0;
};

class AppHandle;

// A plugin is initialised in registration order before the setup step, and may
// serve "plugin:<name>|<command>" calls that the access control let through.
class Plugin {
public:
    virtual ~Plugin() = default;
    virtual std::string_view name() const = 0;
    virtual std::expected<void, std::string> initialize(AppHandle&) { return {}; }
    // Takes the call (and then answers it) or returns false: "not found".
    virtual bool handle(AppHandle&, std::string_view /*command*/, Invocation&) { return false; }
};

// The event loop the shell runs on: work posted from any thread runs on the
// loop's thread in the order posted.
class EventLoop {
public:
    virtual ~EventLoop() = default;
    virtual void post(std::function<void()> work) = 0;
    virtual bool on_loop_thread() const = 0;
};

// What commands and plugins get to reach the application: its windows, path
// services, task runtime, event loop and plugins. Never built from the page.
class AppHandle {
public:
    virtual ~AppHandle() = default;
    virtual const Config& config() const = 0;
    virtual std::shared_ptr<Window> window(std::string_view label) = 0;
    virtual TaskRuntime& runtime() = 0;
    virtual EventLoop& loop() = 0;

    // The per-application data directory, and the folder holding the executable.
    virtual std::expected<std::filesystem::path, std::string> app_data_dir() const = 0;
    virtual std::expected<std::filesystem::path, std::string> resource_dir() const = 0;

    template <class P>
    P* plugin() {
        for (auto& p : plugins())
            if (auto* found = dynamic_cast<P*>(p.get())) return found;
        return nullptr;
    }

protected:
    virtual std::vector<std::unique_ptr<Plugin>>& plugins() = 0;
};

using SetupStep = std::function<std::expected<void, std::string>(AppHandle&)>;
// Takes a call (and becomes responsible for its reply) or returns false.
using Dispatcher = std::function<bool(AppHandle&, Invocation&)>;
// Shows an address in the system's web browser.
using BrowserOpener = std::function<void(const std::string& uri)>;
// The application's last work once its last window has closed.
using ExitStep = std::function<void()>;

class Builder {
public:
    Builder& plugin(std::unique_ptr<Plugin> plugin);
    Builder& setup(SetupStep step);
    Builder& invoke_handler(Dispatcher dispatcher);
    // The web view offers a fake microphone and camera instead of the real
    // devices: for tests that record without sound hardware.
    Builder& mock_capture_devices(bool enabled);
    // What shows a web link the user follows out of the application's page;
    // the system's browser unless a test records the links instead.
    Builder& browser(BrowserOpener opener);
    // Runs once the last window has closed, on a thread of its own while the
    // event loop still serves other programs (the clipboard answers them from
    // it); the loop, and `run`, end when it returns.
    Builder& on_exit(ExitStep step);

    // Creates the event loop, initialises the plugins, creates the configured
    // window, runs the setup step and runs the loop until the window closes.
    // Fails only when the shell cannot start.
    std::expected<void, std::string> run(Context context);

    std::vector<std::unique_ptr<Plugin>> plugins_;
    SetupStep setup_;
    Dispatcher dispatcher_;
    bool mock_capture_devices_ = false;
    BrowserOpener browser_;
    ExitStep exit_step_;
};

}  // namespace shell
