#include "shell/gtk/gtk_backend.hpp"

#include "shell/gtk/command_channel.hpp"

namespace shell::gtk {

GtkBackend*& GtkBackend::current() {
  static GtkBackend* instance = nullptr;
  return instance;
}

WebKitWebView* GtkBackend::find_view(std::string_view label) {
  if (auto it = windows.find(label); it != windows.end()) return it->second->view;
  if (auto it = children.find(label); it != children.end()) return it->second->view;
  return nullptr;
}

void GtkBackend::evaluate_script(std::string_view webview_label, std::string script) {
  WebKitWebView* view = find_view(webview_label);
  if (!view) return;
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                      kChannelWorld, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace shell::gtk
