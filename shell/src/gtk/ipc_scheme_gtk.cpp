// The page's calls arrive as requests for ipc://localhost/<command>, one per
// piece of the call (shell/channel.h): the Origin header says which page sent
// it, the address says which piece it is, and the body is the piece. The last
// piece's response is the reply (200 with a JSON value, 400 with a JSON
// string); the others are acknowledged with 202.
#include <memory>
#include <variant>
#include <vector>

#include "gtk_app.h"
#include "shell/acl.h"
#include "shell/channel.h"
#include "shell/ipc_request.h"

namespace shell::gtk {

namespace {

// The request, held until its one answer has gone out. WebKit's objects are
// the loop thread's: the last reference is dropped there.
struct Answer {
    App* app;
    WebKitURISchemeRequest* request;
    std::string origin;

    Answer(App* app, WebKitURISchemeRequest* request, std::string origin)
        : app(app), request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))), origin(std::move(origin)) {}
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;
    ~Answer() {
        if (app->loop().on_loop_thread()) {
            g_object_unref(request);
        } else {
            app->loop().post([request = request] { g_object_unref(request); });
        }
    }
};

void respond(const Answer& answer, int status, const char* reason, std::string body,
             const std::vector<std::pair<const char*, std::string>>& extra_headers = {}) {
    auto* text = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(text->data(), text->size(),
                                               [](gpointer data) { delete static_cast<std::string*>(data); }, text);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
    webkit_uri_scheme_response_set_content_type(response, "application/json");

    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The page may read the answer only when the response names its origin.
    if (!answer.origin.empty())
        soup_message_headers_append(headers, "Access-Control-Allow-Origin", answer.origin.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    for (const auto& [name, value] : extra_headers) soup_message_headers_append(headers, name, value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);

    webkit_uri_scheme_request_finish_with_response(answer.request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void respond(const Answer& answer, const Reply& reply) {
    if (reply.ok) return respond(answer, 200, "OK", reply.body);
    respond(answer, 400, "Bad Request", json_string(reply.body));
}

// A call's answer may come from any thread; it goes out on the loop's.
Responder responder_for(std::shared_ptr<Answer> answer) {
    return Responder([answer](Reply reply) {
        if (answer->app->loop().on_loop_thread()) return respond(*answer, reply);
        answer->app->loop().post([answer, reply = std::move(reply)] { respond(*answer, reply); });
    });
}

// The calls being put together from their pieces, for the life of the app.
// Only the loop's thread touches it: requests and their reads run there.
struct Channel {
    App* app;
    CallAssembler calls;
};

// One piece of a call: its header from the address, its body read into one
// buffer that holds a whole piece and one byte more, to notice a longer one.
struct PieceRead {
    Channel* channel;
    std::shared_ptr<Answer> answer;
    IpcRequest request;
    std::string label;
    GInputStream* stream = nullptr;
    std::unique_ptr<char[]> data = std::make_unique_for_overwrite<char[]>(ipc_piece_size + 1);
    std::size_t filled = 0;

    ~PieceRead() {
        if (stream) g_object_unref(stream);
    }
};

void deliver(PieceRead& read) {
    auto outcome = read.channel->calls.accept(read.label, read.request.piece, std::string_view(read.data.get(), read.filled));
    read.data.reset();
    if (!outcome) return respond(*read.answer, Reply{false, outcome.error()});
    // Every piece but the last is only acknowledged; the last one's response
    // is the call's reply.
    if (std::holds_alternative<PieceAccepted>(*outcome)) return respond(*read.answer, 202, "Accepted", "");

    App& app = *read.channel->app;
    Invocation call;
    call.command = std::move(read.request.command);
    call.payload = std::move(std::get<Payload>(*outcome));
    call.window_label = std::move(read.label);
    call.responder = responder_for(read.answer);
    const Responder responder = call.responder;
    const std::string command = call.command;
    // A command that throws ends like a task that panicked: its call is
    // answered and the event loop goes on.
    try {
        app.route(read.answer->origin, std::move(call));
    } catch (const std::exception& e) {
        responder.reject(TaskRuntime::panic_description(command, e.what()));
    } catch (...) {
        responder.reject(TaskRuntime::panic_description(command, {}));
    }
}

void read_next(std::unique_ptr<PieceRead> read);

// The body is read asynchronously: the loop stays free while a piece comes in.
void on_body_read(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PieceRead> read(static_cast<PieceRead*>(data));
    GError* error = nullptr;
    const gssize count = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
    if (count < 0) {
        std::string message = "Could not read the IPC request: ";
        message += error ? error->message : "unknown error";
        if (error) g_error_free(error);
        read->channel->calls.drop(read->label, read->request.piece.call);
        return respond(*read->answer, Reply{false, std::move(message)});
    }
    if (count == 0) return deliver(*read);
    read->filled += static_cast<std::size_t>(count);
    if (read->filled > ipc_piece_size) {
        // Nothing more of it is read: the rest stays unread in the stream.
        read->channel->calls.drop(read->label, read->request.piece.call);
        return respond(*read->answer,
                       Reply{false, "Piece " + std::to_string(read->request.piece.index) + " of IPC call " +
                                        std::to_string(read->request.piece.call) + " is larger than " +
                                        std::to_string(ipc_piece_size) + " bytes; the call was dropped"});
    }
    read_next(std::move(read));
}

void read_next(std::unique_ptr<PieceRead> read) {
    GInputStream* stream = read->stream;
    char* into = read->data.get() + read->filled;
    const gsize room = ipc_piece_size + 1 - read->filled;
    g_input_stream_read_async(stream, into, room, G_PRIORITY_DEFAULT, nullptr, on_body_read, read.release());
}

std::string header(SoupMessageHeaders* headers, const char* name) {
    const char* value = headers ? soup_message_headers_get_one(headers, name) : nullptr;
    return value ? value : "";
}

// A request the page's bridge did not make with fetch: a navigation or a
// form post aimed at the IPC address. WebKitGTK sends a custom scheme no
// Sec-Fetch headers (2.50, measured), so a form is known by its body's type:
// a form always sends one, the bridge's bodies of bytes never carry any.
bool is_navigation(SoupMessageHeaders* headers) {
    return header(headers, "Sec-Fetch-Mode") == "navigate" || header(headers, "Sec-Fetch-Dest") == "document" ||
           !header(headers, "Content-Type").empty();
}

void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
    auto& channel = *static_cast<Channel*>(data);
    App& app = *channel.app;
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    // A request without an Origin header is not the application's page.
    auto answer = std::make_shared<Answer>(&app, request, header(headers, "Origin"));
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    const std::string verb = method ? method : "GET";
    const std::string uri = webkit_uri_scheme_request_get_uri(request);

    if (verb == "OPTIONS") {
        std::string allowed_headers = header(headers, "Access-Control-Request-Headers");
        if (allowed_headers.empty()) allowed_headers = "Content-Type";
        return respond(*answer, 204, "No Content", "",
                       {{"Access-Control-Allow-Methods", "POST, OPTIONS"},
                        {"Access-Control-Allow-Headers", allowed_headers},
                        {"Access-Control-Max-Age", "600"}});
    }

    // Who sent it is settled before anything of the body is read.
    if (answer->origin != app.app_origin() || is_navigation(headers)) {
        std::string command = ipc_command_of(uri);
        return respond(*answer, Reply{false, not_allowed_message(command.empty() ? uri : command)});
    }
    auto parsed = parse_ipc_request(uri, verb);
    if (!parsed) return respond(*answer, Reply{false, parsed.error()});

    auto read = std::make_unique<PieceRead>();
    read->channel = &channel;
    read->answer = answer;
    read->request = std::move(*parsed);
    read->label = app.label_of(webkit_uri_scheme_request_get_web_view(request));
    read->stream = webkit_uri_scheme_request_get_http_body(request);
    if (!read->stream) return deliver(*read);
    read_next(std::move(read));
}

}  // namespace

void register_ipc_scheme(App& app, WebKitWebContext* context) {
    auto* channel = new Channel{&app, {}};
    webkit_web_context_register_uri_scheme(context, ipc_scheme, on_ipc_request, channel,
                                           [](gpointer data) { delete static_cast<Channel*>(data); });
    // A call whose pieces stopped coming gives its memory back even when no
    // other call follows. The scheme lives as long as the web context.
    g_timeout_add_seconds(static_cast<guint>(ipc_abandoned_check_every.count()), [](gpointer data) -> gboolean {
        static_cast<Channel*>(data)->calls.drop_abandoned();
        return G_SOURCE_CONTINUE;
    }, channel);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, ipc_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, ipc_scheme);
}

}  // namespace shell::gtk
