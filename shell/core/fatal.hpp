#pragma once
// Fatal errors end the thread that meets them (the whole process only on the main thread).
// They travel as exceptions up to the thread body, which reports them and returns.

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace shell {

class FatalError : public std::runtime_error {
 public:
  explicit FatalError(const std::string& message) : std::runtime_error(message) {}
};

// Called with the message of every fatal error before the thread ends (crash reporting plugs in
// here). Set once at start-up, before any thread runs.
using FatalErrorHook = std::function<void(std::string_view message)>;
void set_fatal_error_hook(FatalErrorHook hook);

// Writes the message to standard error and hands it to the hook.
void report_fatal_error(std::string_view message);

// A fatal error on the main thread ends the process. The start-up routine installs the handler
// that closes crash reporting first; without one the message is reported and the exit code is 101.
using MainThreadFatalHandler = void (*)(std::string_view message);
void set_main_thread_fatal_handler(MainThreadFatalHandler handler);
[[noreturn]] void fatal_on_main_thread(std::string_view message);

// Runs a thread body so that no exception escapes it: a fatal error (or any other exception)
// is reported and ends only this thread.
void run_thread_body(const std::function<void()>& body) noexcept;

}  // namespace shell
