// Quenwix's start-up, its command dispatcher and the dictation shortcut.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "shell/app.h"
#include "shell/global_shortcut.h"
#include "shell/ipc.h"

namespace quenwix {

// Assembles the application and runs it until its window is closed. Returns the
// process's exit status: 0, or 101 when it could not start.
int run();
// The same on a builder that already carries settings of the caller's: the
// tests' build of the program turns on the web view's fake microphone there.
int run(shell::Builder builder);

class WarmEngine;
class RunningDownloads;

// What the commands keep between calls: the warm engine, made at its first
// use, and the model downloads under way, which a cancel reaches.
class Backend {
public:
    Backend();
    ~Backend();
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    // Shared with the jobs that use them, which may end after the window.
    std::shared_ptr<WarmEngine> warm_engine(const shell::AppHandle& app);
    std::shared_ptr<RunningDownloads> downloads();
    // Ends the warm engine at once, if one runs, even in the middle of a
    // transcription, and starts none again: the window has closed.
    void stop_warm_engine();

private:
    std::mutex mutex_;
    std::shared_ptr<WarmEngine> warm_;
    std::shared_ptr<RunningDownloads> downloads_;
};

// The single entry for every command call of the page. Takes the app's commands
// (and then answers them); any other name is left to the shell.
bool dispatch_command(shell::AppHandle& app, shell::Invocation& call, Backend& backend);

// The setup step: registers Ctrl+Shift+Space. A shortcut that cannot be had is
// reported on standard error and the program runs on without it.
std::expected<void, std::string> register_dictation_shortcut(shell::AppHandle& app);

// A press of the shortcut restores, shows and focuses the window "main"; each
// press and each release reaches the page as the event "dictation-shortcut"
// with the payload {"state":"pressed"} or {"state":"released"}.
void on_dictation_shortcut(shell::AppHandle& app, const shell::Shortcut& shortcut, shell::ShortcutEvent event);

}  // namespace quenwix
