/*
 * Reports fatal errors to standard error and an optional hook, and ends either the whole process
 * from the main thread or only the failing thread body.
 */
#include "shell/core/fatal.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

namespace shell {
namespace {
FatalErrorHook& hook() {
  // A function-local static exists on first use, whatever order static objects are initialised in.
  static FatalErrorHook h;
  return h;
}
}  // namespace

void set_fatal_error_hook(FatalErrorHook h) {
  hook() = std::move(h);
}

void report_fatal_error(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  if (auto& h = hook()) h(message);
}

namespace {
MainThreadFatalHandler main_thread_handler = nullptr;
}  // namespace

void set_main_thread_fatal_handler(MainThreadFatalHandler handler) {
  main_thread_handler = handler;
}

void fatal_on_main_thread(std::string_view message) {
  if (main_thread_handler) main_thread_handler(message);
  report_fatal_error(message);
  std::fflush(nullptr);
  // _Exit runs no destructors or atexit handlers, so the flushes above are what get buffered
  // output out.
  std::_Exit(101);
}

void run_thread_body(const std::function<void()>& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    report_fatal_error(e.what());
  } catch (...) {
    report_fatal_error("unknown error");
  }
}

}  // namespace shell
