/*
 * Builds each web view of the GTK back-end: settings from the app's web view settings, a user
 * content manager with the app's page scripts, and the policy, script-dialog and process-recovery
 * handlers. A main view (one per window) also gets the command channel and may be controlled by
 * automation; a child view gets neither and shows script dialogs.
 */
#include <cstddef>
#include <string>

#include "shell/gtk/command_channel.hpp"
#include "shell/gtk/development_build.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/pdf_viewer_style.hpp"
#include "shell/gtk/script_dialogs.hpp"
#include "shell/gtk/web_process_recovery.hpp"
#include "shell/gtk/web_view_policies.hpp"

namespace shell::gtk {

WebKitSettings* GtkBackend::make_settings() {
  WebKitSettings* settings = webkit_settings_new();
  const WebViewSettings wanted = app->webview_settings();
  bool devtools = kDevelopment;
  // The app's dev_tools setting can only turn developer extras off: outside a development build
  // they stay off whatever it says.
  if (auto v = wanted[static_cast<std::size_t>(WebViewSetting::dev_tools)])
    devtools = devtools && *v;
  webkit_settings_set_enable_developer_extras(settings, devtools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Script stays at WebKit's default unless the app sets it.
  if (auto v = wanted[static_cast<std::size_t>(WebViewSetting::script)])
    webkit_settings_set_enable_javascript(settings, *v);
  return settings;
}

WebKitUserContentManager* GtkBackend::make_content_manager(bool with_channel) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  if (with_channel) add_channel_scripts(ucm, this);
  add_pdf_viewer_style(ucm);
  for (const auto& text : app->page_scripts()) {
    WebKitUserScript* script =
        webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
  }
  return ucm;
}

WebKitWebView* GtkBackend::make_view(bool main_view) {
  WebKitSettings* settings = make_settings();
  WebKitUserContentManager* ucm = make_content_manager(main_view);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, "user-content-manager",
      ucm, "is-controlled-by-automation", main_view && automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  if (main_view) attach_command_channel(ucm, view);
  g_object_unref(ucm);
  connect_view_policies(view, this);
  // Main views pass false, so they show no script dialogs.
  connect_script_dialogs(view, this, !main_view);
  connect_web_process_recovery(view, this);
  return view;
}

}  // namespace shell::gtk
