/*
 * Finds web views by label across windows and child views, and runs scripts in the command
 * channel's script world, calling a follow-up once each evaluation ends.
 */
#include "shell/gtk/gtk_backend.hpp"

#include <cstdio>
#include <exception>
#include <memory>

#include "shell/gtk/command_channel.hpp"

namespace shell::gtk {

GtkBackend*& GtkBackend::current() {
  static GtkBackend* instance = nullptr;
  return instance;
}

WebKitWebView* GtkBackend::find_view(std::string_view label) {
  // Windows are searched before child views, so a label used by both resolves to the window's
  // view.
  if (auto it = windows.find(label); it != windows.end()) return it->second->view;
  if (auto it = children.find(label); it != children.end()) return it->second->view;
  return nullptr;
}

namespace {

// WebKit calls this once for every evaluation, also when the page failed or went away (the task
// holds the web view until then).
void script_finished(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes ownership of the follow-up that evaluate_script allocated, so it is freed on every path.
  // The script's value and any error are discarded.
  std::unique_ptr<std::function<void()>> done(static_cast<std::function<void()>*>(data));
  GError* error = nullptr;
  if (JSCValue* value =
          webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error)) {
    g_object_unref(value);
  }
  if (error) g_error_free(error);
  try {
    if (*done) (*done)();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "delivery follow-up failed: %s\n", e.what());
  }
}

}  // namespace

bool GtkBackend::evaluate_script(std::string_view webview_label, std::string script,
                                 std::function<void()> done) {
  WebKitWebView* view = find_view(webview_label);
  // For an unknown label, nothing runs and `done` is never called.
  if (!view) return false;
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                      kChannelWorld, nullptr, nullptr, script_finished,
                                      new std::function<void()>(std::move(done)));
  return true;
}

}  // namespace shell::gtk
