// The yardstick of the shell benchmark: a bare GTK window with one WebKitGTK view that loads the
// same three front-end files (from the front-end build on disk, uncompressed, through a custom
// scheme) and nothing else. With SHELL_BENCH_ROUND_TRIP=<timing script> it times script messages
// answered at once, once the page has loaded, and prints `round_trip=<result>`. Started by
// WebKitWebDriver (WEBKIT_INSPECTOR_SERVER set, SHELL_BARE_DIST naming the folder), its view is
// the automation session's, so the timing script can run under the driver as the shell's does.
//
//   shell_bare_webview <dist-dir>
//   SHELL_BARE_DIST=<dist-dir> shell_bare_webview --automation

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

// The floor of any command channel here: a script message answered at once by the UI process,
// timed by the same page script as the shell's round trip.
void measure_round_trip(WebKitWebView* view, const char* script_file) {
  gchar* timing = nullptr;
  if (!g_file_get_contents(script_file, &timing, nullptr, nullptr)) {
    std::fprintf(stderr, "cannot read %s\n", script_file);
    return;
  }
  std::string body = "const call = () => window.webkit.messageHandlers.bare.postMessage('x');\n";
  body += timing;
  g_free(timing);
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* v, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(v),
                                                                                result, &error);
        if (!value) {
          std::fprintf(stderr, "round trip: %s\n", error ? error->message : "failed");
          if (error) g_error_free(error);
          return;
        }
        gchar* text = jsc_value_to_string(value);
        std::printf("round_trip=%s\n", text);
        std::fflush(stdout);
        g_free(text);
        g_object_unref(value);
      },
      nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  const bool automation = g_getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
  const char* dist = automation ? g_getenv("SHELL_BARE_DIST") : argc == 2 ? argv[1] : nullptr;
  if (!dist) {
    std::fprintf(stderr, "usage: shell_bare_webview <dist-dir>\n");
    return 2;
  }
  g_dist = dist;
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
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                              ucm, "is-controlled-by-automation", automation, nullptr));
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(
        context, "automation-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
          g_signal_connect(session, "create-web-view",
                           G_CALLBACK(+[](WebKitAutomationSession*, gpointer v) -> WebKitWebView* {
                             return WEBKIT_WEB_VIEW(v);
                           }),
                           data);
        }),
        view);
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  // Timing starts once the page has loaded and settled, like the shell's.
  if (g_getenv("SHELL_BENCH_ROUND_TRIP")) {
    g_signal_connect(
        view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer) {
          if (event != WEBKIT_LOAD_FINISHED) return;
          g_timeout_add(
              1000,
              [](gpointer data) -> gboolean {
                measure_round_trip(WEBKIT_WEB_VIEW(data), g_getenv("SHELL_BENCH_ROUND_TRIP"));
                return G_SOURCE_REMOVE;
              },
              v);
        }),
        nullptr);
  }
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
