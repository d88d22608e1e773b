// Built by the Windows compile check (scripts/test.d/50-windows) and run under Wine when it is
// available: the real Windows calls for an absent service, a missing sidecar and a missing
// program. Prints one line per check and exits non-zero when one gives another text.
#include <cstdio>
#include <string>

#include "app/service_control/service_control.hpp"

namespace sc = zorvane_ui::service_control;

namespace {
int failures = 0;

void check(const char* what, const std::string& got, const std::string& want) {
  const bool ok = got == want;
  if (!ok) ++failures;
  std::printf("%s %s: %s\n", ok ? "ok  " : "FAIL", what, got.c_str());
}

std::string text(const std::expected<void, std::string>& r) {
  return r ? "success" : r.error();
}
}  // namespace

int main() {
  auto status = sc::query_service_status();
  check("absent service", status ? *status : status.error(), "not_installed");

  // The current_exe text: the system's message without its CR LF, then the code.
  const std::string os_error = sc::os_error_text(2);
  const std::string suffix = " (os error 2)";
  const bool trimmed = os_error.ends_with(suffix) && os_error.size() > suffix.size() &&
                       os_error.find_first_of("\r\n") == std::string::npos &&
                       os_error[os_error.size() - suffix.size() - 1] != ' ';
  check("os error text", trimmed ? "trimmed" : os_error, "trimmed");

  auto exe = sc::system_shell().GetModuleFileNameW();
  if (!exe) {
    check("executable path", exe.error(), "a path");
  } else {
    const std::string path = sc::system_shell().path_text(*exe);
    const std::string dir = path.substr(0, path.find_last_of("\\/"));
    check("missing sidecar", text(sc::run_sidecar_elevated("install")),
          "sidecar not found at " + dir + "\\zorvane.exe");
    check("missing program",
          text(sc::run_elevated(sc::system_shell(), dir + "\\no-such-program.exe", "install")),
          "ShellExecuteW failed (code: 2)");
  }
  return failures == 0 ? 0 : 1;
}
