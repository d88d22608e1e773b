#include "shell/gtk/dialog_origin.hpp"

#include <optional>

namespace shell::gtk {

namespace {

constexpr char kWorld[] = "zorui-dialog-origin";
constexpr char kHandler[] = "zoruiDialogOrigin";
constexpr char kOriginKey[] = "zorui-dialog-origin";

// Ours, in the private world: the frame's origin when its page world signals that a dialog call
// begins, an empty text when it has ended. Whatever page code sends these signals, it sends them
// through its own frame's document, so it can only announce that frame's own origin.
constexpr char kAnnouncer[] = R"js((() => {
  const handler = window.webkit.messageHandlers.zoruiDialogOrigin;
  document.addEventListener('zorui-dialog-before', () => handler.postMessage(self.origin));
  document.addEventListener('zorui-dialog-after', () => handler.postMessage(''));
})();)js";

// In the page world, before any page script: alert, confirm and prompt signal around the call.
// The arguments are made texts first, so no page code runs between the signal and the dialog.
constexpr char kWrappers[] = R"js((() => {
  const apply = Reflect.apply;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const define = Object.defineProperty;
  const PlainEvent = Event;
  const win = window;
  const doc = document;
  const signal = (type) => apply(dispatch, doc, [new PlainEvent(type)]);
  const text = (value) => (value === undefined ? '' : `${value}`);
  const around = (ask, texts) => {
    signal('zorui-dialog-before');
    try {
      return apply(ask, win, texts);
    } finally {
      signal('zorui-dialog-after');
    }
  };
  const alert = win.alert, confirm = win.confirm, prompt = win.prompt;
  const wrappers = {
    alert(message) { return around(alert, [text(message)]); },
    confirm(message) { return around(confirm, [text(message)]); },
    prompt(message, value) { return around(prompt, [text(message), text(value)]); },
  };
  for (const name of ['alert', 'confirm', 'prompt'])
    define(win, name, { value: wrappers[name], writable: true, enumerable: true, configurable: true });
})();)js";

using Announced = std::optional<std::string>;

Announced& announced_of(WebKitWebView* view) {
  return *static_cast<Announced*>(g_object_get_data(G_OBJECT(view), kOriginKey));
}

void on_announcement(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  Announced& announced = announced_of(static_cast<WebKitWebView*>(data));
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* origin = jsc_value_to_string(value);
  if (*origin)
    announced = origin;
  else
    announced.reset();
  g_free(origin);
}

// A call cut short (a new document, a dead web process) never takes its announcement back.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_COMMITTED) announced_of(view).reset();
}

void on_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
  announced_of(view).reset();
}

void add_script(WebKitUserContentManager* ucm, const char* source, const char* world) {
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               nullptr, nullptr)
            : webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
}

}  // namespace

void announce_dialog_origins(WebKitWebView* view) {
  g_object_set_data_full(G_OBJECT(view), kOriginKey, new Announced,
                         [](gpointer data) { delete static_cast<Announced*>(data); });
  WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(view);
  add_script(ucm, kAnnouncer, kWorld);
  add_script(ucm, kWrappers, nullptr);
  g_signal_connect_object(ucm, "script-message-received::zoruiDialogOrigin",
                          G_CALLBACK(on_announcement), view, G_CONNECT_DEFAULT);
  webkit_user_content_manager_register_script_message_handler_in_world(ucm, kHandler, kWorld);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_process_ended), nullptr);
}

const std::string* announced_dialog_origin(WebKitWebView* view) {
  auto* announced = static_cast<Announced*>(g_object_get_data(G_OBJECT(view), kOriginKey));
  return announced && *announced ? &**announced : nullptr;
}

}  // namespace shell::gtk
