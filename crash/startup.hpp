#pragma once
// Crash reporting at start-up: the release name, the client (with its transport, the capture
// of fatal errors and the process's tracked run), then the minidump layer. In a reporter copy
// of the executable this runs the reporter and ends the process.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "crash/hub.hpp"
#include "crash/minidump_layer.hpp"

namespace crash {

// "zorvane-ui@0.1.0", computed once.
const std::string& release_name();

// The DSN built into the program (ZORVANE_SENTRY_DSN); the test program may point it elsewhere
// with ZORVANE_TEST_SENTRY_DSN.
std::string dsn_setting();

// Sends a fatal error's message as a crash event through the calling thread's hub.
void capture_fatal_error(std::string_view message);

struct CrashReporting {
  std::shared_ptr<Client> client;
  // The link to the reporter, or why there is none; start-up never looks at it.
  std::expected<MinidumpHandle, std::string> minidump = std::unexpected(std::string("not started"));

  // The way out after a fatal error: releases the minidump handle, then closes the client,
  // which sends what it still holds within the time-out.
  void shutdown(std::chrono::milliseconds timeout = std::chrono::seconds(2));

  // The last step of a normal exit, right before the process ends: the run ends "exited" (the
  // reporter sends it once the process is gone; without a reporter this process does), and
  // what the client still holds is sent within the time-out. Nothing is released or closed.
  void end_run_at_exit(std::chrono::milliseconds timeout = std::chrono::seconds(2));

  // Before the process image is replaced by an installed update: the run ends as at a normal
  // exit, then the minidump handle is released, so the reporter sends that end and stops
  // without a successor. Crashes from here to the new image are not captured.
  void end_for_relaunch(std::chrono::milliseconds timeout = std::chrono::seconds(2));
};

// Step 1 of start-up. `main` keeps the result for the life of the process and never destroys
// it (a normal end neither closes the client nor releases the minidump handle):
//
//   auto* crash_reporting = new crash::CrashReporting(crash::start_crash_reporting(argc, argv));
//   ...
//   builder.plugin(shell::plugins::sentry_plugin(crash_reporting->client));
//   ...
//   // on the way out after a fatal error: shell::report_fatal_error(message) (the hook sends
//   // the crash event), then crash_reporting->shutdown(), then exit code 101.
//
// Step 1 of start-up in detail. An invalid DSN is a fatal error ("invalid value for DSN": standard
// error, exit code 101). Fatal errors of every thread are captured from here on. In the reporter
// role the process ends here: exit code 0 once its link ends, 1 when its socket cannot be served.
// `after_reporter_spawned` (the test program's forced crash) runs as soon as the main process has
// started its reporter, before the link is made.
CrashReporting start_crash_reporting(int argc, char** argv,
                                     void (*after_reporter_spawned)() = nullptr);

}  // namespace crash
