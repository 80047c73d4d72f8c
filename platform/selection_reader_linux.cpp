#include "platform/selection_reader_linux.h"

#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/utf8.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// The most of a property read in one request, in 32-bit units: a save holds
// at its peak what it kept so far plus one such piece.
constexpr std::uint32_t piece_units = 256 * 1024;

// A list of targets names a few dozen formats.
constexpr std::size_t targets_room = 64 * 1024;

// Where owners put their answers, on a window of each request's own.
constexpr std::string_view answer_property = "QUENWIX_SELECTION";

struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

// The next event, or nothing once `deadline` has passed or the connection
// broke.
Reply<xcb_generic_event_t> next_event(xcb_connection_t* connection, SaveDeadline deadline) {
    xcb_flush(connection);
    while (true) {
        if (xcb_generic_event_t* event = xcb_poll_for_event(connection)) return Reply<xcb_generic_event_t>(event);
        if (xcb_connection_has_error(connection)) return nullptr;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return nullptr;
        pollfd descriptor{xcb_get_file_descriptor(connection), POLLIN, 0};
        poll(&descriptor, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    }
}

std::uint8_t event_type(const xcb_generic_event_t& event) { return event.response_type & 0x7f; }

// An unmapped window that receives one answer. An answer that comes after we
// gave up on it, or the rest of a transfer we broke off, is sent to a window
// that is gone rather than mixed into the next answer.
class AnswerWindow {
public:
    AnswerWindow(xcb_connection_t* connection, xcb_window_t root)
        : connection_(connection), id_(xcb_generate_id(connection)) {
        // Property changes tell when the next piece of a large answer is there.
        const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(connection, XCB_COPY_FROM_PARENT, id_, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
    }
    ~AnswerWindow() {
        xcb_destroy_window(connection_, id_);
        xcb_flush(connection_);
    }
    AnswerWindow(const AnswerWindow&) = delete;
    AnswerWindow& operator=(const AnswerWindow&) = delete;

    xcb_window_t id() const { return id_; }

private:
    xcb_connection_t* connection_;
    xcb_window_t id_;
};

struct PropertyShape {
    xcb_atom_t type = XCB_NONE;
    int unit = 8;
    std::uint32_t bytes = 0;  // as sent: 4 per 32-bit item
};

// The type and size of a property, without its value; nothing when it is not
// there.
std::optional<PropertyShape> shape_of(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property) {
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr));
    if (!reply || reply->type == XCB_NONE) return std::nullopt;
    return PropertyShape{reply->type, reply->format, reply->bytes_after};
}

// What `bytes` sent in items of `unit` bits take in memory: 32-bit items
// are held as C longs, as Xlib hands them out and GTK takes them back.
std::size_t held_size(std::uint64_t bytes, int unit) {
    if (unit != 32) return bytes;
    return bytes / 4 * sizeof(long);
}

void append_items(std::string& data, const xcb_get_property_reply_t& reply) {
    const auto* value = static_cast<const char*>(xcb_get_property_value(&reply));
    const auto length = static_cast<std::size_t>(xcb_get_property_value_length(&reply));
    if (reply.format != 32) {
        data.append(value, length);
        return;
    }
    for (std::size_t at = 0; at + 4 <= length; at += 4) {
        std::uint32_t item = 0;
        std::memcpy(&item, value + at, 4);
        const long wide = static_cast<long>(item);
        data.append(reinterpret_cast<const char*>(&wide), sizeof wide);
    }
}

// Moves a property's value onto the end of `data` piece by piece, then
// deletes the property; too_large as soon as `data` would pass `room` (what
// it holds then is of no use).
TargetRead::Outcome take_property(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property,
                                  std::size_t room, std::string& data) {
    std::uint32_t offset = 0;
    while (true) {
        Reply<xcb_get_property_reply_t> piece(xcb_get_property_reply(
            connection,
            xcb_get_property(connection, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, offset, piece_units),
            nullptr));
        if (!piece || piece->type == XCB_NONE) return TargetRead::Outcome::refused;
        const auto bytes = static_cast<std::uint32_t>(xcb_get_property_value_length(piece.get()));
        if (data.size() + held_size(bytes, piece->format) > room) {
            xcb_delete_property(connection, window, property);
            return TargetRead::Outcome::too_large;
        }
        append_items(data, *piece);
        if (piece->bytes_after == 0) break;
        offset += bytes / 4;
    }
    xcb_delete_property(connection, window, property);
    return TargetRead::Outcome::read;
}

