#include "shell/gtk/web_process_recovery.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace shell::gtk {

namespace {

// A process that dies again soon after its reload (a document that crashes the engine each
// time it is shown) is reloaded later and later, so neither the reloads nor the reports run
// away: the first reload is at once, the next ones wait 1 s, doubling up to 30 s, until the
// view has run for a minute.
constexpr gint64 kSettledMicroseconds = 60 * G_USEC_PER_SEC;
constexpr guint kFirstBackOffMs = 1000;
constexpr guint kLongestBackOffMs = 30000;

WebProcessEndHook& end_hook() {
  static WebProcessEndHook hook;
  return hook;
}

const char* reason_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "terminated by API";
  }
  return "ended";
}

guint next_delay(ViewInfo& info) {
  const gint64 now = g_get_monotonic_time();
  const bool settled =
      info.process_ended_at == 0 || now - info.process_ended_at >= kSettledMicroseconds;
  info.reload_delay_ms =
      settled ? 0
              : std::min(kLongestBackOffMs,
                         info.reload_delay_ms == 0 ? kFirstBackOffMs : info.reload_delay_ms * 2);
  info.process_ended_at = now;
  return info.reload_delay_ms;
}

// The page of a main web view starts over as after a start, so the child web views the old
// page made are hidden and left for the new page to ask for again (a form keeps its typing).
void orphan_children(GtkBackend& backend, const std::string& window_label) {
  for (auto& [label, child] : backend.children) {
    if (child->window_label != window_label) continue;
    child->orphaned = true;
    gtk_widget_set_visible(GTK_WIDGET(child->view), FALSE);
  }
}

struct Reload {
  GtkBackend* backend;
  WebKitWebView* view;
  std::string label;
};

gboolean reload(gpointer data) {
  auto* r = static_cast<Reload*>(data);
  GtkBackend& backend = *r->backend;
  auto found = backend.views.find(r->view);
  // Closed meanwhile.
  if (found == backend.views.end() || found->second.label != r->label) return G_SOURCE_REMOVE;
  const ViewInfo& info = found->second;
  std::string url;
  if (info.child) {
    if (auto child = backend.children.find(info.label); child != backend.children.end())
      url = child->second->url;
  } else if (auto window = backend.windows.find(info.window_label);
             window != backend.windows.end()) {
    orphan_children(backend, window->first);
    url = window->second->start_url;
  }
  if (!url.empty()) webkit_web_view_load_uri(r->view, url.c_str());
  return G_SOURCE_REMOVE;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto* backend = static_cast<GtkBackend*>(data);
  auto found = backend->views.find(view);
  if (found == backend->views.end()) return;
  ViewInfo& info = found->second;
  const char* why = reason_text(reason);
  const guint delay = next_delay(info);
  std::fprintf(stderr, "the web process of web view %s ended (%s); loading it again\n",
               info.label.c_str(), why);
  if (const auto& hook = end_hook()) {
    try {
      hook(WebProcessEnd{info.label, why});
    } catch (const std::exception& e) {
      std::fprintf(stderr, "reporting the end of a web process failed: %s\n", e.what());
    } catch (...) {
    }
  }
  // The view is loaded again once WebKit has finished with the process that ended.
  g_timeout_add_full(G_PRIORITY_DEFAULT, delay, &reload, new Reload{backend, view, info.label},
                     [](gpointer data) { delete static_cast<Reload*>(data); });
}

}  // namespace

void set_web_process_end_hook(WebProcessEndHook hook) {
  end_hook() = std::move(hook);
}

void connect_web_process_recovery(WebKitWebView* view, GtkBackend* backend) {
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), backend);
}

}  // namespace shell::gtk
