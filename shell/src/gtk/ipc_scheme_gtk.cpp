// The page's calls arrive as requests for ipc://localhost/<command>: the body
// is the payload, the Origin header says which page sent it, and the reply is
// the response (200 with a JSON value, 400 with a JSON string).
#include <memory>
#include <vector>

#include "gtk_app.h"
#include "shell/ipc_request.h"

namespace shell::gtk {

namespace {

constexpr const char* ipc_scheme = "ipc";
// Reads of a request body; a recording of tens of megabytes takes a few dozen.
constexpr std::size_t body_chunk = 4 << 20;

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

struct BodyRead {
    std::shared_ptr<Answer> answer;
    std::string uri;
    std::string method;
    std::string label;
    GInputStream* stream = nullptr;
    // The body arrives in pieces of body_chunk bytes and is put together once
    // at the end: a string grown as it comes would copy a large body again and
    // again.
    std::vector<std::unique_ptr<char[]>> pieces;
    std::size_t last_piece_filled = 0;

    std::string body() const {
        std::string text;
        if (pieces.empty()) return text;
        text.reserve((pieces.size() - 1) * body_chunk + last_piece_filled);
        for (std::size_t i = 0; i + 1 < pieces.size(); ++i) text.append(pieces[i].get(), body_chunk);
        text.append(pieces.back().get(), last_piece_filled);
        return text;
    }

    ~BodyRead() {
        if (stream) g_object_unref(stream);
    }
};

void deliver(App& app, BodyRead& read) {
    std::string body = read.body();
    read.pieces.clear();
    auto parsed = parse_ipc_request(read.uri, read.method, std::move(body));
    if (!parsed) return respond(*read.answer, Reply{false, parsed.error()});
    Invocation call;
    call.command = std::move(parsed->command);
    call.payload = std::move(parsed->payload);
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

void read_next(std::unique_ptr<BodyRead> read);

// The body is read asynchronously in large pieces: the loop stays free while
// a big recording comes in.
void on_body_read(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<BodyRead> read(static_cast<BodyRead*>(data));
    GError* error = nullptr;
    const gssize count = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
    if (count < 0) {
        std::string message = "Could not read the IPC request: ";
        message += error ? error->message : "unknown error";
        if (error) g_error_free(error);
        return respond(*read->answer, Reply{false, std::move(message)});
    }
    if (count == 0) return deliver(*read->answer->app, *read);
    read->last_piece_filled += static_cast<std::size_t>(count);
    read_next(std::move(read));
}

void read_next(std::unique_ptr<BodyRead> read) {
    if (read->pieces.empty() || read->last_piece_filled == body_chunk) {
        read->pieces.push_back(std::make_unique_for_overwrite<char[]>(body_chunk));
        read->last_piece_filled = 0;
    }
    GInputStream* stream = read->stream;
    char* into = read->pieces.back().get() + read->last_piece_filled;
    const gsize room = body_chunk - read->last_piece_filled;
    g_input_stream_read_async(stream, into, room, G_PRIORITY_DEFAULT, nullptr, on_body_read, read.release());
}

std::string header(SoupMessageHeaders* headers, const char* name) {
    const char* value = headers ? soup_message_headers_get_one(headers, name) : nullptr;
    return value ? value : "";
}

void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
    auto& app = *static_cast<App*>(data);
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    // A request without an Origin header is not the application's page.
    auto answer = std::make_shared<Answer>(&app, request, header(headers, "Origin"));
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    const std::string verb = method ? method : "GET";

    if (verb == "OPTIONS") {
        std::string allowed_headers = header(headers, "Access-Control-Request-Headers");
        if (allowed_headers.empty()) allowed_headers = "Content-Type";
        return respond(*answer, 204, "No Content", "",
                       {{"Access-Control-Allow-Methods", "POST, GET, OPTIONS"},
                        {"Access-Control-Allow-Headers", allowed_headers},
                        {"Access-Control-Max-Age", "600"}});
    }

    auto read = std::make_unique<BodyRead>();
    read->answer = answer;
    read->uri = webkit_uri_scheme_request_get_uri(request);
    read->method = verb;
    read->label = app.label_of(webkit_uri_scheme_request_get_web_view(request));
    read->stream = webkit_uri_scheme_request_get_http_body(request);
    if (!read->stream) return deliver(app, *read);
    read_next(std::move(read));
}

}  // namespace

void register_ipc_scheme(App& app, WebKitWebContext* context) {
    webkit_web_context_register_uri_scheme(context, ipc_scheme, on_ipc_request, &app, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, ipc_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, ipc_scheme);
}

}  // namespace shell::gtk
