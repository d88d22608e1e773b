// The program's entry: start-up in a fixed order, then the event loop, which owns the main
// thread until the process ends. `main` never returns.

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/commands/commands.hpp"
#include "app/config/context.hpp"
#include "app/forced_crash.hpp"
#include "app/setup.hpp"
#include "app/state/app_state.hpp"
#include "app/zmq_bridge/zmq_bridge.hpp"
#include "crash/startup.hpp"
#include "shell/core/app.hpp"
#include "shell/core/fatal.hpp"
#include "shell/core/format.hpp"
#include "shell/core/runtime.hpp"
#include "shell/core/test_hooks.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/plugins/core_plugins.hpp"
#include "shell/plugins/http/http_plugin.hpp"
#include "shell/plugins/prevent_default.hpp"
#include "shell/plugins/sentry/sentry_plugin.hpp"
#include "shell/plugins/updater/updater_plugin.hpp"
#include "tools/embed-assets/embedded_assets.hpp"

namespace {

using zorvane_ui::state::AppState;
using zorvane_ui::zmq_bridge::BridgeCell;
using zorvane_ui::zmq_bridge::ZmqBridge;

constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;
constexpr const char* kContextThreadName = "gen-app-context";  // at most 15 bytes on Linux
constexpr const char* kContextFailureLine = "failed to create the generated application context\n";
constexpr const char* kBuildFailure = "error while running application";

// Crash reporting's handles, kept for the life of the process and never destroyed.
crash::CrashReporting* g_crash_reporting = nullptr;

// A fatal error of the main thread: the message to standard error (and to the crash-report
// client through the fatal hook), then exit code 101.
[[noreturn]] void fatal(std::string_view message) {
  shell::report_fatal_error(message);
  // Release the minidump handle, close the crash-report client (it sends what it holds
  // within 2 s).
  if (g_crash_reporting) g_crash_reporting->shutdown();
  std::fflush(nullptr);
  std::_Exit(101);
}

std::expected<ZmqBridge, std::string> create_bridge() {
  using shell::test_hooks::Hook;
  using shell::test_hooks::override_value;
  zorvane_ui::zmq_bridge::Endpoints endpoints;
  // The test program: the end-to-end suite points the bridge at its own simulator, or makes its
  // creation fail.
  if (auto failure = shell::test_hooks::forced_failure(shell::test_hooks::Step::bridge_create))
    return std::unexpected(std::move(*failure));
  if (auto req = override_value(Hook::req_endpoint)) endpoints.req = std::move(*req);
  if (auto sub = override_value(Hook::sub_endpoint)) endpoints.sub = std::move(*sub);
  return ZmqBridge::create(std::move(endpoints));
}

// The context thread's hand-over: the record goes in, the context (or a failure) comes out.
struct ContextJob {
  shell::EmbeddedAssets assets;
  std::optional<shell::AppContext> context;
};

void* build_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  // A failure is a fatal error of this thread: its cause goes to standard error and, as a crash
  // event, to the crash-report service.
  try {
    // The test program can make this step fail.
    if (auto failure = shell::test_hooks::forced_failure(shell::test_hooks::Step::context))
      throw shell::FatalError(*failure);
    job->context.emplace(zorvane_ui::config::create_app_context(std::move(job->assets)));
  } catch (const std::exception& e) {
    job->context.reset();
    shell::report_fatal_error(e.what());
  } catch (...) {
    job->context.reset();
    shell::report_fatal_error("unknown error");
  }
  return nullptr;
}

// Builds the application context on a thread of its own with an 8 MiB stack and waits for it.
shell::AppContext create_context_on_thread(shell::EmbeddedAssets assets) {
  ContextJob job{std::move(assets), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextStackSize);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, &build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    fatal(shell::format("unable to create thread with 8MiB stack: {} (os error {})",
                        std::strerror(rc), rc));
  }
  pthread_setname_np(thread, kContextThreadName);
  if (pthread_join(thread, nullptr) != 0 || !job.context) {
    std::fputs(kContextFailureLine, stderr);
    // Nothing is released or closed; only the crash event already queued gets its chance to go.
    if (g_crash_reporting && g_crash_reporting->client)
      g_crash_reporting->client->flush(std::chrono::seconds(2));
    std::fflush(nullptr);
    std::_Exit(101);
  }
  return std::move(*job.context);
}

