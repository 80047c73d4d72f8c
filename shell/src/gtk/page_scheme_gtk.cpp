// A build that carries its page serves it from app://localhost/: the files
// come from the program itself, each with its type and the content security
// policy as a response header, and nothing else is found there.
#include <string>

#include "gtk_app.h"

namespace shell::gtk {

namespace {

void finish(WebKitURISchemeRequest* request, int status, const char* reason, std::string_view body,
            const char* mime_type, const std::string& policy) {
    // The files live as long as the program: the stream reads them in place.
    GInputStream* stream = g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
    webkit_uri_scheme_response_set_content_type(response, mime_type);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The headers given replace the response's own, its type included.
    soup_message_headers_append(headers, "Content-Type", mime_type);
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// The built-in files and the policy every response carries, made once.
struct PageSource {
    const Context& context;
    std::string policy;
};

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto& [context, policy] = *static_cast<const PageSource*>(data);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (method && std::string_view(method) != "GET" && std::string_view(method) != "HEAD")
        return finish(request, 405, "Method Not Allowed", "", "text/plain", policy);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const Asset* asset = find_asset(context, path ? path : "/");
    if (!asset) return finish(request, 404, "Not Found", "", "text/plain", policy);
    finish(request, 200, "OK", asset->data, asset->mime_type.c_str(), policy);
}

}  // namespace

void register_page_scheme(App& app, WebKitWebContext* context) {
    auto* source = new PageSource{app.context(), content_security_policy(app.config(), ipc_http_origin)};
    webkit_web_context_register_uri_scheme(context, page_scheme, on_page_request, source,
                                           [](gpointer data) { delete static_cast<PageSource*>(data); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // A secure context may use the microphone; module scripts and the audio
    // worklet load through CORS.
    webkit_security_manager_register_uri_scheme_as_secure(security, page_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, page_scheme);
}

}  // namespace shell::gtk
