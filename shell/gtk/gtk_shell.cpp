#include "shell/gtk/gtk_shell.hpp"

#include <brotli/decode.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "shell/core/fatal.hpp"
#include "shell/core/format.hpp"
#include "shell/plugins/core_plugins.hpp"

namespace shell::gtk {

namespace {

constexpr bool kDevelopment =
#if defined(ZORVANE_DEVELOPMENT) && ZORVANE_DEVELOPMENT
    true;
#else
    false;
#endif

std::string app_url(std::string_view path) {
  std::string out = format("{}://{}", kAppScheme, kAppHost);
  if (!path.starts_with("/")) out += "/";
  out += path;
  return out;
}

std::string content_type(std::string_view path) {
  auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
  if (ends(".html")) return "text/html";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".ico")) return "image/x-icon";
  if (ends(".woff2")) return "font/woff2";
  return "application/octet-stream";
}

std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> input) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  std::size_t available_in = input.size();
  const std::uint8_t* next_in = input.data();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::uint8_t buffer[64 * 1024];
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

// The URL the navigation handler judges: a blob: URL by the URL of its origin.
std::optional<Url> judged_url(std::string_view uri) {
  if (uri.starts_with("blob:")) uri.remove_prefix(5);
  auto url = Url::parse(uri);
  if (!url) return std::nullopt;
  return *url;
}

std::string origin_of(const char* uri) {
  if (!uri) return {};
  std::string_view text(uri);
  if (text.starts_with("blob:")) text.remove_prefix(5);
  auto url = Url::parse(text);
  return url ? url->origin() : std::string();
}

class GtkBackend;

struct ChildView {
  std::string label;
  std::string window_label;
  WebKitWebView* view = nullptr;
  double x = 0, y = 0, width = 0, height = 0;
};

struct WindowEntry {
  std::string label;
  GtkWidget* window = nullptr;
  GtkWidget* overlay = nullptr;
  WebKitWebView* view = nullptr;
  NavigationHandler navigation;
  std::shared_ptr<DownloadHandler> download;
};

// Which registered web view a WebKitWebView is.
struct ViewInfo {
  std::string label;
  std::string window_label;
  bool child = false;
};

class GtkBackend final : public Backend, public std::enable_shared_from_this<GtkBackend> {
 public:
  App* app = nullptr;
  WebKitWebContext* context = nullptr;
  bool automation = false;
  std::map<std::string, std::unique_ptr<WindowEntry>, std::less<>> windows;
  std::map<std::string, std::unique_ptr<ChildView>, std::less<>> children;
  std::map<WebKitWebView*, ViewInfo> views;

  // --- the ordered queue --------------------------------------------------------------------
  void post(std::function<void()> task) override {
    bool schedule = false;
    {
      std::lock_guard lock(queue_mutex_);
      // On the main loop with nothing queued before it, the task runs at once: the order
      // stays the same, and an answer saves a trip through the loop.
      if (!scheduled_ && !running_ && queue_.empty() && g_main_context_is_owner(nullptr)) {
        running_ = true;
      } else {
        queue_.push_back(std::move(task));
        if (!scheduled_) schedule = scheduled_ = true;
        task = nullptr;
      }
    }
    if (task) {
      run_task(task);
      std::lock_guard lock(queue_mutex_);
      running_ = false;
      return;
    }
    if (schedule) g_main_context_invoke(nullptr, &GtkBackend::drain, this);
  }

