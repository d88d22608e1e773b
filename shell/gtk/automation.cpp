/*
 * Turns on WebDriver automation in the backend's web context when WEBKIT_INSPECTOR_SERVER is set,
 * and, once a session starts, names the application after the package and hands the session the
 * main window's web view.
 */
#include "shell/gtk/automation.hpp"

namespace shell::gtk {

namespace {

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  auto it = self->windows.find("main");
  // Without a window labelled "main" the session gets no view.
  return it == self->windows.end() ? nullptr : it->second->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, self->app->context().package_info.name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), self);
}

}  // namespace

void allow_automation_when_asked(GtkBackend* backend) {
  // Unset means automation stays off and no signal is connected.
  if (!g_getenv("WEBKIT_INSPECTOR_SERVER")) return;
  backend->automation = true;
  webkit_web_context_set_automation_allowed(backend->context, TRUE);
  g_signal_connect(backend->context, "automation-started", G_CALLBACK(on_automation_started),
                   backend);
}

}  // namespace shell::gtk