// Every plug-in initialises during the build in this order.
void add_plugins(shell::Builder& builder, const std::shared_ptr<crash::Client>& crash_client) {
  // Script injection on, the script's debug output off.
  builder.plugin(
      shell::plugins::sentry_plugin(crash_client, {.inject_script = true, .debug = false}));
  builder.plugin(shell::plugins::http_plugin());
  auto updater = shell::plugins::default_updater_options();
  updater.before_relaunch = [] { g_crash_reporting->end_for_relaunch(); };
  builder.plugin(shell::plugins::updater_plugin(std::move(updater)));
  shell::WebViewSettings settings{};
  settings[static_cast<std::size_t>(shell::WebViewSetting::browser_accelerator_keys)] = false;
  settings[static_cast<std::size_t>(shell::WebViewSetting::default_context_menus)] = false;
  builder.plugin(shell::plugins::prevent_default(shell::plugins::flags::all, settings));
}

// A web process that died is no crash of the program: one error event, and the run goes on.
void report_web_process_end(const shell::gtk::WebProcessEnd& end) {
  crash::Hub::current()->capture_event(
      {{"level", "error"},
       {"logger", "webview"},
       {"message",
        {{"formatted", shell::format("the web process of web view {} ended: {}", end.webview_label,
                                     end.reason)}}},
       {"tags", {{"webview", end.webview_label}, {"web_process.end", end.reason}}}});
}

shell::App* g_app = nullptr;

// Whatever this process and every process it starts create is the user's alone: the engine's
// network and web processes write cookies, cached responses and page storage with modes that
// cannot be chosen here, and the crash reporter copy writes dumps. They inherit this mask.
void keep_new_files_private() {
  ::umask(077);
}

}  // namespace

int main(int argc, char** argv) {
  // 0. Private files, before anything is written.
  keep_new_files_private();

  // 1. Crash reporting: the release name, the crash-report client, then the minidump layer
  //    (in a reporter copy, that layer runs the reporter and ends the process). Its result is
  //    never looked at.
  g_crash_reporting = new crash::CrashReporting(
      crash::start_crash_reporting(argc, argv, &zorvane_ui::forced_crash_after_reporter_spawn));
  shell::set_main_thread_fatal_handler([](std::string_view message) { fatal(message); });
  shell::gtk::set_web_process_end_hook(&report_web_process_end);

  // SIGTERM (a logout, a system shutdown) is an orderly end: the event loop ends as when the
  // window closes, the run ends "exited" after the bounded flush, then SIGTERM ends the process.
  shell::gtk::end_loop_on_signal(SIGTERM);

  // 2. The bridge: context and configured REQ socket, nothing connected.
  auto bridge = create_bridge();
  if (!bridge)
    fatal(
        shell::format("Failed to create ZMQ bridge: {}", zorvane_ui::debug_quoted(bridge.error())));

  // 3. The shared cell with the bridge mutex.
  auto cell = std::make_shared<BridgeCell>(std::in_place, std::move(*bridge));

  // 4, 5. The builder and the plug-ins.
  shell::Builder builder;
  add_plugins(builder, g_crash_reporting->client);

  // 6. Managed state: the bridge cell, then the empty AppState.
  if (!builder.manage(cell))
    fatal(shell::format("state for type '{}' is already being managed", BridgeCell::type_name));
  auto app_state = std::make_shared<AppState>();
  if (!builder.manage(app_state))
    fatal(shell::format("state for type '{}' is already being managed", AppState::type_name));

  // 7. The command dispatcher.
  auto runtime = std::make_shared<shell::Runtime>();
  builder.invoke_handler(zorvane_ui::with_forced_crash(
      zorvane_ui::commands::make_invoke_handler(
          [] { return g_app ? g_app->handle() : shell::AppHandle(nullptr, nullptr); }, runtime),
      app_state));

  // 8. The setup hook, holding the other reference to the cell.
  builder.setup([cell = std::move(cell)](shell::App& app) mutable {
    auto held = std::move(cell);
    return zorvane_ui::setup_app(app, std::move(held));
  });

  // 9, 10. The embedded-asset record, and the context built on its own thread.
  shell::AppContext context = create_context_on_thread(zorvane_ui::embedded_assets());

  // 11. The application.
  // The test program can make this step fail.
  auto forced = shell::test_hooks::forced_failure(shell::test_hooks::Step::build);
  std::expected<std::unique_ptr<shell::App>, std::string> app =
      forced ? std::unexpected(std::move(*forced))
             : shell::gtk::build(std::move(builder), std::move(context));
  if (!app) fatal(shell::format("{}: {}", kBuildFailure, app.error()));
  g_app = app->get();

  // 12. The event loop; the process ends inside it. The run ends "exited" only at the very end,
  //     so that a crash on the way out still counts as one.
  shell::gtk::run(
      std::move(*app), [](std::string_view message) { fatal(message); },
      [] {
        g_crash_reporting->end_run_at_exit();
        zorvane_ui::forced_crash_at_exit();
      });
}