  static void run_task(const std::function<void()>& task) {
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "main loop task failed: %s\n", e.what());
    }
  }

  static gboolean drain(gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(self->queue_mutex_);
        if (self->queue_.empty()) {
          self->scheduled_ = false;
          return G_SOURCE_REMOVE;
        }
        task = std::move(self->queue_.front());
        self->queue_.pop_front();
      }
      run_task(task);
    }
  }

  // --- scripts ------------------------------------------------------------------------------
  WebKitWebView* find_view(std::string_view label) {
    if (auto it = windows.find(label); it != windows.end()) return it->second->view;
    if (auto it = children.find(label); it != children.end()) return it->second->view;
    return nullptr;
  }

  void evaluate_script(std::string_view webview_label, std::string script) override {
    WebKitWebView* view = find_view(webview_label);
    if (!view) return;
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // --- web views ----------------------------------------------------------------------------
  WebKitSettings* make_settings() {
    WebKitSettings* settings = webkit_settings_new();
    const WebViewSettings wanted = app->webview_settings();
    bool devtools = kDevelopment;
    if (auto v = wanted[static_cast<std::size_t>(WebViewSetting::dev_tools)])
      devtools = devtools && *v;
    webkit_settings_set_enable_developer_extras(settings, devtools);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (auto v = wanted[static_cast<std::size_t>(WebViewSetting::script)])
      webkit_settings_set_enable_javascript(settings, *v);
    return settings;
  }

  bool context_menus_blocked() const {
    auto v =
        app->webview_settings()[static_cast<std::size_t>(WebViewSetting::default_context_menus)];
    return v.has_value() && !*v;
  }

  WebKitUserContentManager* make_content_manager(bool with_channel) {
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    if (with_channel) {
      const std::string bootstrap = app->bootstrap_script();
      WebKitUserScript* script =
          webkit_user_script_new(bootstrap.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(ucm, script);
      webkit_user_script_unref(script);
    }
    for (const auto& text : app->page_scripts()) {
      WebKitUserScript* script =
          webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(ucm, script);
      webkit_user_script_unref(script);
    }
    return ucm;
  }

  WebKitWebView* make_view(bool main_view) {
    WebKitSettings* settings = make_settings();
    WebKitUserContentManager* ucm = make_content_manager(main_view);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, "user-content-manager",
        ucm, "is-controlled-by-automation", main_view && automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    if (main_view) {
      webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "zorui", nullptr);
      g_signal_connect(ucm, "script-message-with-reply-received::zorui", G_CALLBACK(on_message),
                       view);
    }
    g_object_unref(ucm);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), this);
    g_signal_connect(view, "create", G_CALLBACK(on_create), this);
    // The window's drag-and-drop handling is off.
    gtk_drag_dest_unset(GTK_WIDGET(view));
    return view;
  }

  // --- command channel ----------------------------------------------------------------------
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data) {
    auto* view = static_cast<WebKitWebView*>(data);
    auto* self = current();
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

  // --- policies -----------------------------------------------------------------------------
  static bool child_may_open(std::string_view uri) {
    auto url = Url::parse(uri);
    if (!url) return false;
    if (url->scheme() == "https") return true;
    return kDevelopment && url->scheme() == "http" && url->host() == "localhost";
  }

  bool download_requested(WebKitWebView* view, std::string_view uri) {
    auto found = views.find(view);
    if (found == views.end() || found->second.child) return false;
    auto window = windows.find(found->second.window_label);
    if (window == windows.end() || !window->second->download) return true;
    DownloadEvent event{DownloadEvent::Kind::requested, std::string(uri), std::nullopt, false};
    return (*window->second->download)(found->second.label, event);
  }

  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    auto found = self->views.find(view);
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
      return FALSE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
      bool attachment = false;
      if (SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response)) {
        const char* disposition = soup_message_headers_get_one(headers, "Content-Disposition");
        attachment = disposition && g_ascii_strncasecmp(disposition, "attachment", 10) == 0;
      }
      if (!webkit_response_policy_decision_is_mime_type_supported(response_decision) ||
          attachment) {
        const char* uri = webkit_uri_response_get_uri(response);
        if (!info.child && self->download_requested(view, uri ? uri : "")) {
          webkit_policy_decision_download(decision);
        } else {
          webkit_policy_decision_ignore(decision);
        }
        return TRUE;
      }
    }
    return FALSE;
  }

  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer data) {
    return static_cast<GtkBackend*>(data)->context_menus_blocked() ? TRUE : FALSE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;  // no pop-up windows
  }

  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    WebKitWebView* view = webkit_download_get_web_view(download);
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request ? webkit_uri_request_get_uri(request) : "";
    if (!view || !self->download_requested(view, uri ? uri : "")) {
      webkit_download_cancel(download);
      return;
    }
    g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), self);
  }

  static void on_download_finished(WebKitDownload* download, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    WebKitWebView* view = webkit_download_get_web_view(download);
    auto found = view ? self->views.find(view) : self->views.end();
    if (found == self->views.end()) return;
    auto window = self->windows.find(found->second.window_label);
    if (window == self->windows.end() || !window->second->download) return;
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request ? webkit_uri_request_get_uri(request) : "";
    const char* destination = webkit_download_get_destination(download);
    DownloadEvent event{DownloadEvent::Kind::finished, uri ? uri : "",
                        destination ? std::optional<std::string>(destination) : std::nullopt,
                        destination != nullptr};
    (*window->second->download)(found->second.label, event);
  }

  // --- the app-content scheme ---------------------------------------------------------------
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    auto found = view ? self->views.find(view) : self->views.end();
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/index.html";
    const Assets* assets = self->app->context().assets.get();
    std::optional<std::string> body;
    if (found != self->views.end() && !found->second.child && assets) {
      if (auto packed = assets->get(path)) body = brotli_decompress(*packed);
    }
    if (!body) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const gsize size = body->size();
    auto* owned = new std::string(std::move(*body));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, content_type(path).c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  // --- automation (test builds) -------------------------------------------------------------
