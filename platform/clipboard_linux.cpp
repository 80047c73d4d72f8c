#include "platform/clipboard.h"

#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "platform/expected.h"

namespace platform {

namespace {

// How long a caller off the event loop waits for the loop to take its turn
// before giving up; the loop is never busy for that long unless it is stuck.
constexpr auto loop_wait_limit = std::chrono::seconds(10);

constexpr const char* place_failed_message =
    "Unknown error while interacting with the clipboard: Could not place the specified text to the clipboard";
constexpr const char* no_display_message =
    "Unknown error while interacting with the clipboard: there is no X display to hold the clipboard";
constexpr const char* loop_gone_message =
    "Unknown error while interacting with the clipboard: the event loop did not answer";
constexpr const char* no_loop_message =
    "Unknown error while interacting with the clipboard: no event loop is running to serve the clipboard (the "
    "window has closed)";

constexpr auto read_poll_interval = std::chrono::milliseconds(5);

// The whole save of a selection's content: well above what 64 MiB takes from
// a live owner, well below a wait anyone would sit through.
constexpr auto save_time_limit = std::chrono::seconds(5);

// The text targets a saved text may be read from, best first.
constexpr std::string_view text_targets[] = {
    "UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT", "COMPOUND_TEXT",
};

// Set by password managers beside a secret's text so that clipboard managers
// keep it out of their history.
constexpr const char* password_hint_target = "x-kde-passwordManagerHint";

// Targets that describe the selection or act on it rather than carry its
// content; GTK answers the first three itself for whatever we offer.
constexpr std::string_view protocol_targets[] = {
    "TARGETS", "TIMESTAMP", "MULTIPLE", "SAVE_TARGETS", "DELETE", "INSERT_PROPERTY", "INSERT_SELECTION",
};

// X11 selection owners answer other programs from the GTK main loop, and GTK
// is not thread-safe: all of GTK's selection work runs on the thread whose
// loop owns the main context. A call from another thread is queued there and
// waited for; when no loop runs at all (the window has closed) nobody could
// answer for a selection we took, so the call is refused.
template <class T>
std::expected<T, std::string> on_main_loop(std::function<T()> work) {
    GMainContext* context = g_main_context_default();
    if (g_main_context_is_owner(context)) return work();
    // A running loop holds the context for as long as it runs; getting it here
    // means none does.
    if (g_main_context_acquire(context)) {
        g_main_context_release(context);
        return fail(no_loop_message);
    }

    struct Call {
        std::function<T()> work;
        std::mutex mutex;
        std::condition_variable done;
        std::optional<T> result;
        bool started = false;
        bool cancelled = false;
    };
    auto call = std::make_shared<Call>();
    call->work = std::move(work);
    auto* held = new std::shared_ptr<Call>(call);
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto& call = *static_cast<std::shared_ptr<Call>*>(data);
            {
                // The caller gave up on it: a write run now would replace
                // whatever the user copied since.
                std::lock_guard lock(call->mutex);
                if (call->cancelled) return G_SOURCE_REMOVE;
                call->started = true;
            }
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
    if (!call->done.wait_for(lock, loop_wait_limit, [&] { return call->result.has_value(); })) {
        if (!call->started) {
            call->cancelled = true;
            return fail(loop_gone_message);
        }
        // Begun: it is waiting for another program's answer, which GTK gives
        // up on in time by itself.
        call->done.wait(lock, [&] { return call->result.has_value(); });
    }
    return std::move(*call->result);
}

// What we offer while we own a selection, kept on the GTK owner object: the
// saved formats, each under its own target, and a text under all the text
// targets.
struct Offer {
    ClipboardWrite write = 0;
    int reads = 0;
    std::vector<ClipboardFormat> formats;
    std::optional<std::string> text;
};

constexpr const char* offer_key = "quenwix-offer";
// Target info numbers at and above this serve the text.
constexpr guint text_info = 0x40000000;

void provide(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer owner) {
    auto* offer = static_cast<Offer*>(g_object_get_data(G_OBJECT(owner), offer_key));
    if (!offer) return;
    ++offer->reads;
    if (info >= text_info) {
        if (offer->text)
            gtk_selection_data_set_text(selection, offer->text->data(), static_cast<gint>(offer->text->size()));
        return;
    }
    if (info >= offer->formats.size()) return;
    const ClipboardFormat& format = offer->formats[info];
    gtk_selection_data_set(selection, gdk_atom_intern(format.type.c_str(), FALSE), format.unit,
                           reinterpret_cast<const guchar*>(format.data.data()), static_cast<gint>(format.data.size()));
}

// GTK calls this once someone else owns the selection, or we replace our offer.
void release(GtkClipboard*, gpointer owner) { g_object_unref(owner); }

std::string atom_name(GdkAtom atom) {
    gchar* name = gdk_atom_name(atom);
    std::string copy(name ? name : "");
    g_free(name);
    return copy;
}

class GtkSelection final : public Clipboard {
public:
    explicit GtkSelection(GdkAtom selection) : selection_(selection) {}

