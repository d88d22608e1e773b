/*
 * Builds the crash-reporting client from the DSN setting and the process environment and installs
 * the fatal-error hook, then takes one of two paths. A reporter copy serves its socket and ends
 * the process; the main process opens its tracked run and starts the minidump layer. fail_at_start
 * is the one exit for start-up failures, and the CrashReporting methods are the later ways out.
 */
#include "crash/startup.hpp"

#include <cstdio>
#include <cstdlib>

#include "crash/built_in_dsn.hpp"
#include "crash/dsn.hpp"
#include "crash/http_transport.hpp"
#include "shell/core/fatal.hpp"
#include "shell/core/format.hpp"
#include "shell/core/test_hooks.hpp"

namespace crash {

namespace {

// Reports the message, then gives a client up to two seconds to send what it holds, then ends with
// exit code 101. _Exit skips atexit handlers and static destructors, so stdio is flushed by hand
// right before it.
[[noreturn]] void fail_at_start(std::string_view message, const std::shared_ptr<Client>& client) {
  shell::report_fatal_error(message);
  if (client) client->close(std::chrono::seconds(2));
  std::fflush(nullptr);
  std::_Exit(101);
}

}  // namespace

const std::string& release_name() {
  static const std::string name = shell::format("{}@{}", "zorvane-ui", "0.1.0");
  return name;
}

std::string dsn_setting() {
  if (auto test = shell::test_hooks::override_value(shell::test_hooks::Hook::sentry_dsn))
    return *test;
  return kBuiltInDsn;
}

void capture_fatal_error(std::string_view message) {
  nlohmann::json exception = {
      {"type", "FatalError"},
      {"value", std::string(message)},
      {"mechanism", {{"type", "fatal_error"}, {"handled", false}}},
  };
  Hub::current()->capture_event(
      {{"level", "fatal"}, {"exception", {{"values", nlohmann::json::array({exception})}}}});
}

void CrashReporting::shutdown(std::chrono::milliseconds timeout) {
  if (minidump) minidump->release();
  if (client) client->close(timeout);
}

void CrashReporting::end_run_at_exit(std::chrono::milliseconds timeout) {
  if (!client) return;
  client->end_session_at_exit();
  client->flush(timeout);
}

void CrashReporting::end_for_relaunch(std::chrono::milliseconds timeout) {
  end_run_at_exit(timeout);
  if (minidump) minidump->release();
}

CrashReporting start_crash_reporting(int argc, char** argv, void (*after_reporter_spawned)()) {
  (void)release_name();
  auto dsn = parse_dsn(dsn_setting());
  // An unparsable DSN ends start-up before any client exists, so nothing is sent about it.
  if (!dsn) fail_at_start(dsn.error(), nullptr);

  ClientOptions options;
  options.dsn = dsn->to_string();
  options.release = release_name();
  options.environment = process_env("SENTRY_ENVIRONMENT").value_or("production");
  options.send_default_pii = true;
  options.auto_session_tracking = true;

  CrashReporting out;
  out.client = init(options, std::make_shared<HttpTransport>(settings_from_env(*dsn, process_env)));
  // Set before the reporter branch, so fatal errors in a reporter copy are captured too.
  shell::set_fatal_error_hook(&capture_fatal_error);

  if (auto socket_name = reporter_socket_name(argc, argv)) {
    // The reporter opens no run of its own: it carries on the main process's.
    auto served = run_minidump_reporter(*socket_name);
    out.client->close(std::chrono::seconds(2));
    std::fflush(nullptr);
    if (served) std::_Exit(0);
    // A copy that cannot serve its socket ends here rather than run as a second instance.
    std::fprintf(stderr, "crash reporter: %s\n", served.error().c_str());
    std::_Exit(1);
  }

  // Only the main role opens a run, and it opens it before the minidump layer starts.
  out.client->start_session();
  try {
    out.minidump = start_minidump_main(out.client, {}, after_reporter_spawned);
  } catch (const std::exception& e) {
    fail_at_start(e.what(), out.client);
  }
  return out;
}

}  // namespace crash