#ifdef ZORVANE_TEST_HOOKS
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->app->context().package_info.name.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), self);
  }

  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    auto it = self->windows.find("main");
    return it == self->windows.end() ? nullptr : it->second->view;
  }
#endif

  // --- child web views ----------------------------------------------------------------------
  static gboolean on_child_position(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation,
                                    gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    for (const auto& [label, child] : self->children) {
      if (GTK_WIDGET(child->view) != widget) continue;
      allocation->x = static_cast<int>(child->x);
      allocation->y = static_cast<int>(child->y);
      allocation->width = static_cast<int>(child->width);
      allocation->height = static_cast<int>(child->height);
      return TRUE;
    }
    return FALSE;
  }

  static void on_child_close(WebKitWebView* view, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    auto found = self->views.find(view);
    if (found != self->views.end()) (void)self->close_child_webview(found->second.label);
  }

  std::expected<void, std::string> create_child_webview(const ChildWebViewSpec& spec) override {
    auto window = windows.find(spec.window_label);
    if (window == windows.end())
      return std::unexpected(format("window not found: {}", spec.window_label));
    if (windows.contains(spec.label) || children.contains(spec.label))
      return std::unexpected(format("a webview with label `{}` already exists", spec.label));
    if (!child_may_open(spec.url)) return std::unexpected(format("URL not allowed: {}", spec.url));
    auto child = std::make_unique<ChildView>();
    child->label = spec.label;
    child->window_label = spec.window_label;
    child->x = spec.x;
    child->y = spec.y;
    child->width = spec.width;
    child->height = spec.height;
    child->view = make_view(false);
    views[child->view] = ViewInfo{spec.label, spec.window_label, true};
    g_signal_connect(child->view, "close", G_CALLBACK(on_child_close), this);
    gtk_overlay_add_overlay(GTK_OVERLAY(window->second->overlay), GTK_WIDGET(child->view));
    gtk_widget_set_visible(GTK_WIDGET(child->view), spec.width > 0 && spec.height > 0);
    webkit_web_view_load_uri(child->view, spec.url.c_str());
    children.emplace(spec.label, std::move(child));
    return {};
  }

  std::expected<void, std::string> set_child_webview_size(std::string_view label, double width,
                                                          double height) override {
    auto it = children.find(label);
    if (it == children.end()) return std::unexpected(format("webview not found: {}", label));
    it->second->width = width;
    it->second->height = height;
    GtkWidget* widget = GTK_WIDGET(it->second->view);
    // 0 × 0 hides the view; its page stays alive.
    gtk_widget_set_visible(widget, width > 0 && height > 0);
    gtk_widget_queue_resize(widget);
    return {};
  }

  std::expected<void, std::string> focus_child_webview(std::string_view label) override {
    auto it = children.find(label);
    if (it == children.end()) return std::unexpected(format("webview not found: {}", label));
    gtk_widget_grab_focus(GTK_WIDGET(it->second->view));
    return {};
  }

  std::expected<void, std::string> set_child_webview_visible(std::string_view label,
                                                             bool visible) override {
    auto it = children.find(label);
    if (it == children.end()) return std::unexpected(format("webview not found: {}", label));
    const bool sized = it->second->width > 0 && it->second->height > 0;
    gtk_widget_set_visible(GTK_WIDGET(it->second->view), visible && sized);
    return {};
  }

  std::expected<void, std::string> close_child_webview(std::string_view label) override {
    auto it = children.find(label);
    if (it == children.end()) return std::unexpected(format("webview not found: {}", label));
    auto child = std::move(it->second);
    children.erase(it);
    views.erase(child->view);
    app->forget_webview(child->label);
    gtk_widget_destroy(GTK_WIDGET(child->view));
    return {};
  }

  // --- windows ------------------------------------------------------------------------------
  static void on_window_destroy(GtkWidget* widget, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    for (auto it = self->windows.begin(); it != self->windows.end(); ++it) {
      if (it->second->window != widget) continue;
      for (auto c = self->children.begin(); c != self->children.end();) {
        if (c->second->window_label == it->first) {
          self->views.erase(c->second->view);
          self->app->forget_webview(c->first);
          c = self->children.erase(c);
        } else {
          ++c;
        }
      }
      self->views.erase(it->second->view);
      self->app->forget_webview(it->first);
      self->windows.erase(it);
      break;
    }
    if (self->windows.empty()) gtk_main_quit();
  }

  static void on_main_view_close(WebKitWebView* view, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    for (auto& [label, window] : self->windows) {
      if (window->view == view) {
        gtk_widget_destroy(window->window);
        return;
      }
    }
  }

  std::expected<void, std::string> open_window(const WindowConfig& entry,
                                               NavigationHandler navigation,
                                               std::shared_ptr<DownloadHandler> download) {
    if (windows.contains(entry.label) || children.contains(entry.label))
      return std::unexpected(format("a window with label `{}` already exists", entry.label));
    std::string url = entry.url;
    if (kDevelopment && app->config().build.dev_url) {
      url = app->config().build.dev_url->href();
    } else if (url.find("://") == std::string::npos) {
      url = app_url(url);
    }

    auto entry_state = std::make_unique<WindowEntry>();
    entry_state->label = entry.label;
    entry_state->navigation = std::move(navigation);
    entry_state->download = std::move(download);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), entry.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(entry.width),
                                static_cast<int>(entry.height));
    GdkGeometry geometry{};
    int hints = 0;
    if (entry.min_width || entry.min_height) {
      geometry.min_width = static_cast<int>(entry.min_width.value_or(0));
      geometry.min_height = static_cast<int>(entry.min_height.value_or(0));
      hints |= GDK_HINT_MIN_SIZE;
    }
    if (entry.max_width || entry.max_height) {
      geometry.max_width = static_cast<int>(entry.max_width.value_or(G_MAXSHORT));
      geometry.max_height = static_cast<int>(entry.max_height.value_or(G_MAXSHORT));
      hints |= GDK_HINT_MAX_SIZE;
    }
    if (hints)
      gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry,
                                    static_cast<GdkWindowHints>(hints));
    gtk_window_set_resizable(GTK_WINDOW(window), entry.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), entry.decorations);
    gtk_window_set_deletable(GTK_WINDOW(window), entry.closable);
    gtk_window_set_keep_above(GTK_WINDOW(window), entry.always_on_top);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), entry.skip_taskbar);
    gtk_window_set_focus_on_map(GTK_WINDOW(window), entry.focus);
    if (entry.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    if (entry.x && entry.y)
      gtk_window_move(GTK_WINDOW(window), static_cast<int>(*entry.x), static_cast<int>(*entry.y));
    if (entry.maximized) gtk_window_maximize(GTK_WINDOW(window));
    if (entry.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));

    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(window), overlay);
    g_signal_connect(overlay, "get-child-position", G_CALLBACK(on_child_position), this);
    WebKitWebView* view = make_view(true);
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
    g_signal_connect(view, "close", G_CALLBACK(on_main_view_close), this);

    entry_state->window = window;
    entry_state->overlay = overlay;
    entry_state->view = view;
    views[view] = ViewInfo{entry.label, entry.label, false};
    windows.emplace(entry.label, std::move(entry_state));
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), this);

    webkit_web_view_load_uri(view, url.c_str());
    gtk_widget_show(overlay);
    gtk_widget_show(GTK_WIDGET(view));
    if (entry.visible) gtk_widget_show(window);
    return {};
  }

  static GtkBackend*& current() {
    static GtkBackend* instance = nullptr;
    return instance;
  }

 private:
  std::mutex queue_mutex_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
  bool running_ = false;  // a task posted on the main loop runs in place
};

}  // namespace