    std::optional<std::string> read_text() override {
        auto text = on_main_loop<std::optional<std::string>>([this]() -> std::optional<std::string> {
            GtkClipboard* clipboard = this->clipboard();
            if (!clipboard) return std::nullopt;
            // Asks the owner and runs the loop until it answers: other programs
            // and this one's own requests keep being served meanwhile.
            return wait_for_text(clipboard);
        });
        if (!text) return std::nullopt;
        return std::move(*text);
    }

    std::expected<void, std::string> write_text(const std::string& text) override {
        TRY(write_text_marked(text));
        return {};
    }

    std::expected<ClipboardWrite, std::string> write_text_marked(const std::string& text) override {
        // Text travels as UTF-8 on X11; anything else could not be handed out.
        if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
            return fail(place_failed_message);
        // A write refused on the loop and no loop at all are both errors.
        return TRY(on_main_loop<std::expected<ClipboardWrite, std::string>>(
            [this, &text]() -> std::expected<ClipboardWrite, std::string> {
                GtkClipboard* clipboard = this->clipboard();
                if (!clipboard) return fail(no_display_message);
                Offer offer;
                offer.text = text;
                return offer_on(clipboard, std::move(offer));
            }));
    }

    std::optional<SavedClipboard> save_all() override {
        auto saved = on_main_loop<std::optional<SavedClipboard>>([this]() -> std::optional<SavedClipboard> {
            GtkClipboard* clipboard = this->clipboard();
            if (!clipboard) return std::nullopt;
            return save_from(clipboard);
        });
        if (!saved) return std::nullopt;
        return std::move(*saved);
    }

    bool holds(ClipboardWrite write) override {
        auto held = on_main_loop<bool>([this, write] {
            GtkClipboard* clipboard = this->clipboard();
            return clipboard && holds_on_loop(clipboard, write);
        });
        return held && *held;
    }

    std::uint64_t changes() override {
        auto count = on_main_loop<std::optional<std::uint64_t>>([this]() -> std::optional<std::uint64_t> {
            GtkClipboard* clipboard = this->clipboard();
            if (!clipboard || !watch(clipboard)) return std::nullopt;
            return owner_changes_;
        });
        if (count && *count) return **count;
        // Unknown: a count nobody gave before, so that no two calls agree.
        return unknown_changes_base | ++unknown_changes_;
    }

    void await_read(ClipboardWrite write, std::chrono::milliseconds limit) override {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto waiting = on_main_loop<bool>([this, write] {
                GtkClipboard* clipboard = this->clipboard();
                if (!clipboard || !holds_on_loop(clipboard, write)) return false;
                const auto* offer =
                    static_cast<const Offer*>(g_object_get_data(gtk_clipboard_get_owner(clipboard), offer_key));
                return offer->reads == 0;
            });
            if (!waiting || !*waiting) return;
            std::this_thread::sleep_for(read_poll_interval);
        }
    }

