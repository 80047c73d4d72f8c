/*
 * Answers two commands, one that reads the clipboard's text and one that writes it. handle tells
 * them apart by name, checks a write's argument at once, and leaves the clipboard work to a
 * spawned task that settles the call through its own responder. A true result therefore means the
 * command was recognised, not that it succeeded.
 */
#include "shell/clipboard_manager.h"

#include "shell/src/plugin_args.h"

namespace shell {

namespace {

constexpr const char* no_text_message = "The clipboard contains no text";

class ClipboardManager final : public Plugin {
public:
    explicit ClipboardManager(platform::Clipboard& clipboard) : clipboard_(clipboard) {}

    std::string_view name() const override { return "clipboard-manager"; }

    // The clipboard may have to ask another program for its text; that wait
    // belongs on a worker, not on the event loop.
    bool handle(AppHandle& app, std::string_view command, Invocation& call) override {
        if (command == "read_text") {
            // The responder is captured by value, since the task may run after handle has returned
            // and call is only a reference.
            app.runtime().spawn([this, responder = call.responder] {
                auto text = clipboard_.read_text();
                if (!text) return responder.reject(no_text_message);
                responder.resolve(json_string(*text));
            });
            return true;
        }
        if (command == "write_text") {
            detail::PluginArgs args(call.payload, std::string(command));
            auto text = args.string("text");
            if (!text) {
                call.responder.reject(std::move(text.error()));
                return true;
            }
            app.runtime().spawn([this, responder = call.responder, text = std::move(*text)] {
                auto written = clipboard_.write_text(text);
                if (!written) return responder.reject(std::move(written.error()));
                responder.resolve("null");
            });
            return true;
        }
        return false;
    }

private:
    // Borrowed, not owned: it must outlive the plugin and its spawned tasks, which reach it
    // through this.
    platform::Clipboard& clipboard_;
};

}  // namespace

std::unique_ptr<Plugin> clipboard_manager(platform::Clipboard& clipboard) {
    return std::make_unique<ClipboardManager>(clipboard);
}

}  // namespace shell
