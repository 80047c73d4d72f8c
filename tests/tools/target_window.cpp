// A window to paste into: one multi-line text field that takes the focus.
// Usage: target_window TITLE FILE
// Writes the field's whole content to FILE on start and after every change, and
// "focused" or "unfocused" to FILE.focus whenever the window gains or loses
// the keyboard focus. Each file is replaced in one step, never seen half written.
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

std::string content_path;

void write_atomically(const std::string& path, const char* data, gsize size) {
    GError* error = nullptr;
    if (!g_file_set_contents(path.c_str(), data, static_cast<gssize>(size), &error)) {
        std::fprintf(stderr, "target_window: %s\n", error->message);
        g_error_free(error);
    }
}

void write_content(GtkTextBuffer* buffer) {
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
    write_atomically(content_path, text, std::char_traits<char>::length(text));
    g_free(text);
}

gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer) {
    const char* state = event->in ? "focused" : "unfocused";
    write_atomically(content_path + ".focus", state, std::char_traits<char>::length(state));
    return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: target_window TITLE FILE\n");
        return 2;
    }
    content_path = argv[2];

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), argv[1]);
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus), nullptr);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus), nullptr);

    GtkWidget* view = gtk_text_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
    g_signal_connect(buffer, "changed", G_CALLBACK(write_content), nullptr);
    write_content(buffer);

    gtk_widget_show_all(window);
    gtk_widget_grab_focus(view);
    gtk_main();
    return 0;
}
