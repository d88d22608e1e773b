#pragma once
// The running application of our web-view layer and the builder that assembles it: plug-ins in
// order, managed state by type, the program's own command handler and the one-shot setup hook.
// The platform back-end (shell/gtk) supplies the main loop, the web views and the windows
// through `Backend`; everything here runs without a display.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/core/app_context.hpp"
#include "shell/core/app_handle.hpp"
#include "shell/core/bounded_json.hpp"
#include "shell/core/ipc.hpp"
#include "shell/core/listeners.hpp"
#include "shell/core/menu_host.hpp"
#include "shell/core/page_queue.hpp"
#include "shell/core/plugin.hpp"
#include "shell/core/resources.hpp"
#include "shell/core/window_host.hpp"

namespace shell {

// A child web view placed over a window's main web view, in logical pixels.
struct ChildWebViewSpec {
  std::string window_label;
  std::string label;
  std::string url;
  double x = 0, y = 0, width = 0, height = 0;
};

// What the core needs of the platform.
class Backend {
 public:
  virtual ~Backend() = default;
  // The one ordered queue to the main loop: tasks run there in the order they were posted, from
  // whatever thread. Answers and events both go through it.
  virtual void post(std::function<void()> task) = 0;
  // Runs `script` in the command channel's own script world of a web view's main frame (main
  // loop only); unknown labels are ignored. Page scripts never see that world. `done` runs on the
  // main loop once the web view has run the script (or given up on it). False when nothing was
  // started (no such web view, or a platform that does not tell): `done` is then never called.
  virtual bool evaluate_script(std::string_view webview_label, std::string script,
                               std::function<void()> done) = 0;
  // Child web views (main loop only). Sizes of 0 × 0 hide the view but keep it alive.
  virtual std::expected<void, std::string> create_child_webview(const ChildWebViewSpec& spec) = 0;
  virtual std::expected<void, std::string> set_child_webview_size(std::string_view label,
                                                                  double width, double height) = 0;
  virtual std::expected<void, std::string> focus_child_webview(std::string_view label) = 0;
  virtual std::expected<void, std::string> set_child_webview_visible(std::string_view label,
                                                                     bool visible) = 0;
  virtual std::expected<void, std::string> close_child_webview(std::string_view label) = 0;
  // Windows, web views and monitors, or null where the platform offers none.
  virtual WindowHost* window_host() { return nullptr; }
  // Pop-up menus and menu bars, or null where the platform draws none.
  virtual MenuHost* menu_host() { return nullptr; }
};

// The program's own commands (keys without "plugin:"): answers through the reply and returns
// true, or returns false for a name it does not know.
using CommandHandler =
    std::function<bool(const std::string& command, nlohmann::json args, IpcReply reply)>;

// Bounds of one command message: the largest thing the page sends is a crash-report envelope
// (well under 1 MiB); no argument object of any command nests deeper than a few levels.
inline constexpr JsonLimits kMessageLimits{4 * 1024 * 1024, 64};

class App;
using SetupHook = std::function<std::expected<void, std::string>(App& app)>;

class App {
 public:
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  AppHandle handle() const { return handle_; }
  // The application context, owned by the application once it is built.
  const AppContext& context() const { return context_; }
  const Config& config() const { return context_.config; }
  Backend& backend() { return *backend_; }
  const std::vector<std::unique_ptr<Plugin>>& plugins() const { return plugins_; }

  // Page scripts of every plug-in, in plug-in order.
  std::vector<std::string> page_scripts() const;
  // Settings for a new web view after every plug-in adjusted them, in plug-in order.
  WebViewSettings webview_settings() const;
  // The two halves of the page's command channel, injected into the top frame of the
  // application's own pages only. The bootstrap runs in the channel's own script world, holds
  // this process's channel token and alone can post to the native side; the page API runs in
  // the page's world and defines `window.__ZORUI__`, which reaches the bootstrap through DOM
  // events carrying text only.
  std::string bootstrap_script() const;
  std::string page_api_script() const;
  // The origins of the application's own pages ("scheme://host[:port]").
  std::vector<std::string> local_origins() const;

