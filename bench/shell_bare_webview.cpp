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
  GtkWidget* view = webkit_web_view_new_with_context(context);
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
