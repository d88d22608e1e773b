/*
 * Serves the app's embedded, brotli-packed assets to WebKit under the app-content scheme:
 * register_app_scheme marks the scheme secure and routes its requests to on_scheme_request, which
 * finds the requesting web view in the backend, fetches and unpacks the asset and answers through
 * respond. app_url builds the addresses that point into it.
 */
#include "shell/gtk/app_scheme.hpp"

#include <brotli/decode.h>

#include <cstdint>
#include <optional>
#include <span>

#include "shell/core/format.hpp"

namespace shell::gtk {

namespace {

// Chosen by the path's suffix only: "/app.mjs" gives text/javascript, while "/app.js.map" or a
// path with no extension gives application/octet-stream.
std::string content_type(std::string_view path) {
  auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
  if (ends(".html")) return "text/html";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".ico")) return "image/x-icon";
  if (ends(".woff2")) return "font/woff2";
  return "application/octet-stream";
}

// Decodes the whole input in one pass through a 64 KiB buffer, appending what each round produced;
// input that ends before the stream is complete, or any decoding error, yields nothing instead of
// a partial body.
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> input) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  std::size_t available_in = input.size();
  const std::uint8_t* next_in = input.data();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::uint8_t buffer[64 * 1024];
  // The loop runs again only while the decoder has filled the buffer and has more to write; any
  // other result ends it.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
  }
  // The decoder is destroyed before the result is checked, so it is released on failure as well.
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

// Answers with `body`. Every answer tells the engine not to guess another type than the one
// given; an unknown path gets a fixed plain-text body that repeats nothing of the request.
void respond(WebKitURISchemeRequest* request, int status, const char* reason,
             const std::string& type, std::string body) {
  // The size is read before the body is moved out below, since the moved-from string can no longer
  // be relied on for it.
  const gsize size = body.size();
  // The text moves to the heap and the GBytes owns it; the free function deletes it once the
  // stream and bytes release their references.
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  auto found = view ? self->views.find(view) : self->views.end();
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  const Assets* assets = self->app->context().assets.get();
  std::optional<std::string> body;
  // Only views registered in the backend and not marked as child get assets; a child view, an
  // unknown view or missing assets all fall through to 404.
  if (found != self->views.end() && !found->second.child && assets) {
    // An asset that is missing or fails to decompress also ends as 404.
    if (auto packed = assets->get(path)) body = brotli_decompress(*packed);
  }
  if (!body) {
    respond(request, 404, "Not Found", "text/plain; charset=utf-8", "Not Found\n");
    return;
  }
  respond(request, 200, "OK", content_type(path), std::move(*body));
}

}  // namespace

// A missing leading slash is added: "index.html" and "/index.html" give the same address, and an
// empty path gives the root.
std::string app_url(std::string_view path) {
  std::string out = format("{}://{}", kAppScheme, kAppHost);
  if (!path.starts_with("/")) out += "/";
  out += path;
  return out;
}

void register_app_scheme(GtkBackend* backend) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(backend->context);
  // kAppScheme is a string_view, so it is copied into a std::string to get a NUL-terminated name;
  // the scheme is marked secure before it is registered.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_web_context_register_uri_scheme(backend->context, std::string(kAppScheme).c_str(),
                                         &on_scheme_request, backend, nullptr);
}

}  // namespace shell::gtk
