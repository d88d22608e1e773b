/*
 * Decides, through the view's decide-policy, context-menu and create signals and the context's
 * download-started signal, what each web view may load, open or download. A main view's
 * navigations go to its window's navigation handler, first by the requested URL and again by the
 * main-frame response URL. A child view may only navigate to https (or, in development builds,
 * localhost http) URLs and never opens new windows. Unsupported or attachment responses become
 * downloads only in a main view whose window's download handler, if it has one, agrees, and that
 * handler hears again when the download finishes. Pop-up windows are never created.
 */
#include "shell/gtk/web_view_policies.hpp"

#include <cstddef>
#include <optional>
#include <string>

#include "shell/gtk/development_build.hpp"

namespace shell::gtk {

namespace {

// The URL the navigation handler judges before a load: a blob: URL by the URL of its origin, so
// that the app's own blob: subframes (an embedded PDF) load. Which frame a navigation is for is
// only known once its response arrives; `main_frame_allowed` then judges the main frame's
// document by its own URL, where a blob: URL has no host.
std::optional<Url> judged_url(std::string_view uri) {
  if (uri.starts_with("blob:")) uri.remove_prefix(5);
  auto url = Url::parse(uri);
  // An unparsable URL yields no value, which the caller treats as a refusal.
  if (!url) return std::nullopt;
  return *url;
}

bool main_frame_allowed(GtkBackend& backend, const ViewInfo& info, const char* uri) {
  auto window = backend.windows.find(info.window_label);
  // A window without a navigation handler, or one no longer in the table, allows everything; a
  // response without a URL is refused only when a handler exists.
  if (window == backend.windows.end() || !window->second->navigation) return true;
  if (!uri) return false;
  auto url = Url::parse(uri);
  return url && window->second->navigation(*url);
}

bool context_menus_blocked(const GtkBackend& backend) {
  auto v =
      backend.app
          ->webview_settings()[static_cast<std::size_t>(WebViewSetting::default_context_menus)];
  // Context menus are blocked only when the setting is present and false; when it is unset,
  // WebKit's menu is kept.
  return v.has_value() && !*v;
}

bool download_requested(GtkBackend& backend, WebKitWebView* view, std::string_view uri) {
  auto found = backend.views.find(view);
  // Child views never download, and neither does a view unknown to the back-end.
  if (found == backend.views.end() || found->second.child) return false;
  auto window = backend.windows.find(found->second.window_label);
  // Without a download handler the download goes ahead; with one, its answer decides.
  if (window == backend.windows.end() || !window->second->download) return true;
  DownloadEvent event{DownloadEvent::Kind::requested, std::string(uri), std::nullopt, false};
  return (*window->second->download)(found->second.label, event);
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  auto found = self->views.find(view);
  // A view not in the back-end's table has every decision ignored.
  if (found == self->views.end()) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  const ViewInfo& info = found->second;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION ||
      type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    bool allow = false;
    if (info.child) {
      // No pop-ups from the child web view; it only shows https pages.
      allow = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && child_may_open(uri);
    } else {
      auto window = self->windows.find(info.window_label);
      if (window != self->windows.end() && window->second->navigation) {
        // A missing or unparsable URI leaves allow false.
        auto url = uri ? judged_url(uri) : std::nullopt;
        allow = url && window->second->navigation(*url);
      } else {
        allow = true;
      }
    }
    if (!allow) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // Returning FALSE lets WebKit's default handling go on and use the request.
    return FALSE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
    // Only a main view's main-frame document is judged a second time; a refusal here stops it even
    // though its navigation was allowed.
    if (!info.child &&
        webkit_response_policy_decision_is_main_frame_main_resource(response_decision) &&
        !main_frame_allowed(*self, info, webkit_uri_response_get_uri(response))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    bool attachment = false;
    if (SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response)) {
      const char* disposition = soup_message_headers_get_one(headers, "Content-Disposition");
      // A case-insensitive prefix test, so both "attachment; filename=a" and "Attachment" count.
      attachment = disposition && g_ascii_strncasecmp(disposition, "attachment", 10) == 0;
    }
    if (!webkit_response_policy_decision_is_mime_type_supported(response_decision) || attachment) {
      const char* uri = webkit_uri_response_get_uri(response);
      // A child view's unshowable responses are dropped; a main view's become downloads when
      // download_requested agrees.
      if (!info.child && download_requested(*self, view, uri ? uri : "")) {
        webkit_policy_decision_download(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
  }
  return FALSE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                         gpointer data) {
  // TRUE stops WebKit from showing the menu.
  return context_menus_blocked(*static_cast<GtkBackend*>(data)) ? TRUE : FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;  // no pop-up windows
}

void on_download_finished(WebKitDownload* download, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  WebKitWebView* view = webkit_download_get_web_view(download);
  // A download not tied to a tracked view, or one whose window has no handler, reports nothing.
  auto found = view ? self->views.find(view) : self->views.end();
  if (found == self->views.end()) return;
  auto window = self->windows.find(found->second.window_label);
  if (window == self->windows.end() || !window->second->download) return;
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : "";
  const char* destination = webkit_download_get_destination(download);
  // The last field is whether a destination was set.
  DownloadEvent event{DownloadEvent::Kind::finished, uri ? uri : "",
                      destination ? std::optional<std::string>(destination) : std::nullopt,
                      destination != nullptr};
  (*window->second->download)(found->second.label, event);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  WebKitWebView* view = webkit_download_get_web_view(download);
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : "";
  // Downloads the engine starts without a view, or that download_requested refuses, are cancelled
  // at once; the others are followed to their end.
  if (!view || !download_requested(*self, view, uri ? uri : "")) {
    webkit_download_cancel(download);
    return;
  }
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), self);
}

}  // namespace

bool child_may_open(std::string_view uri) {
  auto url = Url::parse(uri);
  if (!url) return false;
  if (url->scheme() == "https") return true;
  // Plain http is allowed only to localhost and only in development builds.
  return kDevelopment && url->scheme() == "http" && url->host() == "localhost";
}

void connect_view_policies(WebKitWebView* view, GtkBackend* backend) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), backend);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), backend);
  g_signal_connect(view, "create", G_CALLBACK(on_create), backend);
}

void connect_download_policy(GtkBackend* backend) {
  g_signal_connect(backend->context, "download-started", G_CALLBACK(on_download_started), backend);
}

}  // namespace shell::gtk
