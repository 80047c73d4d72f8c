#include "lib.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <future>
#include <memory>
#include <mutex>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "context.h"
#include "desktop_setup.h"
#include "insert.h"
#include "model_download.h"
#include "platform/expected.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "shell/args.h"
#include "shell/call_assembler.h"
#include "shell/clipboard_manager.h"
#include "shell/core_plugins.h"
#include "shell/global_shortcut.h"
#include "speech.h"
#include "transcription.h"
#include "warm_engine.h"

namespace quenwix {

namespace {

constexpr std::size_t context_stack_size = 8 * 1024 * 1024;

// The page gives up on a call after the shell's time limit: every command must
// have answered well before it, its transfer included.
static_assert(download_deadline + std::chrono::seconds(30) < shell::ipc_call_time_limit);
static_assert(engine_time_limit + std::chrono::seconds(30) < shell::ipc_call_time_limit);

// A command's blocking work, with everything it needs already read from the call.
template <class T>
using Job = std::function<std::expected<T, std::string>()>;

// An asynchronous command in one step. On a worker thread, `decode` reads the
// call's arguments into its blocking job (or the error text the page gets);
// the job runs on a thread of its own, which then answers the call, a value
// through `encode`. The job's task is named after the command, as in
// "task transcribe_audio panicked". Nothing of the call is looked at before
// the worker runs it.
template <class T, class Decode, class Encode>
void run_async(shell::AppHandle& app, shell::Invocation& call, Decode decode, Encode encode) {
    app.runtime().spawn([&app, call = std::move(call), decode, encode]() mutable {
        std::expected<Job<T>, std::string> job = decode(app, call);
        if (!job) return call.responder.reject(std::move(job.error()));
        app.runtime().spawn_blocking<T>(call.command, std::move(*job),
                                        [responder = call.responder, encode](std::expected<T, std::string> outcome) {
                                            if (!outcome) return responder.reject(std::move(outcome.error()));
                                            responder.resolve(encode(*outcome));
                                        });
    });
}

std::string null_json(std::monostate) { return "null"; }

// The argument is checked before the window is touched: a call without a text
// leaves the window as it was.
std::expected<Job<std::monostate>, std::string> insert_text_into_app_job(shell::AppHandle& app,
                                                                         shell::Invocation& call) {
    shell::ArgDecoder args(call.payload, call.command);
    auto text = TRY(args.string("text"));
    const bool keep_in_history = TRY(args.optional_boolean("keepInClipboardHistory")).value_or(false);
    // Where the desktop asks the user before it takes simulated keys, the
    // answer is kept with the application's data.
    platform::KeyboardOptions keyboard;
    if (auto data = app.app_data_dir()) keyboard.approval_file = *data / "input-approval";
    InsertServices services = system_insert_services(std::move(keyboard));
    if (keep_in_history) services.history = platform::ClipboardHistory::keep;
    // A job is copyable; the save begun ahead is not.
    auto prepared = std::make_shared<std::future<ClipboardKeeper::Turn>>(prepare_insertion(services, text));
    // Written while the window still has the focus, where only then it counts.
    if (services.write_while_focused) prepared->wait();
    hand_over_focus(app);
    return [text = std::move(text), services, prepared]() mutable -> std::expected<std::monostate, std::string> {
        TRY(insert_text(std::move(text), services, std::move(*prepared)));
        return std::monostate{};
    };
}

// The optional arguments of `transcribe_audio`, after the three it needs; one
// that is absent or null keeps the engine's default.
std::expected<TranscriptionOptions, std::string> transcription_options(shell::ArgDecoder& args) {
    TranscriptionOptions options;
    if (auto language = TRY(args.optional_string("language"))) options.language = std::move(*language);
    options.translate = TRY(args.optional_boolean("translate")).value_or(false);
    options.prompt = TRY(args.optional_string("prompt"));
    return options;
}

// Longer than anyone keeps Quenwix open, short enough to count in milliseconds.
constexpr std::uint64_t longest_keep_ready_seconds = 10ull * 365 * 24 * 3600;

// `keepReadySeconds`, of transcribe_audio and prepare_engine: how long the warm
// engine stays after its last use; null for as long as Quenwix runs, 0 for not
// at all. Left out, it stays as it was (five minutes at first).
std::expected<void, std::string> apply_keep_ready(shell::ArgDecoder& args, WarmEngine& warm) {
    auto keep = TRY(args.nullable_count("keepReadySeconds"));
    if (!keep) return {};
    if (!*keep) {
        warm.keep_ready(std::nullopt);
        return {};
    }
    warm.keep_ready(std::chrono::seconds(std::min(**keep, longest_keep_ready_seconds)));
    return {};
}

// Answered at once: the load goes on behind the answer.
std::expected<Job<std::monostate>, std::string> prepare_engine_job(shell::AppHandle& app, shell::Invocation& call,
                                                                   Backend& backend) {
    shell::ArgDecoder args(call.payload, call.command);
    auto executable = TRY(args.string("executable"));
    auto model = TRY(args.string("model"));
    std::shared_ptr<WarmEngine> warm = backend.warm_engine(app);
    TRY(apply_keep_ready(args, *warm));
    app.runtime().spawn_blocking<std::monostate>(
        call.command,
        [warm, executable = std::move(executable), model = std::move(model)]() -> std::expected<std::monostate, std::string> {
            TRY(prepare_engine(*warm, executable, model));
            return std::monostate{};
        },
        [](std::expected<std::monostate, std::string>) {});
    return [] { return std::expected<std::monostate, std::string>(std::monostate{}); };
}

// What Settings shows of the warm engine: whether a model is loaded, and which.
// The page's `keepReadySeconds`, when given, applies first, so that a choice of
// "never" ends a loaded engine at once.
std::expected<std::string, std::string> engine_status(shell::AppHandle& app, shell::Invocation& call,
                                                      Backend& backend) {
    shell::ArgDecoder args(call.payload, call.command);
    std::shared_ptr<WarmEngine> warm = backend.warm_engine(app);
    TRY(apply_keep_ready(args, *warm));
    const auto model = warm->loaded_model();
    nlohmann::json status = {{"loaded", model.has_value()}, {"model", nullptr}};
    if (model) status["model"] = *model;
    return status.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The recording is moved, not copied, from the decoder to the job: it may be
// 20 MB.
std::expected<Job<std::string>, std::string> transcribe_audio_job(shell::AppHandle& app, shell::Invocation& call,
                                                                  Backend& backend) {
    shell::ArgDecoder args(call.payload, call.command);
    auto wav = TRY(args.bytes("wav"));
    auto executable = TRY(args.string("executable"));
    auto model = TRY(args.string("model"));
    auto options = TRY(transcription_options(args));
    std::shared_ptr<WarmEngine> warm = backend.warm_engine(app);
    TRY(apply_keep_ready(args, *warm));
    return [wav = std::move(wav), executable = std::move(executable), model = std::move(model),
            options = std::move(options), warm]() mutable {
        return transcribe_audio(std::move(wav), std::move(executable), std::move(model), EngineWatch{},
                                std::move(options), warm.get());
    };
}

constexpr std::string_view model_download_event = "model-download";

}  // namespace

Backend::Backend() : downloads_(std::make_shared<RunningDownloads>()) {}
Backend::~Backend() = default;

std::shared_ptr<WarmEngine> Backend::warm_engine(const shell::AppHandle& app) {
    std::lock_guard lock(mutex_);
    if (!warm_) warm_ = std::make_shared<WarmEngine>(shipped_speech_folders(speech_places(app)));
    return warm_;
}

std::shared_ptr<RunningDownloads> Backend::downloads() { return downloads_; }

void Backend::stop_warm_engine() {
    std::lock_guard lock(mutex_);
    if (warm_) warm_->close();
}

namespace {

// The catalogue model a command's `model` argument names, by key or file name.
std::expected<const CatalogueModel*, std::string> catalogue_argument(const std::string& command,
                                                                     const std::string& name) {
    const auto& catalogue = model_catalogue();
    const CatalogueModel* model = find_model(catalogue, name);
    if (model) return model;
    std::string known;
    for (const auto& entry : catalogue) known += (known.empty() ? "" : ", ") + entry.key;
    return fail("invalid args `model` for command `" + command + "`: unknown speech model \"" + name +
                "\"; the known models are " + known);
}

// Without a `model`, the default model. Progress goes to the main window as
// `model-download` events.
std::expected<Job<std::string>, std::string> download_speech_model_job(shell::AppHandle& app,
                                                                       shell::Invocation& call, Backend& backend) {
    shell::ArgDecoder args(call.payload, call.command);
    const auto name = TRY(args.optional_string("model")).value_or(std::string(default_model_key));
    const CatalogueModel* model = TRY(catalogue_argument(call.command, name));
    return [&app, downloads = backend.downloads(), key = model->key]() -> std::expected<std::string, std::string> {
        auto entry = downloads->enter(key);
        DownloadControl control{
            .progress =
                // Reported on the download's thread; events go out on the loop's.
                [&app](const DownloadProgress& progress) {
                    app.loop().post([&app, payload = download_progress_json(progress)] {
                        shell::emit_to_window(app, "main", model_download_event, payload);
                    });
                },
            .stop = entry->token(),
        };
        return download_model(speech_places(app), key, {}, control);
    };
}

std::expected<Job<std::monostate>, std::string> remove_speech_model_job(shell::AppHandle& app,
                                                                        shell::Invocation& call) {
    shell::ArgDecoder args(call.payload, call.command);
    const auto name = TRY(args.string("model"));
    const CatalogueModel* model = TRY(catalogue_argument(call.command, name));
    return [&app, key = model->key]() -> std::expected<std::monostate, std::string> {
        TRY(remove_model(speech_places(app), key));
        return std::monostate{};
    };
}

// Answers at once; the download it ends answers its own call as cancelled.
std::expected<std::monostate, std::string> cancel_model_download(shell::Invocation& call, Backend& backend) {
    shell::ArgDecoder args(call.payload, call.command);
    const auto name = TRY(args.string("model"));
    const CatalogueModel* model = TRY(catalogue_argument(call.command, name));
    backend.downloads()->cancel(model->key);
    return std::monostate{};
}

}  // namespace

constexpr std::string_view dictation_shortcut = "CommandOrControl+Shift+Space";

std::expected<void, std::string> register_dictation_shortcut(shell::AppHandle& app) {
    auto* shortcuts = app.plugin<shell::GlobalShortcut>();
    if (!shortcuts) return fail("the global-shortcut plugin is not registered");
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

namespace {

// A command's decoder that also keeps state of the backend's.
template <class Decode>
auto with_backend(Backend& backend, Decode decode) {
    return [&backend, decode](shell::AppHandle& app, shell::Invocation& call) { return decode(app, call, backend); };
}

}  // namespace

bool dispatch_command(shell::AppHandle& app, shell::Invocation& call, Backend& backend) {
    const std::string& name = call.command;
    if (name == "insert_text_into_app") {
        run_async<std::monostate>(app, call, insert_text_into_app_job, null_json);
        return true;
    }
    if (name == "transcribe_audio") {
        run_async<std::string>(app, call, with_backend(backend, transcribe_audio_job), shell::json_string);
        return true;
    }
    if (name == "prepare_engine") {
        run_async<std::monostate>(app, call, with_backend(backend, prepare_engine_job), null_json);
        return true;
    }
    if (name == "engine_status") {
        // Synchronous, like speech_setup: nothing here waits for the engine.
        auto status = engine_status(app, call, backend);
        if (!status) call.responder.reject(std::move(status.error()));
        else call.responder.resolve(std::move(*status));
        return true;
    }
    if (name == "speech_setup") {
        // Synchronous: the reply is handed over before the dispatcher returns.
        auto setup = speech_setup(app);
        if (!setup) call.responder.reject(std::move(setup.error()));
        else call.responder.resolve(speech_setup_json(*setup));
        return true;
    }
    if (name == "desktop_setup") {
        auto setup = desktop_setup();
        if (!setup) call.responder.reject(std::move(setup.error()));
        else call.responder.resolve(desktop_setup_json(*setup));
        return true;
    }
    if (name == "download_speech_model") {
        run_async<std::string>(app, call, with_backend(backend, download_speech_model_job), shell::json_string);
        return true;
    }
    if (name == "cancel_model_download") {
        auto cancelled = cancel_model_download(call, backend);
        if (!cancelled) call.responder.reject(std::move(cancelled.error()));
        else call.responder.resolve(null_json(*cancelled));
        return true;
    }
    if (name == "remove_speech_model") {
        run_async<std::monostate>(app, call, remove_speech_model_job, null_json);
        return true;
    }
    return false;
}

int run() { return run(shell::Builder()); }

int run(shell::Builder builder) {
    // Before any thread starts: a speech engine's exit code is read by waiting
    // for it, which a parent that ignored SIGCHLD would otherwise make fail.
    platform::reset_child_signal();
    builder.plugin(shell::clipboard_manager());
    builder.plugin(shell::global_shortcut(on_dictation_shortcut));
    builder.setup(register_dictation_shortcut);
    // A job still running when the window has closed holds what it uses of it.
    Backend backend;
    builder.invoke_handler(
        [&backend](shell::AppHandle& app, shell::Invocation& call) { return dispatch_command(app, call, backend); });
    builder.on_exit([&backend] {
        backend.stop_warm_engine();
        finish_insertions();
    });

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
