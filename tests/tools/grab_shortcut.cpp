// Another program holding Ctrl+Shift+Space: grabs the combination on the root
// window (with the CapsLock and NumLock variants), prints "grabbed" once the
// server has accepted it, and holds it until killed. Counts the presses it gets
// on standard error, one "press" line each, so a test can see where a press went.

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <cstdio>
#include <initializer_list>

namespace {

int grab_error = 0;

int note_error(Display*, XErrorEvent* error) {
    grab_error = error->error_code;
    return 0;
}

}  // namespace

int main() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "grab_shortcut: cannot open the display\n");
        return 2;
    }
    const Window root = DefaultRootWindow(display);
    const KeyCode space = XKeysymToKeycode(display, XK_space);
    const unsigned mask = ControlMask | ShiftMask;

    XSetErrorHandler(note_error);
    for (unsigned locks : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
        XGrabKey(display, space, mask | locks, root, False, GrabModeAsync, GrabModeAsync);
    XSync(display, False);
    if (grab_error) {
        std::fprintf(stderr, "grab_shortcut: the grab failed with X error %d\n", grab_error);
        return 1;
    }
    std::printf("grabbed\n");
    std::fflush(stdout);

    while (true) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == KeyPress) {
            std::fprintf(stderr, "press\n");
            std::fflush(stderr);
        }
    }
}
