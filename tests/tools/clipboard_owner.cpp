// Another program's clipboard content: owns the CLIPBOARD selection with the
// given targets until someone else takes it, then exits.
// Usage: clipboard_owner [TARGET SOURCE]...
// SOURCE is a file to serve, "bytes:N" for N bytes of "x", "stall:N" for an
// owner that hangs for N seconds when asked for it, or "slow:N" for a format
// that takes N seconds to come while the owner answers for its other formats
// meanwhile (both serve 12 bytes of "x" then). A text target
// (UTF8_STRING, text/plain...) is served as UTF8_STRING data. Without targets
// it takes the selection and exits at once, which leaves the clipboard empty.
#include <gtk/gtk.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Target {
    std::string name;
    std::string data;
    unsigned stall_seconds = 0;
    unsigned slow_seconds = 0;
};

std::vector<Target> targets;
bool selection_lost = false;

// Runs the loop for `seconds`, or until the selection goes to someone else.
void serve_others_for(unsigned seconds) {
    bool over = false;
    const guint timer = g_timeout_add_seconds(
        seconds,
        [](gpointer over) -> gboolean {
            *static_cast<bool*>(over) = true;
            return G_SOURCE_REMOVE;
        },
        &over);
    while (!over && !selection_lost) g_main_context_iteration(nullptr, TRUE);
    if (!over) g_source_remove(timer);
}

void provide(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer) {
    if (info >= targets.size()) return;
    const Target& target = targets[info];
    if (target.stall_seconds) g_usleep(G_USEC_PER_SEC * target.stall_seconds);
    if (target.slow_seconds) serve_others_for(target.slow_seconds);
    const bool text = target.name == "UTF8_STRING" || target.name.starts_with("text/plain");
    GdkAtom type = gdk_atom_intern(text ? "UTF8_STRING" : target.name.c_str(), FALSE);
    gtk_selection_data_set(selection, type, 8, reinterpret_cast<const guchar*>(target.data.data()),
                           static_cast<gint>(target.data.size()));
}

void lost(GtkClipboard*, gpointer) {
    selection_lost = true;
    gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc % 2 != 1) {
        std::fprintf(stderr, "usage: clipboard_owner [TARGET SOURCE]...\n");
        return 2;
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string source = argv[i + 1];
        std::string data;
        unsigned stall_seconds = 0;
        unsigned slow_seconds = 0;
        if (source.starts_with("bytes:")) {
            data.assign(std::stoul(source.substr(6)), 'x');
        } else if (source.starts_with("stall:")) {
            stall_seconds = static_cast<unsigned>(std::stoul(source.substr(6)));
            data.assign(12, 'x');
        } else if (source.starts_with("slow:")) {
            slow_seconds = static_cast<unsigned>(std::stoul(source.substr(5)));
            data.assign(12, 'x');
        } else {
            std::ifstream file(source, std::ios::binary);
            if (!file) {
                std::fprintf(stderr, "clipboard_owner: cannot read %s\n", source.c_str());
                return 2;
            }
            data.assign(std::istreambuf_iterator<char>(file), {});
        }
        targets.push_back({argv[i], std::move(data), stall_seconds, slow_seconds});
    }

    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (targets.empty()) {
        // Owned by a window that goes away with us: nobody owns it afterwards.
        static const GtkTargetEntry dummy = {const_cast<gchar*>("x-quenwix-nothing"), 0, 0};
        gtk_clipboard_set_with_data(clipboard, &dummy, 1, provide, nullptr, nullptr);
        gdk_display_sync(gdk_display_get_default());
        return 0;
    }
    std::vector<GtkTargetEntry> entries;
    for (guint i = 0; i < targets.size(); ++i)
        entries.push_back({const_cast<gchar*>(targets[i].name.c_str()), 0, i});
    if (!gtk_clipboard_set_with_data(clipboard, entries.data(), static_cast<guint>(entries.size()), provide, lost,
                                     nullptr)) {
        std::fprintf(stderr, "clipboard_owner: could not take the clipboard\n");
        return 1;
    }
    gtk_main();
    return 0;
}