    std::expected<bool, std::string> restore_all_if_holds(const SavedClipboard& saved, ClipboardWrite write) override {
        return TRY(on_main_loop<std::expected<bool, std::string>>([&, this]() -> std::expected<bool, std::string> {
                GtkClipboard* clipboard = this->clipboard();
                if (!clipboard || !holds_on_loop(clipboard, write)) return false;
                if (saved.formats.empty()) {
                    // It was empty: our text goes, and nothing replaces it.
                    gtk_clipboard_clear(clipboard);
                    return true;
                }
                Offer offer;
                offer.formats = saved.formats;
                TRY(offer_on(clipboard, std::move(offer)));
                return true;
            }));
    }

private:
    // On the loop; nothing without a display.
    GtkClipboard* clipboard() const {
        GdkDisplay* display = gdk_display_get_default();
        return display ? gtk_clipboard_get_for_display(display, selection_) : nullptr;
    }

    static std::optional<std::string> wait_for_text(GtkClipboard* clipboard) {
        gchar* text = gtk_clipboard_wait_for_text(clipboard);
        if (!text) return std::nullopt;
        std::string copy(text);
        g_free(text);
        return copy;
    }

    // The X server's word, not only GTK's: GTK learns that another program
    // took the selection only once the loop has handled the event.
    bool holds_on_loop(GtkClipboard* clipboard, ClipboardWrite write) const {
        GObject* owner = gtk_clipboard_get_owner(clipboard);
        if (!owner) return false;
        const auto* offer = static_cast<const Offer*>(g_object_get_data(owner, offer_key));
        if (!offer || offer->write != write) return false;
        return gdk_selection_owner_get_for_display(gtk_clipboard_get_display(clipboard), selection_) != nullptr;
    }

    std::expected<ClipboardWrite, std::string> offer_on(GtkClipboard* clipboard, Offer offer) {
        GtkTargetList* list = gtk_target_list_new(nullptr, 0);
        for (std::size_t i = 0; i < offer.formats.size(); ++i) {
            gtk_target_list_add(list, gdk_atom_intern(offer.formats[i].name.c_str(), FALSE), 0,
                                static_cast<guint>(i));
            if (offer.formats[i].name == "UTF8_STRING" && !offer.text) offer.text = offer.formats[i].data;
        }
        // A saved text is offered under the text targets its owner left out
        // too, as the text we insert is.
        if (offer.text) {
            GtkTargetList* text_targets = gtk_target_list_new(nullptr, 0);
            gtk_target_list_add_text_targets(text_targets, text_info);
            gint count = 0;
            GtkTargetEntry* entries = gtk_target_table_new_from_list(text_targets, &count);
            for (gint i = 0; i < count; ++i) {
                GdkAtom atom = gdk_atom_intern(entries[i].target, FALSE);
                guint unused = 0;
                if (!gtk_target_list_find(list, atom, &unused)) gtk_target_list_add(list, atom, 0, entries[i].info);
            }
            gtk_target_table_free(entries, count);
            gtk_target_list_unref(text_targets);
        }
        gint count = 0;
        GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
        gtk_target_list_unref(list);

        const ClipboardWrite write = ++writes_;
        offer.write = write;
        GObject* owner = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
        g_object_set_data_full(owner, offer_key, new Offer(std::move(offer)),
                               [](gpointer data) { delete static_cast<Offer*>(data); });
        // The clipboard's own hidden window owns the selection, not the
        // application's window: the content stays on offer while that window
        // is hidden, for as long as the process lives.
        const gboolean placed =
            gtk_clipboard_set_with_owner(clipboard, targets, static_cast<guint>(count), provide, release, owner);
        gtk_target_table_free(targets, count);
        if (!placed) {
            g_object_unref(owner);  // GTK calls release only once it has taken the offer
            return fail(place_failed_message);
        }
        return write;
    }