std::string latin1_as_utf8(std::string_view text) {
    std::string utf8;
    utf8.reserve(text.size());
    for (unsigned char c : text) append_utf8(utf8, c);
    return utf8;
}

}  // namespace

std::unique_ptr<X11SelectionReader> X11SelectionReader::open(const std::string& display,
                                                             const std::string& selection) {
    int screen = 0;
    xcb_connection_t* connection = xcb_connect(display.c_str(), &screen);
    xcb_screen_iterator_t roots = xcb_setup_roots_iterator(xcb_get_setup(connection));
    if (!xcb_connection_has_error(connection))
        for (; screen > 0 && roots.rem; --screen) xcb_screen_next(&roots);
    if (xcb_connection_has_error(connection) || !roots.rem) {
        xcb_disconnect(connection);
        return nullptr;
    }
    return std::unique_ptr<X11SelectionReader>(new X11SelectionReader(connection, roots.data->root, selection));
}

X11SelectionReader::X11SelectionReader(xcb_connection_t* connection, std::uint32_t root,
                                       const std::string& selection)
    : connection_(connection), root_(root) {
    selection_ = atom(selection);
    property_ = atom(std::string(answer_property));
    targets_ = atom("TARGETS");
    incr_ = atom("INCR");
    atom_pair_ = atom("ATOM_PAIR");
    compound_text_ = atom("COMPOUND_TEXT");
}

X11SelectionReader::~X11SelectionReader() { xcb_disconnect(connection_); }

std::uint32_t X11SelectionReader::atom(const std::string& name) {
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
    return reply ? reply->atom : XCB_NONE;
}

std::optional<std::string> X11SelectionReader::atom_name(std::uint32_t atom) {
    Reply<xcb_get_atom_name_reply_t> reply(
        xcb_get_atom_name_reply(connection_, xcb_get_atom_name(connection_, atom), nullptr));
    if (!reply) return std::nullopt;
    return std::string(xcb_get_atom_name_name(reply.get()),
                       static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
}

bool X11SelectionReader::owned() {
    Reply<xcb_get_selection_owner_reply_t> reply(
        xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, selection_), nullptr));
    return reply && reply->owner != XCB_NONE;
}

std::optional<std::vector<std::string>> X11SelectionReader::targets(SaveDeadline deadline) {
    Answer answer = request(targets_, targets_room, deadline);
    if (answer.outcome != TargetRead::Outcome::read || answer.unit != 32 ||
        (answer.type != XCB_ATOM_ATOM && answer.type != targets_))
        return std::nullopt;
    std::vector<xcb_get_atom_name_cookie_t> asked;
    for (std::size_t at = 0; at + sizeof(long) <= answer.data.size(); at += sizeof(long)) {
        long item = 0;
        std::memcpy(&item, answer.data.data() + at, sizeof item);
        asked.push_back(xcb_get_atom_name(connection_, static_cast<xcb_atom_t>(item)));
    }
    std::vector<std::string> names;
    for (const auto& cookie : asked) {
        xcb_generic_error_t* error = nullptr;
        Reply<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(connection_, cookie, &error));
        std::free(error);
        // An owner may list a number that names nothing.
        if (reply)
            names.emplace_back(xcb_get_atom_name_name(reply.get()),
                               static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
    }
    return names;
}

TargetRead X11SelectionReader::read(const std::string& target, std::size_t room, SaveDeadline deadline) {
    const xcb_atom_t atom = this->atom(target);
    if (atom == XCB_NONE) return {};
    Answer answer = request(atom, room, deadline);
    if (answer.outcome != TargetRead::Outcome::read) return {answer.outcome, {}};
    // Atoms travel as numbers, which GTK holds as its own: put back through
    // it, they would name something else. Such a list names formats rather
    // than carrying content.
    if (answer.type == XCB_ATOM_ATOM || answer.type == atom_pair_) return {};
    auto type = atom_name(answer.type);
    if (!type) return {};
    return {TargetRead::Outcome::read, ClipboardFormat{target, std::move(*type), answer.unit, std::move(answer.data)}};
}

