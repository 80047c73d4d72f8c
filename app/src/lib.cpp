#include "lib.h"

#include <functional>
#include <future>
#include <memory>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "context.h"
#include "insert.h"
#include "platform/thread.h"
#include "shell/args.h"
#include "shell/clipboard_manager.h"
#include "shell/core_plugins.h"
#include "shell/global_shortcut.h"
#include "speech.h"
#include "transcription.h"

namespace quenwix {

namespace {

constexpr std::size_t context_stack_size = 8 * 1024 * 1024;

// Hands a job's outcome to the page: the value through `encode`, an error text unchanged.
template <class T, class Encode>
void answer(const shell::Responder& responder, std::expected<T, std::string> outcome, Encode encode) {
    if (!outcome) return responder.reject(std::move(outcome.error()));
    responder.resolve(encode(*outcome));
}

// Runs a blocking job on the pool and answers the call with its outcome.
template <class T, class Encode>
void await_job(shell::AppHandle& app, const shell::Responder& responder, std::string task,
               std::function<std::expected<T, std::string>()> job, Encode encode) {
    app.runtime().spawn_blocking<T>(std::move(task), std::move(job),
                                    [responder, encode](std::expected<T, std::string> outcome) {
                                        answer(responder, std::move(outcome), encode);
                                    });
}

// An asynchronous command: `body` runs as a task on a worker thread, decodes the
// call's arguments and hands its work to the pool. Nothing of the call is looked
// at before the task runs.
void spawn_task(shell::AppHandle& app, shell::Invocation& call,
                void (*body)(shell::AppHandle&, shell::Invocation&)) {
    app.runtime().spawn([&app, call = std::move(call), body]() mutable { body(app, call); });
}

// The argument is checked before the window is touched: a call without a text
// leaves the window as it was.
void insert_text_into_app_task(shell::AppHandle& app, shell::Invocation& call) {
    shell::ArgDecoder args(call.payload, call.command);
    auto text = args.string("text");
    if (!text) return call.responder.reject(text.error());
    const InsertServices services = system_insert_services();
    // A job is copyable; the save begun ahead is not.
    auto prepared = std::make_shared<std::future<ClipboardKeeper::Turn>>(prepare_insertion(services));
    hand_over_focus(app);
    await_job<std::monostate>(
        app, call.responder, "insert_text_into_app",
        [text = std::move(*text), services, prepared]() mutable -> std::expected<std::monostate, std::string> {
            if (auto inserted = insert_text(std::move(text), services, std::move(*prepared)); !inserted)
                return std::unexpected(inserted.error());
            return std::monostate{};
        },
        [](std::monostate) { return std::string("null"); });
}

// The optional arguments of `transcribe_audio`, after the three it needs; one
// that is absent or null keeps the engine's default.
std::expected<TranscriptionOptions, std::string> transcription_options(shell::ArgDecoder& args) {
    TranscriptionOptions options;
    auto language = args.optional_string("language");
    if (!language) return std::unexpected(std::move(language.error()));
    if (*language) options.language = std::move(**language);
    auto translate = args.optional_boolean("translate");
    if (!translate) return std::unexpected(std::move(translate.error()));
    options.translate = translate->value_or(false);
    auto prompt = args.optional_string("prompt");
    if (!prompt) return std::unexpected(std::move(prompt.error()));
    options.prompt = std::move(*prompt);
    return options;
}

// The recording is moved, not copied, from the decoder to the job: it may be
// 20 MB.
void transcribe_audio_task(shell::AppHandle& app, shell::Invocation& call) {
    shell::ArgDecoder args(call.payload, call.command);
    auto wav = args.bytes("wav");
    if (!wav) return call.responder.reject(wav.error());
    auto executable = args.string("executable");
    if (!executable) return call.responder.reject(executable.error());
    auto model = args.string("model");
    if (!model) return call.responder.reject(model.error());
    auto options = transcription_options(args);
    if (!options) return call.responder.reject(options.error());
    await_job<std::string>(
        app, call.responder, "transcribe_audio",
        [wav = std::move(*wav), executable = std::move(*executable), model = std::move(*model),
         options = std::move(*options)]() mutable {
            return transcribe_audio(std::move(wav), std::move(executable), std::move(model), std::move(options));
        },
        shell::json_string);
}

// The download takes no arguments; the payload is not looked at.
void download_speech_model_task(shell::AppHandle& app, shell::Invocation& call) {
    await_job<std::string>(
        app, call.responder, "download_speech_model", [&app]() { return download_default_model(app); },
        shell::json_string);
}

}  // namespace

constexpr std::string_view dictation_shortcut = "CommandOrControl+Shift+Space";

std::expected<void, std::string> register_dictation_shortcut(shell::AppHandle& app) {
    auto* shortcuts = app.plugin<shell::GlobalShortcut>();
    if (!shortcuts) return std::unexpected(std::string("the global-shortcut plugin is not registered"));
    if (auto registered = shortcuts->register_shortcut(dictation_shortcut); !registered)
        std::cerr << "Could not register global shortcut: " << registered.error() << '\n';
    return {};
}

constexpr std::string_view dictation_shortcut_event = "dictation-shortcut";

// Brings the window back after an insertion hid it, and tells the page of
// every press and release: with the window already in front, showing it
// changes nothing the page could notice, and only the page knows whether a
// press starts, stops or holds a recording. The window is brought forward
// first, so that a recording started by the press has the window in front.
// Each request comes after the one that makes it possible: a minimised or
// hidden window cannot take the focus.
void on_dictation_shortcut(shell::AppHandle& app, const shell::Shortcut&, shell::ShortcutEvent event) {
    const bool pressed = event.state == shell::ShortcutState::Pressed;
    if (pressed) {
        if (auto window = app.window("main")) {
            (void)window->unminimize();
            (void)window->show();
            (void)window->set_focus();
        }
    }
    shell::emit_to_window(app, "main", dictation_shortcut_event,
                          pressed ? R"({"state":"pressed"})" : R"({"state":"released"})");
}

bool dispatch_command(shell::AppHandle& app, shell::Invocation& call) {
    const std::string& name = call.command;
    if (name == "insert_text_into_app") { spawn_task(app, call, insert_text_into_app_task); return true; }
    if (name == "transcribe_audio") { spawn_task(app, call, transcribe_audio_task); return true; }
    if (name == "speech_setup") {
        // Synchronous: the reply is handed over before the dispatcher returns.
        auto setup = speech_setup(app);
        if (!setup) call.responder.reject(std::move(setup.error()));
        else call.responder.resolve(speech_setup_json(*setup));
        return true;
    }
    if (name == "download_speech_model") { spawn_task(app, call, download_speech_model_task); return true; }
    return false;
}

int run() { return run(shell::Builder()); }

int run(shell::Builder builder) {
    builder.plugin(shell::clipboard_manager());
    builder.plugin(shell::global_shortcut(on_dictation_shortcut));
    builder.setup(register_dictation_shortcut);
    builder.invoke_handler(dispatch_command);

    std::optional<shell::Context> context;
    std::string context_error;
    auto built = platform::run_on_thread_with_stack(context_stack_size, [&] {
        try {
            context = generate_context();
        } catch (const std::exception& e) {
            context_error = e.what();
        }
    });
    if (!built) {
        std::cerr << "unable to create thread with 8MiB stack: " << built.error() << '\n';
        return 101;
    }
    if (!context) {
        std::cerr << "Failed to build the application context: " << context_error << '\n';
        return 101;
    }
    if (auto ran = builder.run(std::move(*context)); !ran) {
        std::cerr << "Failed to start Quenwix: " << ran.error() << '\n';
        return 101;
    }
    return 0;
}

}  // namespace quenwix
