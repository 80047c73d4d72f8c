// A clipboard manager of the simplest kind: it owns CLIPBOARD_MANAGER, and when
// a program that is about to exit asks it to SAVE_TARGETS, it reads every
// target of the clipboard, answers, and from then on owns the clipboard itself
// with that content. Prints "ready" once it owns CLIPBOARD_MANAGER, and one
// line "saved TARGET..." per save. Runs until killed.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Format {
    Atom target;
    Atom type;
    int unit;
    std::string data;
};

Display* display;
Window window;
Atom clipboard, manager, save_targets, targets_atom, multiple, timestamp, incoming;
std::vector<Format> kept;

Atom atom(const char* name) { return XInternAtom(display, name, False); }

void serve(const XSelectionRequestEvent& request);

// Waits for the answer to a conversion of ours; false when the owner refused.
// Requests to us are answered meanwhile, as the owner may be this program.
bool convert(Atom selection, Atom target, Time time, Format& format) {
    XConvertSelection(display, selection, target, incoming, window, time);
    XEvent event;
    for (;;) {
        XNextEvent(display, &event);
        if (event.type == SelectionNotify && event.xselection.requestor == window) break;
        if (event.type == SelectionRequest && event.xselectionrequest.selection == clipboard)
            serve(event.xselectionrequest);
    }
    if (event.xselection.property == None) return false;
    Atom type = None;
    int unit = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(display, window, incoming, 0, 0x1000000, True, AnyPropertyType, &type, &unit, &items, &after,
                       &data);
    if (type == None || type == atom("INCR")) {
        if (data) XFree(data);
        return false;
    }
    const std::size_t item_size = unit == 32 ? sizeof(long) : static_cast<std::size_t>(unit / 8);
    format = {target, type, unit, std::string(reinterpret_cast<char*>(data), items * item_size)};
    XFree(data);
    return true;
}

void reply_saved(const XSelectionRequestEvent& request) {
    XEvent reply{};
    reply.xselection = {SelectionNotify, 0, True, display, request.requestor, request.selection, request.target,
                        request.property, request.time};
    XSendEvent(display, request.requestor, False, NoEventMask, &reply);
}

void save(const XSelectionRequestEvent& request) {
    // GTK asks again as its main loop ends, not yet knowing the content is
    // ours: there is nothing new to save.
    if (XGetSelectionOwner(display, clipboard) == window) {
        reply_saved(request);
        return;
    }
    kept.clear();
    Format listed;
    std::string names;
    if (convert(clipboard, targets_atom, request.time, listed)) {
        const auto* atoms = reinterpret_cast<const Atom*>(listed.data.data());
        const std::size_t count = listed.data.size() / sizeof(Atom);
        for (std::size_t i = 0; i < count; ++i) {
            if (atoms[i] == targets_atom || atoms[i] == multiple || atoms[i] == timestamp || atoms[i] == save_targets)
                continue;
            Format format;
            if (!convert(clipboard, atoms[i], request.time, format)) continue;
            char* name = XGetAtomName(display, atoms[i]);
            names += std::string(" ") + name;
            XFree(name);
            kept.push_back(std::move(format));
        }
    }
    reply_saved(request);
    std::printf("saved%s\n", names.c_str());
    std::fflush(stdout);
    // The program that asked is about to exit: the content is ours to offer.
    XSetSelectionOwner(display, clipboard, window, CurrentTime);
}

void serve(const XSelectionRequestEvent& request) {
    Atom property = request.property == None ? request.target : request.property;
    bool served = false;
    if (request.target == targets_atom) {
        std::vector<Atom> offered{targets_atom};
        for (const Format& format : kept) offered.push_back(format.target);
        XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(offered.data()), static_cast<int>(offered.size()));
        served = true;
    }
    for (const Format& format : kept) {
        if (served || format.target != request.target) continue;
        const std::size_t item_size = format.unit == 32 ? sizeof(long) : static_cast<std::size_t>(format.unit / 8);
        XChangeProperty(display, request.requestor, property, format.type, format.unit, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(format.data.data()),
                        static_cast<int>(format.data.size() / item_size));
        served = true;
    }
    XEvent reply{};
    reply.xselection = {SelectionNotify, 0, True, display, request.requestor, request.selection, request.target,
                        served ? property : None, request.time};
    XSendEvent(display, request.requestor, False, NoEventMask, &reply);
}

}  // namespace

int main() {
    display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "clipboard_manager: no display\n");
        return 2;
    }
    window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    clipboard = atom("CLIPBOARD");
    manager = atom("CLIPBOARD_MANAGER");
    save_targets = atom("SAVE_TARGETS");
    targets_atom = atom("TARGETS");
    multiple = atom("MULTIPLE");
    timestamp = atom("TIMESTAMP");
    incoming = atom("QUENWIX_TEST_MANAGER");
    XSetSelectionOwner(display, manager, window, CurrentTime);
    if (XGetSelectionOwner(display, manager) != window) {
        std::fprintf(stderr, "clipboard_manager: another manager runs\n");
        return 2;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == SelectionClear && event.xselectionclear.selection == clipboard) kept.clear();
        if (event.type != SelectionRequest) continue;
        const XSelectionRequestEvent& request = event.xselectionrequest;
        if (request.selection == manager && request.target == save_targets)
            save(request);
        else if (request.selection == clipboard)
            serve(request);
        else {
            XEvent refusal{};
            refusal.xselection = {SelectionNotify, 0, True, display, request.requestor, request.selection,
                                  request.target, None, request.time};
            XSendEvent(display, request.requestor, False, NoEventMask, &refusal);
        }
    }
}