std::optional<std::string> X11SelectionReader::text(const std::string& target, std::size_t room,
                                                    SaveDeadline deadline) {
    const xcb_atom_t atom = this->atom(target);
    if (atom == XCB_NONE) return std::nullopt;
    Answer answer = request(atom, room, deadline);
    if (answer.outcome != TargetRead::Outcome::read || answer.unit != 8) return std::nullopt;
    if (answer.type == XCB_ATOM_STRING) return latin1_as_utf8(answer.data);
    if (answer.type == compound_text_) {
        // Without escape sequences it is Latin-1; with them, other character
        // sets we do not convert.
        if (answer.data.find('\x1b') != std::string::npos) return std::nullopt;
        return latin1_as_utf8(answer.data);
    }
    return lossy_utf8(answer.data);
}

X11SelectionReader::Answer X11SelectionReader::request(std::uint32_t target, std::size_t room,
                                                       SaveDeadline deadline) {
    AnswerWindow window(connection_, root_);
    const auto property = convert(window.id(), target, deadline);
    if (!property) return {TargetRead::Outcome::unanswered};
    if (*property == XCB_NONE) return {TargetRead::Outcome::refused};
    const auto shape = shape_of(connection_, window.id(), *property);
    if (!shape) return {TargetRead::Outcome::refused};
    if (shape->type == incr_) return receive_in_pieces(window.id(), *property, room, deadline);
    // Too large is known before a byte of it is read.
    if (held_size(shape->bytes, shape->unit) > room) {
        xcb_delete_property(connection_, window.id(), *property);
        return {TargetRead::Outcome::too_large};
    }
    Answer answer{TargetRead::Outcome::read, shape->type, shape->unit, {}};
    answer.data.reserve(held_size(shape->bytes, shape->unit));
    answer.outcome = take_property(connection_, window.id(), *property, room, answer.data);
    if (answer.outcome != TargetRead::Outcome::read) return {answer.outcome};
    return answer;
}

std::optional<std::uint32_t> X11SelectionReader::convert(std::uint32_t window, std::uint32_t target,
                                                         SaveDeadline deadline) {
    xcb_convert_selection(connection_, window, selection_, target, property_, XCB_CURRENT_TIME);
    while (auto event = next_event(connection_, deadline)) {
        if (event_type(*event) != XCB_SELECTION_NOTIFY) continue;
        const auto& notify = *reinterpret_cast<const xcb_selection_notify_event_t*>(event.get());
        if (notify.requestor == window && notify.selection == selection_) return notify.property;
    }
    return std::nullopt;
}

// The INCR transfer: the owner puts one piece at a time in the property and
// waits for us to delete it; an empty piece ends it.
X11SelectionReader::Answer X11SelectionReader::receive_in_pieces(std::uint32_t window, std::uint32_t property,
                                                                 std::size_t room, SaveDeadline deadline) {
    // The INCR property's value is a lower bound of the size.
    std::uint64_t at_least = 0;
    {
        Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, window, property, incr_, 0, 1), nullptr));
        if (reply && xcb_get_property_value_length(reply.get()) >= 4) {
            std::uint32_t value = 0;
            std::memcpy(&value, xcb_get_property_value(reply.get()), 4);
            at_least = value;
        }
    }
    // Deleting the property asks for the first piece.
    xcb_delete_property(connection_, window, property);
    if (at_least > room) return {TargetRead::Outcome::too_large};

    Answer answer{TargetRead::Outcome::read, XCB_NONE, 8, {}};
    answer.data.reserve(at_least);
    while (true) {
        if (!await_piece(window, property, deadline)) return {TargetRead::Outcome::unanswered};
        const auto shape = shape_of(connection_, window, property);
        if (!shape) continue;
        answer.type = shape->type;
        answer.unit = shape->unit;
        if (shape->bytes == 0) {
            xcb_delete_property(connection_, window, property);
            return answer;
        }
        // Deleting it, as take_property does, asks for the next one.
        const auto taken = take_property(connection_, window, property, room, answer.data);
        if (taken != TargetRead::Outcome::read) return {taken};
    }
}

bool X11SelectionReader::await_piece(std::uint32_t window, std::uint32_t property, SaveDeadline deadline) {
    while (auto event = next_event(connection_, deadline)) {
        if (event_type(*event) != XCB_PROPERTY_NOTIFY) continue;
        const auto& change = *reinterpret_cast<const xcb_property_notify_event_t*>(event.get());
        if (change.window == window && change.atom == property && change.state == XCB_PROPERTY_NEW_VALUE)
            return true;
    }
    return false;
}

}  // namespace platform
