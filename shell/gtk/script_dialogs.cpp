#include "shell/gtk/script_dialogs.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "shell/core/url.hpp"
#include "shell/gtk/dialog_origin.hpp"
#include "shell/gtk/dismissed_dialog_log.hpp"

namespace shell::gtk {

namespace {

// A page load that has had this many dialogs shown within this time gets no more shown, as
// browsers do: a dialog in a loop must not keep the candidate answering it.
constexpr std::size_t kBurstDialogs = 3;
constexpr gint64 kBurstWindowUs = 10 * G_USEC_PER_SEC;

constexpr char kDialogsKey[] = "zorui-script-dialogs";

// What one web view's dialogs have done, kept on the view.
struct ViewDialogs {
  explicit ViewDialogs(std::string label) : log(std::move(label)) {}
  DismissedDialogLog log;
  GtkWidget* open = nullptr;  // the dialog window shown for the view
  std::deque<gint64> shown;   // when this page load's recent dialogs were shown (monotonic)
  bool silenced = false;      // this page load asked for too many: the rest go unseen
};

ViewDialogs* dialogs_of(WebKitWebView* view) {
  return static_cast<ViewDialogs*>(g_object_get_data(G_OBJECT(view), kDialogsKey));
}

ViewDialogs& dialogs_for(WebKitWebView* view, const std::string& label) {
  if (auto* dialogs = dialogs_of(view)) return *dialogs;
  auto* dialogs = new ViewDialogs(label);
  g_object_set_data_full(G_OBJECT(view), kDialogsKey, dialogs,
                         [](gpointer data) { delete static_cast<ViewDialogs*>(data); });
  return *dialogs;
}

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

constexpr char kNoOrigin[] = "page without an origin";

// The origin of the page the view shows; a page without one is named by nothing but that.
std::string origin_of(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri) return kNoOrigin;
  auto url = Url::parse(uri);
  if (!url || url->host().empty()) return kNoOrigin;
  return url->origin();
}

// Whether this page load may show one more dialog now; once it may not, it never may again.
bool burst_allows(ViewDialogs& dialogs) {
  if (dialogs.silenced) return false;
  const gint64 now = g_get_monotonic_time();
  while (!dialogs.shown.empty() && now - dialogs.shown.front() > kBurstWindowUs)
    dialogs.shown.pop_front();
  if (dialogs.shown.size() >= kBurstDialogs) {
    dialogs.silenced = true;
    return false;
  }
  dialogs.shown.push_back(now);
  return true;
}

// One open dialog of a child web view. WebKit waits for the answer until the script dialog is
// closed, which happens when the window goes, however it goes (an answer, the view hidden or
// closed).
struct OpenDialog {
  WebKitScriptDialog* script;
  GtkWidget* entry;  // the prompt's text field
  ViewDialogs* dialogs;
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

void on_dialog_destroy(GtkWidget* window, gpointer data) {
  auto* open = static_cast<OpenDialog*>(data);
  if (open->dialogs->open == window) open->dialogs->open = nullptr;
  webkit_script_dialog_close(open->script);
  webkit_script_dialog_unref(open->script);
  delete open;
}

// Over the middle of the view, so that the sidebar beside it stays in sight.
void place_over(GtkWidget* window, GtkWidget* view) {
  GtkWidget* toplevel = gtk_widget_get_toplevel(view);
  GdkWindow* top = gtk_widget_get_window(toplevel);
  int x = 0, y = 0;
  if (!top || !gtk_widget_translate_coordinates(view, toplevel, 0, 0, &x, &y)) return;
  int origin_x = 0, origin_y = 0;
  gdk_window_get_origin(top, &origin_x, &origin_y);
  GtkRequisition size;
  gtk_widget_get_preferred_size(window, nullptr, &size);
  GtkAllocation area;
  gtk_widget_get_allocation(view, &area);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_NONE);
  gtk_window_move(GTK_WINDOW(window), origin_x + x + std::max(0, (area.width - size.width) / 2),
                  origin_y + y + std::max(0, (area.height - size.height) / 2));
}

void show_child_dialog(WebKitWebView* view, WebKitScriptDialog* script, ViewDialogs& dialogs,
                       const std::string& origin) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(script);
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
  GtkWindow* parent = GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
  const bool alert = type == WEBKIT_SCRIPT_DIALOG_ALERT;
  // Not modal: the window stays the candidate's (another tab, the time left) while it is open.
  GtkWidget* window =
      gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_OTHER,
                             alert ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL, "%s",
                             type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM
                                 ? "Leave this page? What you entered may be lost."
                                 : webkit_script_dialog_get_message(script));
  gtk_window_set_title(GTK_WINDOW(window), origin.c_str());
  gtk_dialog_set_default_response(GTK_DIALOG(window), GTK_RESPONSE_OK);

  auto* open = new OpenDialog{webkit_script_dialog_ref(script), nullptr, &dialogs};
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
  dialogs.open = window;
  place_over(window, GTK_WIDGET(view));
  gtk_widget_show(window);
}

// The title of a child web view's dialog: the origin of the frame that asked, when one announced
// itself. A before-unload question is ours, about leaving the page the view shows.
std::optional<std::string> title_of(WebKitWebView* view, WebKitScriptDialog* script) {
  if (webkit_script_dialog_get_dialog_type(script) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
    return origin_of(view);
  const std::string* origin = announced_dialog_origin(view);
  if (!origin) return std::nullopt;
  // An opaque origin (a sandboxed frame) reads "null".
  return *origin == "null" ? kNoOrigin : *origin;
}

gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* script, gpointer data) {
  auto* backend = static_cast<GtkBackend*>(data);
  auto found = backend->views.find(view);
  ViewDialogs& dialogs =
      dialogs_for(view, found != backend->views.end() ? found->second.label : "(unknown)");
  // Answered as dismissed: an alert is gone, a confirm or before-unload is false, a prompt null.
  const char* type = type_name(webkit_script_dialog_get_dialog_type(script));
  if (found == backend->views.end() || !found->second.child) {
    dialogs.log.dismissed(type, nullptr);
  } else if (!gtk_widget_get_visible(GTK_WIDGET(view))) {
    dialogs.log.dismissed(type, "its view is hidden");
  } else if (auto title = title_of(view, script); !title) {
    dialogs.log.dismissed(type, "no frame of its page announced it");
  } else if (!burst_allows(dialogs)) {
    dialogs.log.dismissed(type, "its page asked for too many");
  } else {
    show_child_dialog(view, script, dialogs, *title);
  }
  return TRUE;
}

// A view hidden (another tab chosen, 0 x 0) answers its open dialog as dismissed.
void on_view_hide(GtkWidget* view, gpointer) {
  auto* dialogs = dialogs_of(WEBKIT_WEB_VIEW(view));
  if (dialogs && dialogs->open) gtk_widget_destroy(dialogs->open);
}

// A new page load starts with no dialogs counted against it.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  if (auto* dialogs = dialogs_of(view)) {
    dialogs->shown.clear();
    dialogs->silenced = false;
  }
}

}  // namespace

void connect_script_dialogs(WebKitWebView* view, GtkBackend* backend, bool shows_dialogs) {
  if (shows_dialogs) announce_dialog_origins(view);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), backend);
  g_signal_connect(view, "hide", G_CALLBACK(on_view_hide), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
}

}  // namespace shell::gtk
