// Quenwix's start-up, its command dispatcher and the dictation shortcut.
#pragma once

#include <expected>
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

// The single entry for every command call of the page. Takes the app's commands
// (and then answers them); any other name is left to the shell.
bool dispatch_command(shell::AppHandle& app, shell::Invocation& call);

// The setup step: registers Ctrl+Shift+Space. A shortcut that cannot be had is
// reported on standard error and the program runs on without it.
std::expected<void, std::string> register_dictation_shortcut(shell::AppHandle& app);

// A press of the shortcut restores, shows and focuses the window "main"; each
// press and each release reaches the page as the event "dictation-shortcut"
// with the payload {"state":"pressed"} or {"state":"released"}.
void on_dictation_shortcut(shell::AppHandle& app, const shell::Shortcut& shortcut, shell::ShortcutEvent event);

}  // namespace quenwix
