#include "shell/gtk/command_channel.hpp"

#include <memory>
#include <string>
#include <string_view>

#include "shell/gtk/gtk_backend.hpp"

namespace shell::gtk {

namespace {

std::string origin_of(const char* uri) {
  if (!uri) return {};
  std::string_view text(uri);
  if (text.starts_with("blob:")) text.remove_prefix(5);
  auto url = Url::parse(text);
  return url ? url->origin() : std::string();
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* view = static_cast<WebKitWebView*>(data);
  auto* self = GtkBackend::current();
  if (!self) return FALSE;
  auto found = self->views.find(view);
  if (found == self->views.end() || found->second.child) return FALSE;
  IpcCaller caller{found->second.window_label, found->second.label,
                   origin_of(webkit_web_view_get_uri(view))};
  // The bootstrap sends the message as JSON text (cheaper to carry than an object).
  char* json =
      jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
  std::string message = json ? json : "";
  g_free(json);

  JSCContext* js = jsc_value_get_context(value);
  g_object_ref(js);
  webkit_script_message_reply_ref(reply);
  std::weak_ptr<GtkBackend> weak = self->shared_from_this();
  IpcReply answer([weak, js, reply](IpcAnswer a) {
    auto backend = weak.lock();
    if (!backend) return;
    backend->post([js, reply, a = std::move(a)] {
      std::string envelope = a.ok ? "{\"ok\":true,\"value\":" + a.json + "}"
                                  : "{\"ok\":false,\"error\":" + a.json + "}";
      JSCValue* text = jsc_value_new_string(js, envelope.c_str());
      webkit_script_message_reply_return_value(reply, text);
      g_object_unref(text);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  });
  self->app->handle_message(caller, message, answer);
  return TRUE;
}

}  // namespace

void attach_command_channel(WebKitUserContentManager* ucm, WebKitWebView* view) {
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "zorui", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::zorui", G_CALLBACK(on_message), view);
}

}  // namespace shell::gtk
