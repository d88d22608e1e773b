// The test program's forced crashes; linked into it only.

#include "app/forced_crash.hpp"

#include <dlfcn.h>
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "shell/core/test_hooks.hpp"

// Each crash happens in a function of its own, so a dump names where it happened.
extern "C" {

[[gnu::noinline]] void zorvane_forced_null_write() {
  volatile int* volatile nowhere = nullptr;
  *nowhere = 42;
}

// Recurses until the stack runs out; the call through a volatile pointer keeps the compiler
// from turning it into a loop.
[[gnu::noinline]] int zorvane_forced_recursion(int depth);
int (*volatile zorvane_forced_next)(int) = &zorvane_forced_recursion;
int zorvane_forced_recursion(int depth) {
  volatile char frame[256];
  frame[depth % sizeof frame] = static_cast<char>(depth);
  return zorvane_forced_next(depth + 1) + frame[0];
}

[[gnu::noinline]] void zorvane_forced_abort() {
  std::abort();
}

// A read past the end of a file that shrank under its mapping.
[[gnu::noinline]] void zorvane_forced_bus_error() {
  const int fd = memfd_create("zorvane-forced-sigbus", MFD_CLOEXEC);
  const long page = sysconf(_SC_PAGESIZE);
  if (fd < 0 || ftruncate(fd, page) != 0) return;
  auto* mapped = static_cast<volatile char*>(
      mmap(nullptr, static_cast<std::size_t>(page), PROT_READ, MAP_SHARED, fd, 0));
  if (mapped == MAP_FAILED || ftruncate(fd, 0) != 0) return;
  (void)mapped[0];
}

[[gnu::noinline]] void zorvane_forced_throw() {
  throw std::runtime_error("forced uncaught exception");
}

}  // extern "C"

namespace zorvane_ui {

namespace {

bool forced(std::string_view kind) {
  return shell::test_hooks::override_value(shell::test_hooks::Hook::crash) == kind;
}

// A library that forks without exec, and its child crashes.
void crash_in_forked_child() {
  const pid_t child = fork();
  if (child == 0) {
    zorvane_forced_null_write();
    _exit(0);
  }
  if (child < 0) return;
  g_child_watch_add(
      child,
      [](GPid pid, gint status, gpointer) {
        if (WIFSIGNALED(status))
          std::fprintf(stderr, "forced crash: forked child %d ended by signal %d\n",
                       static_cast<int>(pid), WTERMSIG(status));
        else
          std::fprintf(stderr, "forced crash: forked child %d exited with %d\n",
                       static_cast<int>(pid), WEXITSTATUS(status));
        g_spawn_close_pid(pid);
      },
      nullptr);
}

// A library resets SIGSEGV to its default with each of the C library's signal functions, then a
// null write. The functions are looked up the way a library's references to them are bound: the
// program's definitions first, then the libraries'.
void reset_crash_signal_then_null_write() {
  using SignalFn = sighandler_t (*)(int, sighandler_t);
  for (const char* name : {"signal", "sysv_signal", "bsd_signal", "sigset"})
    if (auto set = reinterpret_cast<SignalFn>(dlsym(RTLD_DEFAULT, name))) set(SIGSEGV, SIG_DFL);
  zorvane_forced_null_write();
}

void on_main_loop(void (*crash)()) {
  g_idle_add(
      [](gpointer data) -> gboolean {
        reinterpret_cast<void (*)()>(data)();
        return G_SOURCE_REMOVE;
      },
      reinterpret_cast<gpointer>(crash));
}

// Called on the main thread.
void force_crash(std::string_view kind, const std::shared_ptr<state::AppState>& app_state) {
  if (kind == "null-write") {
    on_main_loop(&zorvane_forced_null_write);
  } else if (kind == "overflow-main") {
    on_main_loop([] { zorvane_forced_recursion(0); });
  } else if (kind == "overflow-thread") {
    std::thread([] { zorvane_forced_recursion(0); }).detach();
  } else if (kind == "overflow-library-thread") {
    // A thread GLib creates for its pool, not one of ours.
    GThreadPool* pool = g_thread_pool_new([](gpointer, gpointer) { zorvane_forced_recursion(0); },
                                          nullptr, 1, FALSE, nullptr);
    g_thread_pool_push(pool, GINT_TO_POINTER(1), nullptr);
  } else if (kind == "abort") {
    on_main_loop(&zorvane_forced_abort);
  } else if (kind == "sigbus") {
    on_main_loop(&zorvane_forced_bus_error);
  } else if (kind == "exception") {
    on_main_loop(&zorvane_forced_throw);
  } else if (kind == "signal-reset") {
    on_main_loop(&reset_crash_signal_then_null_write);
  } else if (kind == "null-write-on-sigusr2") {
    g_unix_signal_add(
        SIGUSR2,
        [](gpointer) -> gboolean {
          zorvane_forced_null_write();
          return G_SOURCE_CONTINUE;
        },
        nullptr);
    std::fprintf(stderr, "forced crash: armed for SIGUSR2\n");
  } else if (kind == "forked-child") {
    crash_in_forked_child();
  } else if (kind == "inline-fatal" && app_state) {
    // Break the state lock the way a failure while holding it does; the next inline command
    // that takes it meets a fatal error.
    try {
      auto guard = app_state->lock();
      throw std::runtime_error("forced failure while holding the state lock");
    } catch (const std::runtime_error&) {
    }
  }
}

}  // namespace

shell::CommandHandler with_forced_crash(shell::CommandHandler handler,
                                        std::shared_ptr<state::AppState> app_state) {
  std::optional<std::string> kind =
      shell::test_hooks::override_value(shell::test_hooks::Hook::crash);
  if (!kind) return handler;
  return
      [handler = std::move(handler), kind = *kind, app_state = std::move(app_state), armed = true](
          const std::string& command, nlohmann::json args, shell::IpcReply reply) mutable {
        // A fatal error of an inline command needs one that takes the state lock.
        if (armed && (kind != "inline-fatal" || command == "get_ipc_state")) {
          armed = false;
          force_crash(kind, app_state);
        }
        return handler(command, std::move(args), std::move(reply));
      };
}

void forced_crash_after_reporter_spawn() {
  if (forced("after-reporter-spawn")) zorvane_forced_null_write();
}

void forced_crash_at_exit() {
  if (forced("exit-path")) zorvane_forced_null_write();
}

}  // namespace zorvane_ui