std::expected<WindowBuilder, std::string> WindowBuilder::from_config(App& app,
                                                                     const WindowConfig& entry) {
  if (entry.label.empty()) return std::unexpected(std::string("window label is empty"));
  WindowBuilder builder;
  builder.app_ = &app;
  builder.entry_ = entry;
  return builder;
}

WindowBuilder& WindowBuilder::on_navigation(NavigationHandler handler) {
  navigation_ = std::move(handler);
  return *this;
}

WindowBuilder& WindowBuilder::on_download(std::shared_ptr<DownloadHandler> handler) {
  download_ = std::move(handler);
  return *this;
}

std::expected<void, std::string> WindowBuilder::build() {
  auto* backend = GtkBackend::current();
  if (!backend || backend->app != app_)
    return std::unexpected(std::string("the GTK runtime is not running"));
  return backend->open_window(entry_, std::move(navigation_), std::move(download_));
}

std::expected<std::unique_ptr<App>, std::string> build(Builder builder, AppContext context) {
  if (GtkBackend::current()) return std::unexpected(std::string("the runtime already exists"));
  // Developer tools are off in release builds, and that includes the engine's remote inspector,
  // which these variables would start with the web context.
  if (!kDevelopment) {
    g_unsetenv("WEBKIT_INSPECTOR_SERVER");
    g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  }
  if (!gtk_init_check(nullptr, nullptr))
    return std::unexpected(std::string("failed to initialise GTK (no display?)"));

  auto backend = std::make_shared<GtkBackend>();
  const std::string identifier = context.config.identifier;

  // The web profile lives in the application's data directory, named by the identifier.
  gchar* data_dir = g_build_filename(g_get_user_data_dir(), identifier.c_str(), nullptr);
  gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), identifier.c_str(), nullptr);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
  g_free(data_dir);
  g_free(cache_dir);
  backend->context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);

  // Pages of the app-content scheme are a secure context.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(backend->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_web_context_register_uri_scheme(backend->context, std::string(kAppScheme).c_str(),
                                         &GtkBackend::on_scheme_request, backend.get(), nullptr);
  g_signal_connect(backend->context, "download-started",
                   G_CALLBACK(&GtkBackend::on_download_started), backend.get());

