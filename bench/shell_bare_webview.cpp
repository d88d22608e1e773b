// The yardstick of the shell benchmark: a bare GTK window with one WebKitGTK view that loads the
// same three front-end files (from the front-end build on disk, uncompressed, through a custom
// scheme) and nothing else. Prints the wall-clock time of the page's first contentful paint.
//
//   shell_bare_webview <dist-dir>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

namespace {

std::string g_dist;

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  gchar* contents = nullptr;
  gsize size = 0;
  std::string file = g_dist + path;
  if (path.find("..") != std::string::npos ||
      !g_file_get_contents(file.c_str(), &contents, &size, nullptr)) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* type = g_str_has_suffix(path.c_str(), ".js")    ? "text/javascript"
                     : g_str_has_suffix(path.c_str(), ".css") ? "text/css"
                                                              : "text/html";
  GInputStream* stream = g_memory_input_stream_new_from_data(contents, size, g_free);
  webkit_uri_scheme_request_finish(request, stream, size, type);
  g_object_unref(stream);
}

void on_paint_time(GObject* view, GAsyncResult* result, gpointer);

// The floor of any command channel here: a script message answered at once by the UI process,
// timed like the shell's (50 batches of 20 calls).
void measure_round_trip(WebKitWebView* view) {
  webkit_web_view_call_async_javascript_function(
      view,
      "const times = [];"
      "for (let b = 0; b < 50; b++) {"
      "  const t = performance.now();"
      "  for (let i = 0; i < 20; i++) await window.webkit.messageHandlers.bare.postMessage('x');"
      "  times.push((performance.now() - t) / 20);"
      "}"
      "return JSON.stringify(times);",
      -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* v, GAsyncResult* result, gpointer) {
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(v),
                                                                                result, nullptr);
        if (!value) return;
        gchar* text = jsc_value_to_string(value);
        std::printf("round_trip_ms=%s\n", text);
        std::fflush(stdout);
        g_free(text);
        g_object_unref(value);
      },
      nullptr);
}

void poll_paint(WebKitWebView* view) {
  webkit_web_view_evaluate_javascript(
      view,
      "(() => { const e = performance.getEntriesByName('first-contentful-paint')[0];"
      " return e ? performance.timeOrigin + e.startTime : -1; })()",
      -1, nullptr, nullptr, nullptr, on_paint_time, nullptr);
}

void on_paint_time(GObject* view, GAsyncResult* result, gpointer) {
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  const double at = value ? jsc_value_to_double(value) : -1;
  if (value) g_object_unref(value);
  if (at < 0) {
    g_timeout_add(
        20,
        [](gpointer v) -> gboolean {
          poll_paint(WEBKIT_WEB_VIEW(v));
          return G_SOURCE_REMOVE;
        },
        view);
    return;
  }
  std::printf("fcp_epoch_ms=%.3f\n", at);
  std::fflush(stdout);
  if (g_getenv("SHELL_BENCH_ROUND_TRIP")) measure_round_trip(WEBKIT_WEB_VIEW(view));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: shell_bare_webview <dist-dir>\n");
    return 2;
  }
  g_dist = argv[1];
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), "bare");
  webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1000, 800);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bare", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::bare",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer) -> gboolean {
                     JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "ok");
                     webkit_script_message_reply_return_value(reply, answer);
                     g_object_unref(answer);
                     return TRUE;
                   }),
                   nullptr);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", ucm, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_FINISHED) poll_paint(v);
                   }),
                   nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
