#include "shell/gtk/script_dialogs.hpp"

#include <cstdio>
#include <string>

#include "shell/core/url.hpp"

namespace shell::gtk {

namespace {

const char* type_name(WebKitScriptDialogType type) {
  switch (type) {
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      return "alert";
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      return "confirm";
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      return "prompt";
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      return "before-unload";
  }
  return "dialog";
}

// The origin of the page the view shows; a page without one is named by nothing but that.
std::string origin_of(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri) return "page without an origin";
  auto url = Url::parse(uri);
  if (!url || url->host().empty()) return "page without an origin";
  return url->origin();
}

// One open dialog of a child web view. WebKit waits for the answer until the script dialog is
// closed, which happens when the window goes, however it goes (an answer, the view closed).
struct OpenDialog {
  WebKitScriptDialog* script;
  GtkWidget* entry;  // the prompt's text field
};

void on_response(GtkDialog* window, gint response, gpointer data) {
  auto* open = static_cast<OpenDialog*>(data);
  if (response == GTK_RESPONSE_OK) {
    switch (webkit_script_dialog_get_dialog_type(open->script)) {
      case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
        webkit_script_dialog_confirm_set_confirmed(open->script, TRUE);
        break;
      case WEBKIT_SCRIPT_DIALOG_PROMPT:
        webkit_script_dialog_prompt_set_text(open->script,
                                             gtk_entry_get_text(GTK_ENTRY(open->entry)));
        break;
      case WEBKIT_SCRIPT_DIALOG_ALERT:
        break;
    }
  }
  gtk_widget_destroy(GTK_WIDGET(window));
}

void on_dialog_destroy(GtkWidget*, gpointer data) {
  auto* open = static_cast<OpenDialog*>(data);
  webkit_script_dialog_close(open->script);
  webkit_script_dialog_unref(open->script);
  delete open;
}

void show_child_dialog(WebKitWebView* view, WebKitScriptDialog* script) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(script);
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
  GtkWindow* parent = GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
  const bool alert = type == WEBKIT_SCRIPT_DIALOG_ALERT;
  GtkWidget* window = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_OTHER, alert ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL, "%s",
      type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM
          ? "Leave this page? What you entered may be lost."
          : webkit_script_dialog_get_message(script));
  const std::string origin = origin_of(view);
  gtk_window_set_title(GTK_WINDOW(window), origin.c_str());
  gtk_dialog_set_default_response(GTK_DIALOG(window), GTK_RESPONSE_OK);

  auto* open = new OpenDialog{webkit_script_dialog_ref(script), nullptr};
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    open->entry = gtk_entry_new();
    const char* text = webkit_script_dialog_prompt_get_default_text(script);
    gtk_entry_set_text(GTK_ENTRY(open->entry), text ? text : "");
    gtk_entry_set_activates_default(GTK_ENTRY(open->entry), TRUE);
    gtk_container_add(
        GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(window))),
        open->entry);
    gtk_widget_show(open->entry);
  }
  g_signal_connect(window, "response", G_CALLBACK(on_response), open);
  g_signal_connect(window, "destroy", G_CALLBACK(on_dialog_destroy), open);
  // A view closed while its dialog is open takes the dialog with it.
  g_signal_connect_object(view, "destroy", G_CALLBACK(gtk_widget_destroy), window,
                          G_CONNECT_SWAPPED);
  gtk_widget_show(window);
}

gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* script, gpointer data) {
  auto* backend = static_cast<GtkBackend*>(data);
  auto found = backend->views.find(view);
  if (found != backend->views.end() && found->second.child) {
    show_child_dialog(view, script);
    return TRUE;
  }
  // Answered as dismissed: an alert is gone, a confirm or before-unload is false, a prompt null.
  std::fprintf(stderr, "a script dialog (%s) in web view %s was dismissed unseen\n",
               type_name(webkit_script_dialog_get_dialog_type(script)),
               found != backend->views.end() ? found->second.label.c_str() : "(unknown)");
  return TRUE;
}

}  // namespace

void connect_script_dialogs(WebKitWebView* view, GtkBackend* backend) {
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), backend);
}

}  // namespace shell::gtk
