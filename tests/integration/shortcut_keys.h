#pragma once
// The dictation shortcut, pressed and let go through XTest on a connection of
// its own, as a user's keyboard would.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <string>

namespace harness {

class ShortcutKeys {
public:
    explicit ShortcutKeys(const std::string& display) : x_(XOpenDisplay(display.c_str())) {}
    ~ShortcutKeys() {
        if (x_) XCloseDisplay(x_);
    }
    ShortcutKeys(const ShortcutKeys&) = delete;
    ShortcutKeys& operator=(const ShortcutKeys&) = delete;

    bool open() const { return x_ != nullptr; }

    void down() {
        for (KeySym key : {XK_Control_L, XK_Shift_L, XK_space}) send(key, true);
        XFlush(x_);
    }
    void up() {
        for (KeySym key : {XK_space, XK_Shift_L, XK_Control_L}) send(key, false);
        XFlush(x_);
    }
    // Pressed and let go at once, both delivered before it returns.
    void tap() {
        for (KeySym key : {XK_Control_L, XK_Shift_L, XK_space}) send(key, true);
        for (KeySym key : {XK_space, XK_Shift_L, XK_Control_L}) send(key, false);
        XSync(x_, False);
    }

private:
    void send(KeySym key, bool pressed) { XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, key), pressed, CurrentTime); }
    Display* x_;
};

}  // namespace harness
