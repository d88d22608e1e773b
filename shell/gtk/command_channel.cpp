/*
 * Carries commands from a main web view's page to the App and its answers back:
 * add_channel_scripts injects the bootstrap and page API into the app's origins,
 * attach_command_channel routes the bootstrap's "zorui" messages to on_message, which builds the
 * caller from the view's record and hands the text to App::handle_message. The answer comes
 * through an IpcReply, possibly later, and is posted to the backend's loop before it is returned
 * to the page as a JSON envelope.
 */
#include "shell/gtk/command_channel.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/gtk/gtk_backend.hpp"

namespace shell::gtk {

namespace {

// The origin of the document the main frame shows. A blob: or any other URL without a host
// has none and is never taken for the app.
const std::string& origin_of(const char* uri, ViewInfo& view) {
  const std::string_view now = uri ? uri : "";
  // Cached per view: the origin is parsed again only when the main frame's URI differs from the
  // last one seen; a null URI becomes an empty string and gives an empty origin.
  if (now != view.caller_url) {
    view.caller_origin.clear();
    if (auto url = Url::parse(now); uri && url) view.caller_origin = url->origin();
    view.caller_url = now;
  }
  return view.caller_origin;
}

void answer(WebKitScriptMessageReply* reply, JSCContext* js, const std::string& envelope) {
  JSCValue* text = jsc_value_new_string(js, envelope.c_str());
  webkit_script_message_reply_return_value(reply, text);
  g_object_unref(text);
}

std::string envelope_of(const IpcAnswer& a) {
  // a.json is already JSON text and goes in unquoted: an ok answer "3" becomes
  // {"ok":true,"value":3}.
  return a.ok ? "{\"ok\":true,\"value\":" + a.json + "}"
              : "{\"ok\":false,\"error\":" + a.json + "}";
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* view = static_cast<WebKitWebView*>(data);
  auto* self = GtkBackend::current();
  if (!self) return FALSE;
  auto found = self->views.find(view);
  // Child views and views the backend does not know are not answered here, so no command from them
  // reaches the App.
  if (found == self->views.end() || found->second.child) return FALSE;
  JSCContext* js = jsc_value_get_context(value);
  // The bootstrap sends JSON text and nothing else; anything else is refused before it is
  // looked at.
  if (!jsc_value_is_string(value)) {
    answer(reply, js, envelope_of({false, nlohmann::json("invalid command message").dump()}));
    return TRUE;
  }
  IpcCaller caller{found->second.window_label, found->second.label,
                   origin_of(webkit_web_view_get_uri(view), found->second)};
  char* text = jsc_value_to_string(value);
  const std::string message = text ? text : "";
  g_free(text);

  // The JS context and the reply are referenced here because the sink may run after this handler
  // has returned.
  g_object_ref(js);
  webkit_script_message_reply_ref(reply);
  // The sink holds the backend only weakly, so an answer that arrives after the backend is gone is
  // dropped.
  std::weak_ptr<GtkBackend> weak = self->shared_from_this();
  IpcReply sink([weak, js, reply](IpcAnswer a) {
    auto backend = weak.lock();
    if (!backend) return;
    // The answer is posted to the backend's loop rather than sent from where the sink runs.
    backend->post([backend, js, reply, a = std::move(a)] {
      // Messages queued before this answer reach the page before it.
      backend->app->flush_page_messages();
      answer(reply, js, envelope_of(a));
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  });
  self->app->handle_message(caller, message, sink);
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* self = GtkBackend::current();
  if (!self) return;
  auto found = self->views.find(view);
  if (found == self->views.end()) return;
  // Runs for child views too, since only the views map is checked.
  self->app->document_changed(found->second.label);
}

// User-content patterns of the app's origins. The patterns match by scheme and host only, so
// both scripts check the exact origin themselves as well.
std::vector<std::string> allow_patterns(const App& app) {
  std::vector<std::string> out;
  for (const auto& origin : app.local_origins()) {
    auto url = Url::parse(origin);
    if (url) out.push_back(url->scheme() + "://" + url->host() + "/*");
  }
  return out;
}

}  // namespace

void add_channel_scripts(WebKitUserContentManager* ucm, GtkBackend* backend) {
  const std::vector<std::string> patterns = allow_patterns(*backend->app);
  std::vector<const char*> allow;
  // The pointers refer into patterns, which stays alive until both scripts are created; the
  // trailing null ends the list.
  for (const auto& p : patterns) allow.push_back(p.c_str());
  allow.push_back(nullptr);

  const std::string bootstrap = backend->app->bootstrap_script();
  // The bootstrap goes into the separate kChannelWorld, the world the "zorui" handler is
  // registered in, while the page API below runs in the page's own world; both reach only the top
  // frame, before its own scripts.
  WebKitUserScript* channel = webkit_user_script_new_for_world(
      bootstrap.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kChannelWorld, allow.data(), nullptr);
  webkit_user_content_manager_add_script(ucm, channel);
  webkit_user_script_unref(channel);

  const std::string page_api = backend->app->page_api_script();
  WebKitUserScript* api =
      webkit_user_script_new(page_api.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow.data(), nullptr);
  webkit_user_content_manager_add_script(ucm, api);
  webkit_user_script_unref(api);
}

void attach_command_channel(WebKitUserContentManager* ucm, WebKitWebView* view) {
  // Registered in kChannelWorld, so only the bootstrap can post to "zorui"; the signal's detail
  // below must name the same handler.
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "zorui",
                                                                         kChannelWorld);
  // The view is passed as the handler's data, which on_message uses to find the calling view's
  // record.
  g_signal_connect(ucm, "script-message-with-reply-received::zorui", G_CALLBACK(on_message), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
}

}  // namespace shell::gtk