    // Counts the X server's word that the selection changed hands (XFixes),
    // from the first call on; false where the server cannot tell.
    bool watch(GtkClipboard* clipboard) {
        if (watching_) return true;
        if (!gdk_display_supports_selection_notification(gtk_clipboard_get_display(clipboard))) return false;
        g_signal_connect(clipboard, "owner-change",
                         G_CALLBACK(+[](GtkClipboard*, GdkEvent*, gpointer self) {
                             ++static_cast<GtkSelection*>(self)->owner_changes_;
                         }),
                         this);
        watching_ = true;
        // Counting starts above zero so that a count is never mistaken for an unknown one.
        owner_changes_ = 1;
        return true;
    }

    std::optional<SavedClipboard> save_from(GtkClipboard* clipboard) {
        watch(clipboard);
        GdkDisplay* display = gtk_clipboard_get_display(clipboard);
        const bool x11 = GDK_IS_X11_DISPLAY(display);
        if (x11 && XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display),
                                      gdk_x11_atom_to_xatom_for_display(display, selection_)) == 0)
            return SavedClipboard{};

        const auto deadline = std::chrono::steady_clock::now() + save_time_limit;
        GtkSelectionData* offered_targets = request_until(clipboard, gdk_atom_intern_static_string("TARGETS"), deadline);
        // On Wayland GTK answers TARGETS itself, from the compositor's latest
        // offer: no answer means that nobody offers anything.
        if (!offered_targets) return x11 ? std::nullopt : std::optional(SavedClipboard{});
        GdkAtom* targets = nullptr;
        gint count = 0;
        const bool listed = gtk_selection_data_get_targets(offered_targets, &targets, &count);
        gtk_selection_data_free(offered_targets);
        if (!listed) return std::nullopt;
        std::vector<std::string> names;
        for (gint i = 0; i < count; ++i) names.push_back(atom_name(targets[i]));
        g_free(targets);
        // Put back, a secret the password manager has cleared since would
        // come back; it is not even read.
        if (std::ranges::find(names, password_hint_target) != names.end()) return SavedClipboard{.secret = true};

