#include "shell/core/fatal.hpp"

#include <cstdio>
#include <exception>
#include <utility>

namespace shell {
namespace {
FatalErrorHook& hook() {
  static FatalErrorHook h;
  return h;
}
}  // namespace

void set_fatal_error_hook(FatalErrorHook h) { hook() = std::move(h); }

void report_fatal_error(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  if (auto& h = hook()) h(message);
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
