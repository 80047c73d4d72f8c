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
#include "platform/selection_reader_linux.h"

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
// keep it out of their history; a text of ours that should stay out of it
// carries the same mark.
constexpr const char* password_hint_target = "x-kde-passwordManagerHint";
constexpr std::string_view password_hint_value = "secret";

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
    bool leave_out_of_history = false;  // the text carries the password manager's mark
    std::vector<GdkAtom> targets;       // all we offer, as offered
    guint32 time = 0;                   // X11: the server time we took the selection at
};

constexpr const char* offer_key = "quenwix-offer";
// Target info numbers at and above this serve the text; the one below, the
// mark that keeps it out of the clipboard history.
constexpr guint text_info = 0x40000000;
constexpr guint history_mark_info = text_info - 1;

void provide(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer owner) {
    auto* offer = static_cast<Offer*>(g_object_get_data(G_OBJECT(owner), offer_key));
    if (!offer) return;
    if (info == history_mark_info) {
        gtk_selection_data_set(selection, gdk_atom_intern_static_string(password_hint_target), 8,
                               reinterpret_cast<const guchar*>(password_hint_value.data()),
                               static_cast<gint>(password_hint_value.size()));
        return;
    }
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

// What we offer, as saved content: read from our own offer rather than
// through the server, which would have this very loop answer itself.
SavedClipboard saved_from(const Offer& offer) {
    SavedClipboard saved{.formats = offer.formats};
    if (offer.formats.empty() && offer.text) saved.formats.push_back({"UTF8_STRING", "UTF8_STRING", 8, *offer.text});
    // Our text's mark goes back with it: it is not a password manager's.
    if (offer.leave_out_of_history)
        saved.formats.push_back(
            {password_hint_target, password_hint_target, 8, std::string(password_hint_value)});
    return saved;
}

// X11 compares times: a selection taken at a time before its last change is
// left as it is, so taking it at the time of our own write succeeds only if
// nobody took it since, in one step on the server. GTK takes a selection at
// the time of the event it is handling, or at the server's current time
// outside of one; to take it at a time of our choosing, the work runs while
// GTK handles a property event of that time sent to a hidden window of ours.
constexpr const char* timed_work_key = "quenwix-timed-work";

GtkWidget* time_keeper() {
    static GtkWidget* widget = [] {
        GtkWidget* invisible = gtk_invisible_new();
        // The server's time is learnt from a property change on it.
        gtk_widget_add_events(invisible, GDK_PROPERTY_CHANGE_MASK);
        gtk_widget_realize(invisible);
        g_signal_connect(invisible, "property-notify-event",
                         G_CALLBACK(+[](GtkWidget* self, GdkEventProperty* event, gpointer) -> gboolean {
                             auto* work = static_cast<const std::function<void()>*>(
                                 g_object_get_data(G_OBJECT(self), timed_work_key));
                             if (!work || !event->send_event) return FALSE;
                             (*work)();
                             return TRUE;
                         }),
                         nullptr);
        return invisible;
    }();
    return widget;
}

guint32 server_time() { return gdk_x11_get_server_time(gtk_widget_get_window(time_keeper())); }

void at_server_time(guint32 time, const std::function<void()>& work) {
    GtkWidget* widget = time_keeper();
    GdkEvent* event = gdk_event_new(GDK_PROPERTY_NOTIFY);
    event->property.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
    event->property.send_event = TRUE;
    event->property.atom = gdk_atom_intern_static_string("QUENWIX_TIMED_WORK");
    event->property.time = time;
    event->property.state = GDK_PROPERTY_NEW_VALUE;
    g_object_set_data(G_OBJECT(widget), timed_work_key, const_cast<std::function<void()>*>(&work));
    gtk_main_do_event(event);
    g_object_set_data(G_OBJECT(widget), timed_work_key, nullptr);
    gdk_event_free(event);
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
        TRY(write_text_marked(text, ClipboardHistory::keep));
        return {};
    }

    std::expected<ClipboardWrite, std::string> write_text_marked(const std::string& text, ClipboardHistory history) override {
        // Text travels as UTF-8 on X11; anything else could not be handed out.
        if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
            return fail(place_failed_message);
        // A write refused on the loop and no loop at all are both errors.
        return TRY(on_main_loop<std::expected<ClipboardWrite, std::string>>(
            [this, &text, history]() -> std::expected<ClipboardWrite, std::string> {
                GtkClipboard* clipboard = this->clipboard();
                if (!clipboard) return fail(no_display_message);
                Offer offer;
                offer.text = text;
                offer.leave_out_of_history = history == ClipboardHistory::leave_out;
                return offer_on(clipboard, std::move(offer));
            }));
    }

    std::optional<SavedClipboard> save_all() override {
        std::optional<X11Selection> off_loop;
        auto saved = on_main_loop<std::optional<SavedClipboard>>([this, &off_loop]() -> std::optional<SavedClipboard> {
            GtkClipboard* clipboard = this->clipboard();
            if (!clipboard) return std::nullopt;
            if (const Offer* ours = our_offer(clipboard)) return saved_from(*ours);
            return save_from(clipboard, off_loop);
        });
        // Read on this thread: the loop serves other programs meanwhile.
        if (off_loop) return save_from_x11(*off_loop);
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
                    // It was empty: our text goes, and nothing replaces it;
                    // like a restore, only if nobody took the selection since.
                    GdkDisplay* display = gtk_clipboard_get_display(clipboard);
                    if (!GDK_IS_X11_DISPLAY(display)) {
                        gtk_clipboard_clear(clipboard);
                        return true;
                    }
                    at_server_time(our_offer(clipboard)->time, [clipboard] { gtk_clipboard_clear(clipboard); });
                    return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display),
                                              gdk_x11_atom_to_xatom_for_display(display, selection_)) == 0;
                }
                Offer offer;
                offer.formats = saved.formats;
                // Taken at the time of our write: refused, and nothing
                // changed, if another program took the selection meanwhile.
                auto placed = offer_on(clipboard, std::move(offer), our_offer(clipboard)->time);
                if (!placed && placed.error() == place_failed_message && !holds_on_loop(clipboard, write)) return false;
                TRY(placed);
                return true;
            }));
    }

    void keep_after_exit() override {
        (void)on_main_loop<bool>([this] {
            GtkClipboard* clipboard = this->clipboard();
            const Offer* offer = clipboard ? our_offer(clipboard) : nullptr;
            if (!offer) return false;
            // Only the clipboard is kept; PRIMARY goes with its owner.
            std::vector<std::string> names;
            for (GdkAtom target : offer->targets) names.push_back(atom_name(target));
            std::vector<GtkTargetEntry> entries;
            for (auto& name : names) entries.push_back({name.data(), 0, 0});
            gtk_clipboard_set_can_store(clipboard, entries.data(), static_cast<gint>(entries.size()));
            // Returns at once where no clipboard manager runs, else once it
            // has taken the content (or after GTK's own limit).
            gtk_clipboard_store(clipboard);
            return true;
        });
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

    // Our offer, while the selection is still ours.
    const Offer* our_offer(GtkClipboard* clipboard) const {
        GObject* owner = gtk_clipboard_get_owner(clipboard);
        const auto* offer = owner ? static_cast<const Offer*>(g_object_get_data(owner, offer_key)) : nullptr;
        if (!offer || !gdk_selection_owner_get_for_display(gtk_clipboard_get_display(clipboard), selection_))
            return nullptr;
        return offer;
    }

    // The X server's word, not only GTK's: GTK learns that another program
    // took the selection only once the loop has handled the event.
    bool holds_on_loop(GtkClipboard* clipboard, ClipboardWrite write) const {
        const Offer* offer = our_offer(clipboard);
        return offer && offer->write == write;
    }

    // Takes the selection with `offer`, on X11 at the server time `at` (one
    // of our own writes) or now.
    std::expected<ClipboardWrite, std::string> offer_on(GtkClipboard* clipboard, Offer offer,
                                                        std::optional<guint32> at = std::nullopt) {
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
            if (offer.leave_out_of_history)
                gtk_target_list_add(list, gdk_atom_intern_static_string(password_hint_target), 0, history_mark_info);
        }
        gint count = 0;
        GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
        gtk_target_list_unref(list);
        for (gint i = 0; i < count; ++i) offer.targets.push_back(gdk_atom_intern(targets[i].target, FALSE));

        const bool x11 = GDK_IS_X11_DISPLAY(gtk_clipboard_get_display(clipboard));
        if (x11) offer.time = at.value_or(server_time());
        const ClipboardWrite write = ++writes_;
        offer.write = write;
        GObject* owner = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
        g_object_set_data_full(owner, offer_key, new Offer(std::move(offer)),
                               [](gpointer data) { delete static_cast<Offer*>(data); });
        // The clipboard's own hidden window owns the selection, not the
        // application's window: the content stays on offer while that window
        // is hidden, for as long as the process lives.
        gboolean placed = FALSE;
        const auto place = [&] {
            placed = gtk_clipboard_set_with_owner(clipboard, targets, static_cast<guint>(count), provide, release,
                                                  owner);
        };
        if (x11) at_server_time(static_cast<const Offer*>(g_object_get_data(owner, offer_key))->time, place);
        else place();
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

    // Another program's X11 selection, read off the loop through a connection
    // of our own.
    struct X11Selection {
        std::string display;
        std::string selection;
    };

    // On the loop: the save through GTK; or, when another program owns an
    // X11 selection, nothing here and `off_loop` says where to read it.
    std::optional<SavedClipboard> save_from(GtkClipboard* clipboard, std::optional<X11Selection>& off_loop) {
        watch(clipboard);
        GdkDisplay* display = gtk_clipboard_get_display(clipboard);
        const bool x11 = GDK_IS_X11_DISPLAY(display);
        if (x11) {
            const Window owner = XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display),
                                                    gdk_x11_atom_to_xatom_for_display(display, selection_));
            if (owner == 0) return SavedClipboard{};
            // A window of ours that is not our offer (the page's own copy) is
            // answered by this very loop: GTK reads it while the loop runs.
            // GDK also knows other programs' windows it once talked to, by
            // numbers the server hands out again once they are gone.
            GdkWindow* window = gdk_x11_window_lookup_for_display(display, owner);
            if (!window || gdk_window_get_window_type(window) == GDK_WINDOW_FOREIGN ||
                gdk_window_is_destroyed(window)) {
                off_loop = X11Selection{gdk_display_get_name(display), atom_name(selection_)};
                return std::nullopt;
            }
        }
        GtkSource source(clipboard, x11);
        return save_through(source, std::chrono::steady_clock::now() + save_time_limit);
    }

    static std::optional<SavedClipboard> save_from_x11(const X11Selection& where) {
        const auto deadline = std::chrono::steady_clock::now() + save_time_limit;
        auto reader = X11SelectionReader::open(where.display, where.selection);
        if (!reader) return std::nullopt;
        // Its owner has left since.
        if (!reader->owned()) return SavedClipboard{};
        return save_through(*reader, deadline);
    }

    // A text alone comes at once from any owner that answers at all: it gets
    // this long even when the save's own time is spent.
    static constexpr auto text_time_limit = std::chrono::seconds(1);

    // Every format `source` offers, each read once, in the order offered. A
    // format that would take the whole above saved_clipboard_limit, or that
    // does not come in time, leaves only the text: a save short of a format
    // would pass for the whole content.
    static std::optional<SavedClipboard> save_through(SelectionSource& source, SaveDeadline deadline) {
        auto names = source.targets(deadline);
        if (!names) return std::nullopt;
        // Put back, a secret the password manager has cleared since would
        // come back; it is not even read.
        if (std::ranges::find(*names, password_hint_target) != names->end()) return SavedClipboard{.secret = true};

        SavedClipboard saved;
        std::size_t total = 0;
        bool offered = false;
        for (auto name = names->begin(); name != names->end(); ++name) {
            if (std::ranges::find(protocol_targets, *name) != std::end(protocol_targets)) continue;
            offered = true;
            if (std::find(names->begin(), name, *name) != name) continue;  // listed twice
            TargetRead read = source.read(*name, saved_clipboard_limit - total, deadline);
            if (read.outcome == TargetRead::Outcome::refused) continue;
            if (read.outcome != TargetRead::Outcome::read) return text_only(source, *names, deadline);
            total += read.format.data.size();
            saved.formats.push_back(std::move(read.format));
        }
        // Content was on offer but none of it could be read: putting back
        // nothing would empty the clipboard.
        if (saved.formats.empty() && offered) return text_only(source, *names, deadline);
        return saved;
    }

    // The text, as long as there is one that fits the limit.
    static std::optional<SavedClipboard> text_only(SelectionSource& source, const std::vector<std::string>& names,
                                                   SaveDeadline deadline) {
        deadline = std::max(deadline, std::chrono::steady_clock::now() + text_time_limit);
        for (std::string_view target : text_targets) {
            if (std::ranges::find(names, target) == names.end()) continue;
            auto text = source.text(std::string(target), saved_clipboard_limit, deadline);
            if (!text) continue;
            return SavedClipboard{.formats = {{"UTF8_STRING", "UTF8_STRING", 8, std::move(*text)}}, .text_only = true};
        }
        return std::nullopt;
    }

    // The selection as GTK reads it, on the loop: where no connection of our
    // own reads it (Wayland), or where only this loop answers (a window of
    // ours). GTK reads each answer whole before it can be measured.
    class GtkSource final : public SelectionSource {
    public:
        GtkSource(GtkClipboard* clipboard, bool x11) : clipboard_(clipboard), x11_(x11) {}

        std::optional<std::vector<std::string>> targets(SaveDeadline deadline) override {
            auto answer = request_until(clipboard_, gdk_atom_intern_static_string("TARGETS"), deadline);
            // On Wayland GTK answers TARGETS itself, from the compositor's
            // latest offer: no answer means that nobody offers anything.
            if (!answer || !*answer) return x11_ ? std::nullopt : std::optional(std::vector<std::string>{});
            GdkAtom* targets = nullptr;
            gint count = 0;
            if (!gtk_selection_data_get_targets(answer->get(), &targets, &count)) return std::nullopt;
            std::vector<std::string> names;
            for (gint i = 0; i < count; ++i) names.push_back(atom_name(targets[i]));
            g_free(targets);
            return names;
        }

        TargetRead read(const std::string& target, std::size_t room, SaveDeadline deadline) override {
            auto answer = request_until(clipboard_, gdk_atom_intern(target.c_str(), FALSE), deadline);
            if (!answer) return {TargetRead::Outcome::unanswered, {}};
            if (!*answer) return {};
            GtkSelectionData* data = answer->get();
            const auto length = static_cast<std::size_t>(gtk_selection_data_get_length(data));
            if (length > room) return {TargetRead::Outcome::too_large, {}};
            const auto* bytes = reinterpret_cast<const char*>(gtk_selection_data_get_data(data));
            return {TargetRead::Outcome::read,
                    ClipboardFormat{target, atom_name(gtk_selection_data_get_data_type(data)),
                                    gtk_selection_data_get_format(data),
                                    std::string(bytes ? bytes : "", bytes ? length : 0)}};
        }

        std::optional<std::string> text(const std::string& target, std::size_t room, SaveDeadline deadline) override {
            auto answer = request_until(clipboard_, gdk_atom_intern(target.c_str(), FALSE), deadline);
            if (!answer || !*answer) return std::nullopt;
            if (static_cast<std::size_t>(gtk_selection_data_get_length(answer->get())) > room) return std::nullopt;
            guchar* text = gtk_selection_data_get_text(answer->get());
            if (!text) return std::nullopt;
            std::string copy(reinterpret_cast<const char*>(text));
            g_free(text);
            return copy;
        }

    private:
        GtkClipboard* clipboard_;
        bool x11_;
    };

    struct FreeSelectionData {
        void operator()(GtkSelectionData* data) const { gtk_selection_data_free(data); }
    };
    using SelectionData = std::unique_ptr<GtkSelectionData, FreeSelectionData>;

    // Asks the owner for `target` and runs the loop until it answers (other
    // programs and this one's own requests keep being served meanwhile): its
    // data, or none when it has nothing under that target. Nothing at all
    // when it has not answered by `deadline`, and the late answer is dropped:
    // GTK itself would wait 30 s for an owner that stops answering halfway
    // through a large content, one that exits while sending it, say.
    static std::optional<SelectionData> request_until(GtkClipboard* clipboard, GdkAtom target,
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
            return std::nullopt;
        }
        SelectionData data(request->data);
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