  // One message of the command channel, as the bootstrap posts it: {"token", "cmd", "args"} as
  // JSON text, bounded by `kMessageLimits`. Answers through `reply`, exactly once.
  void handle_message(const IpcCaller& caller, std::string_view message, IpcReply reply);

  // Listener table of a web view (created on first use) and its removal when the web view goes.
  ListenerTable& listeners(std::string_view webview_label);
  void forget_webview(std::string_view webview_label);
  // Resource table of a web view (created on first use); it goes with the web view.
  ResourceTable& resources(std::string_view webview_label);
  // The web view's main frame shows a new document: its listeners and undelivered messages
  // belonged to the old one.
  void document_changed(std::string_view webview_label);
  // Delivers an event to every listener of every web view (main loop only).
  void deliver_event(std::string_view event, const std::string& payload_json);
  // The same for a state event (what the handle emits): one of the same name still waiting for
  // a listener is replaced by it, so a page that falls behind gets the latest state only.
  void deliver_state_event(std::string_view event, const std::string& payload_json);
  // The same, to the listeners of the web views whose label `to` accepts.
  void deliver_event(std::string_view event, const std::string& payload_json,
                     const std::function<bool(std::string_view webview_label)>& to);
  // Queues one message for a page callback id (main loop only). What is queued reaches each
  // page in one script evaluation, in the order it was queued, once the page has finished the
  // previous one: a page that falls behind holds back what follows, never the main loop.
  void send_to_page(std::string_view webview_label, std::uint64_t callback,
                    std::string message_json);
  // Evaluates what is queued, even for a page still running a delivery. Runs before every
  // answer, so a page sees messages and answers in the order the native side produced them.
  void flush_page_messages();

  // Runs the setup hook once; later calls do nothing.
  std::expected<void, std::string> run_setup();
  // The event loop is ending: plug-ins get the exit event.
  void exit_plugins();

 private:
  friend class Builder;
  App() = default;
  class Sink;

  AppContext context_;
  AppHandle handle_{nullptr, nullptr};
  std::shared_ptr<ManagedStates> states_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::shared_ptr<Backend> backend_;
  CommandHandler commands_;
  SetupHook setup_;
  std::string main_label_ = "main";
  std::string token_;
  std::map<std::string, ListenerTable, std::less<>> listeners_;
  std::map<std::string, std::unique_ptr<ResourceTable>, std::less<>> resources_;
  // Queues `event` for every listener of the web views `to` accepts (all without `to`); with
  // `latest_wins`, in place of one of the same name still waiting.
  void queue_event(std::string_view event, const std::string& payload_json,
                   const std::function<bool(std::string_view webview_label)>& to, bool latest_wins);
  PageQueue& page_queue(std::string_view webview_label);
  void forget_page_queue(std::string_view webview_label);
  // Evaluates what waits for the page unless `wait_for_page` and a delivery still runs there.
  void deliver_waiting(const std::string& webview_label, PageQueue& page, bool wait_for_page);
  void delivery_done(const std::string& webview_label, std::uint64_t serial);
  void post_delivery();

  // Per web view, what waits for its current document.
  std::map<std::string, PageQueue, std::less<>> pages_;
  std::uint64_t next_page_serial_ = 1;
  bool delivery_posted_ = false;
};

class Builder {
 public:
  Builder();

  // Plug-ins are initialised in the order they are added.
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  // False when a value of this type is already managed (the first one stays).
  template <ManagedType T>
  bool manage(std::shared_ptr<T> value) {
    return states_->manage(std::move(value));
  }
  Builder& invoke_handler(CommandHandler handler);
  Builder& setup(SetupHook hook);

  struct Parts {
    AppContext context;
    std::shared_ptr<Backend> backend;
    // Framework plug-ins ("app", "event", "webview", …), added after the program's own.
    std::vector<std::unique_ptr<Plugin>> core_plugins;
  };
  // Builds the application: the framework's own plug-ins are added after the program's, then
  // every plug-in is initialised in order.
  std::expected<std::unique_ptr<App>, std::string> build(Parts parts);

 private:
  std::shared_ptr<ManagedStates> states_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  CommandHandler commands_;
  SetupHook setup_;
};

}  // namespace shell