#ifdef ZORVANE_TEST_HOOKS
  // WebDriver drives the main web view only in test builds, and only when started for it.
  if (g_getenv("WEBKIT_INSPECTOR_SERVER")) {
    backend->automation = true;
    webkit_web_context_set_automation_allowed(backend->context, TRUE);
    g_signal_connect(backend->context, "automation-started",
                     G_CALLBACK(&GtkBackend::on_automation_started), backend.get());
  }
#endif

  if (context.default_window_icon && !context.default_window_icon->rgba.empty()) {
    const Image& icon = *context.default_window_icon;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
        icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
        static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
  }

  Builder::Parts parts;
  parts.context = std::move(context);
  parts.backend = backend;
  parts.core_plugins = plugins::core_plugins();
  auto app = builder.build(std::move(parts));
  if (!app) return std::unexpected(app.error());
  backend->app = app->get();
  GtkBackend::current() = backend.get();
  return app;
}

void run(std::unique_ptr<App> app, FatalExit fatal) {
  App* running = app.release();  // owned by the process from here on; never destroyed
  struct Ready {
    App* app;
    FatalExit fatal;
  };
  auto* ready = new Ready{running, std::move(fatal)};
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* r = static_cast<Ready*>(data);
        std::string failure;
        try {
          auto result = r->app->run_setup();
          if (!result)
            failure = format("Failed to setup app: error encountered during setup hook: {}",
                             result.error());
        } catch (const std::exception& e) {
          failure = e.what();
        }
        if (!failure.empty()) {
          if (r->fatal) {
            r->fatal(failure);
          } else {
            report_fatal_error(failure);
          }
          std::fflush(nullptr);
          _exit(101);
        }
        return G_SOURCE_REMOVE;
      },
      ready, nullptr);
  gtk_main();
  running->exit_plugins();
  std::fflush(nullptr);
  _exit(0);
}

}  // namespace shell::gtk
