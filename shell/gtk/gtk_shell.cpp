#include "shell/gtk/gtk_shell.hpp"

#include <glib-unix.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "shell/core/fatal.hpp"
#include "shell/core/format.hpp"
#include "shell/gtk/app_scheme.hpp"
#include "shell/gtk/development_build.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/private_folders.hpp"
#include "shell/gtk/test_hooks.hpp"
#include "shell/gtk/web_view_policies.hpp"
#include "shell/plugins/core_plugins.hpp"

namespace shell::gtk {

namespace {

// WebKit starts its remote inspector from these when the web context is made.
constexpr const char* kInspectorVariables[] = {"WEBKIT_INSPECTOR_SERVER",
                                               "WEBKIT_INSPECTOR_HTTP_SERVER"};

std::string in_user_folder(const char* base, const std::string& identifier) {
  gchar* path = g_build_filename(base, identifier.c_str(), nullptr);
  std::string out(path);
  g_free(path);
  return out;
}

// The signal that ended the event loop, or 0 (main thread only).
int g_ending_signal = 0;

// The process ends as `signo` ends it when nothing handles it.
[[noreturn]] void end_by_signal(int signo) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(signo, &dfl, nullptr);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signo);
  pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
  raise(signo);
  _exit(128 + signo);
}

}  // namespace

void end_loop_on_signal(int signo) {
  // One arrival ends the loop; the source goes, and with it GLib's handler, so another one
  // during the way out takes its default course.
  g_unix_signal_add(
      signo,
      [](gpointer data) -> gboolean {
        g_ending_signal = GPOINTER_TO_INT(data);
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      GINT_TO_POINTER(signo));
}

std::expected<std::unique_ptr<App>, std::string> build(Builder builder, AppContext context) {
  if (GtkBackend::current()) return std::unexpected(std::string("the runtime already exists"));
  // Developer tools are off outside development builds, and that includes the engine's remote
  // inspector, which these variables would start with the web context (and WebDriver would reach
  // through). Only the test program keeps them.
  if (!kDevelopment && !test_hooks::keep_inspector_variables()) {
    for (const char* variable : kInspectorVariables) g_unsetenv(variable);
  }
  if (!gtk_init_check(nullptr, nullptr))
    return std::unexpected(std::string("failed to initialise GTK (no display?)"));

  auto backend = std::make_shared<GtkBackend>();
  const std::string identifier = context.config.identifier;

  // The web profile lives in the application's data directory, named by the identifier. It and
  // the cache hold cookies and cached responses: both are the user's own and private before the
  // engine starts (what the engine's processes create later is private through the start-up's
  // file mode mask).
  const std::string data_dir = in_user_folder(g_get_user_data_dir(), identifier);
  const std::string cache_dir = in_user_folder(g_get_user_cache_dir(), identifier);
  for (const auto& [dir, what] : {std::pair{&data_dir, "data"}, {&cache_dir, "cache"}})
    if (auto made = make_private_folder(*dir, what); !made) return std::unexpected(made.error());
  // Nothing writes a configuration folder; one an earlier version left is narrowed all the same.
  if (const std::string config_dir = in_user_folder(g_get_user_config_dir(), identifier);
      g_file_test(config_dir.c_str(), G_FILE_TEST_IS_DIR))
    if (auto made = make_private_folder(config_dir, "config"); !made)
      return std::unexpected(made.error());
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  backend->context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);

  register_app_scheme(backend.get());
  connect_download_policy(backend.get());

  // WebDriver automation and the test certificate: the test program only.
  test_hooks::prepare_web_context(backend.get());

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

void run(std::unique_ptr<App> app, FatalExit fatal, LastStep last_step) {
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
  if (last_step) last_step();
  std::fflush(nullptr);
  if (g_ending_signal) end_by_signal(g_ending_signal);
  _exit(0);
}

}  // namespace shell::gtk
