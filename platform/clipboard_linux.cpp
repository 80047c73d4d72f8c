#include "platform/clipboard.h"

#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace platform {

namespace {

// How long a caller off the event loop waits for the loop to take its turn
// before giving up; the loop is never busy for that long unless it is gone.
constexpr auto loop_wait_limit = std::chrono::seconds(10);

constexpr const char* place_failed_message =
    "Unknown error while interacting with the clipboard: Could not place the specified text to the clipboard";
constexpr const char* no_display_message =
    "Unknown error while interacting with the clipboard: there is no X display to hold the clipboard";
constexpr const char* loop_gone_message =
    "Unknown error while interacting with the clipboard: the event loop did not answer";

// X11 clipboard owners answer other programs from the GTK main loop, so all of
// GTK's clipboard work runs there. g_main_context_invoke calls at once on the
// loop's thread, and on the caller's own thread when no loop runs at all (a
// program without a window); otherwise the work is queued and the caller waits.
template <class T>
std::expected<T, std::string> on_main_loop(std::function<T()> work) {
    struct Call {
        std::function<T()> work;
        std::mutex mutex;
        std::condition_variable done;
        std::optional<T> result;
    };
    auto call = std::make_shared<Call>();
    call->work = std::move(work);
    auto* held = new std::shared_ptr<Call>(call);
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto& call = *static_cast<std::shared_ptr<Call>*>(data);
            T result = call->work();
            {
                std::lock_guard lock(call->mutex);
                call->result = std::move(result);
            }
            call->done.notify_all();
            return G_SOURCE_REMOVE;
        },
        held, [](gpointer data) { delete static_cast<std::shared_ptr<Call>*>(data); });

    std::unique_lock lock(call->mutex);
    if (!call->done.wait_for(lock, loop_wait_limit, [&] { return call->result.has_value(); }))
        return std::unexpected(std::string(loop_gone_message));
    return std::move(*call->result);
}

// A program without a window of its own has not opened the display yet.
GdkDisplay* display() {
    if (GdkDisplay* open = gdk_display_get_default()) return open;
    static bool initialised = gtk_init_check(nullptr, nullptr);
    return initialised ? gdk_display_get_default() : nullptr;
}

void provide_text(GtkClipboard*, GtkSelectionData* selection, guint, gpointer owner) {
    const auto& text = *static_cast<std::string*>(owner);
    gtk_selection_data_set_text(selection, text.data(), static_cast<gint>(text.size()));
}

void release_text(GtkClipboard*, gpointer owner) { delete static_cast<std::string*>(owner); }

class GtkClipboardService final : public Clipboard {
public:
    std::optional<std::string> read_text() override {
        auto text = on_main_loop<std::optional<std::string>>([]() -> std::optional<std::string> {
            GdkDisplay* open = display();
            if (!open) return std::nullopt;
            GtkClipboard* clipboard = gtk_clipboard_get_for_display(open, GDK_SELECTION_CLIPBOARD);
            // Asks the owner and runs the loop until it answers: other programs
            // and this one's own requests keep being served meanwhile.
            gchar* text = gtk_clipboard_wait_for_text(clipboard);
            if (!text) return std::nullopt;
            std::string copy(text);
            g_free(text);
            return copy;
        });
        if (!text) return std::nullopt;
        return std::move(*text);
    }

    std::expected<void, std::string> write_text(const std::string& text) override {
        // Text travels as UTF-8 on X11; anything else could not be handed out.
        if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
            return std::unexpected(std::string(place_failed_message));
        auto written = on_main_loop<std::optional<std::string>>([text]() -> std::optional<std::string> {
            GdkDisplay* open = display();
            if (!open) return std::string(no_display_message);
            GtkClipboard* clipboard = gtk_clipboard_get_for_display(open, GDK_SELECTION_CLIPBOARD);
            GtkTargetList* list = gtk_target_list_new(nullptr, 0);
            gtk_target_list_add_text_targets(list, 0);
            gint count = 0;
            GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
            gtk_target_list_unref(list);
            // The clipboard's own hidden window owns the selection, not the
            // application's window: the text stays on offer while that window
            // is hidden, for as long as the process lives.
            auto* owned = new std::string(text);
            const gboolean placed =
                gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(count), provide_text, release_text, owned);
            gtk_target_table_free(targets, count);
            if (!placed) {
                delete owned;  // GTK calls release_text only once it has taken the text
                return std::string(place_failed_message);
            }
            return std::nullopt;
        });
        if (!written) return std::unexpected(written.error());
        if (*written) return std::unexpected(std::move(**written));
        return {};
    }
};

}  // namespace

Clipboard& system_clipboard() {
    // Never destroyed: a detached thread may still restore the clipboard while
    // the process ends.
    static auto* clipboard = new GtkClipboardService();
    return *clipboard;
}

}  // namespace platform