        SavedClipboard saved;
        std::size_t total = 0;
        bool offered = false;
        for (const std::string& name : names) {
            if (std::ranges::find(protocol_targets, name) != std::end(protocol_targets)) continue;
            offered = true;
            if (std::ranges::any_of(saved.formats, [&](const auto& f) { return f.name == name; })) continue;
            auto format = fetch(clipboard, name, deadline);
            if (!format) continue;
            total += format->data.size();
            if (total > saved_clipboard_limit) return text_only(clipboard, names, deadline);
            saved.formats.push_back(std::move(*format));
        }
        // Content was on offer but none of it could be read: putting back
        // nothing would empty the clipboard.
        if (saved.formats.empty() && offered) return text_only(clipboard, names, deadline);
        return saved;
    }

    // The text, as long as there is one.
    static std::optional<SavedClipboard> text_only(GtkClipboard* clipboard, const std::vector<std::string>& names,
                                                   std::chrono::steady_clock::time_point deadline) {
        const auto text_target = std::ranges::find_if(
            text_targets, [&](std::string_view target) { return std::ranges::find(names, target) != names.end(); });
        if (text_target == std::end(text_targets)) return std::nullopt;
        GtkSelectionData* selection =
            request_until(clipboard, gdk_atom_intern(std::string(*text_target).c_str(), FALSE), deadline);
        if (!selection) return std::nullopt;
        guchar* text = gtk_selection_data_get_text(selection);
        gtk_selection_data_free(selection);
        if (!text) return std::nullopt;
        SavedClipboard saved{.formats = {{"UTF8_STRING", "UTF8_STRING", 8, reinterpret_cast<const char*>(text)}},
                             .text_only = true};
        g_free(text);
        return saved;
    }

    static std::optional<ClipboardFormat> fetch(GtkClipboard* clipboard, const std::string& name,
                                                std::chrono::steady_clock::time_point deadline) {
        GtkSelectionData* selection = request_until(clipboard, gdk_atom_intern(name.c_str(), FALSE), deadline);
        if (!selection) return std::nullopt;
        std::optional<ClipboardFormat> format;
        const gint length = gtk_selection_data_get_length(selection);
        if (length >= 0) {
            const auto* data = reinterpret_cast<const char*>(gtk_selection_data_get_data(selection));
            format = ClipboardFormat{name, atom_name(gtk_selection_data_get_data_type(selection)),
                                     gtk_selection_data_get_format(selection),
                                     std::string(data ? data : "", data ? static_cast<std::size_t>(length) : 0)};
        }
        gtk_selection_data_free(selection);
        return format;
    }

    // Asks the owner for `target` and runs the loop until it answers (other
    // programs and this one's own requests keep being served meanwhile), or
    // until `deadline`; nothing then, and the late answer is dropped. GTK
    // itself would wait 30 s for an owner that stops answering halfway
    // through a large content, one that exits while sending it, say.
    static GtkSelectionData* request_until(GtkClipboard* clipboard, GdkAtom target,
                                           std::chrono::steady_clock::time_point deadline) {
        struct Request {
            GMainLoop* loop = nullptr;
            guint timer = 0;
            GtkSelectionData* data = nullptr;
            bool answered = false;
            bool abandoned = false;
        };
        auto* request = new Request;
        gtk_clipboard_request_contents(
            clipboard, target,
            [](GtkClipboard*, GtkSelectionData* data, gpointer pointer) {
                auto* request = static_cast<Request*>(pointer);
                if (request->abandoned) {
                    delete request;
                    return;
                }
                request->answered = true;
                if (data && gtk_selection_data_get_length(data) >= 0) request->data = gtk_selection_data_copy(data);
                if (request->loop) g_main_loop_quit(request->loop);
            },
            request);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!request->answered && left.count() > 0) {
            request->loop = g_main_loop_new(nullptr, FALSE);
            request->timer = g_timeout_add(
                static_cast<guint>(left.count()),
                [](gpointer pointer) -> gboolean {
                    auto* request = static_cast<Request*>(pointer);
                    request->timer = 0;
                    g_main_loop_quit(request->loop);
                    return G_SOURCE_REMOVE;
                },
                request);
            g_main_loop_run(request->loop);
            if (request->timer) g_source_remove(request->timer);
            g_main_loop_unref(request->loop);
            request->loop = nullptr;
        }
        if (!request->answered) {
            request->abandoned = true;  // GTK answers every request in the end
            return nullptr;
        }
        GtkSelectionData* data = request->data;
        delete request;
        return data;
    }

    static constexpr std::uint64_t unknown_changes_base = std::uint64_t{1} << 63;

    GdkAtom selection_;
    ClipboardWrite writes_ = 0;  // on the loop only
    bool watching_ = false;      // on the loop only
    std::uint64_t owner_changes_ = 0;  // on the loop only
    std::atomic<std::uint64_t> unknown_changes_ = 0;
};

}  // namespace

Clipboard& system_clipboard() {
    // Never destroyed: a detached thread may still restore the clipboard while
    // the process ends.
    static auto* clipboard = new GtkSelection(GDK_SELECTION_CLIPBOARD);
    return *clipboard;
}

bool clipboard_writable_unfocused() {
    auto writable = on_main_loop<bool>([] {
        GdkDisplay* display = gdk_display_get_default();
        if (!display || !GDK_IS_WAYLAND_DISPLAY(display)) return true;
        // GNOME takes the clipboard only from the focused window. Compositors
        // that let clipboard managers set it (a data-control protocol) take
        // it from any window: wlroots' and KWin's.
        return gdk_wayland_display_query_registry(display, "zwlr_data_control_manager_v1") ||
               gdk_wayland_display_query_registry(display, "ext_data_control_manager_v1");
    });
    return writable.value_or(false);
}

Clipboard* system_primary_selection() {
    static auto* primary = new GtkSelection(GDK_SELECTION_PRIMARY);
    return primary;
}

}  // namespace platform
