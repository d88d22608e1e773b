#include "app/service_control/service_control.hpp"

#include <cstdio>

#include "shell/core/format.hpp"

namespace zorvane_ui::service_control {

namespace {
constexpr std::uint32_t kServiceDoesNotExist = 0x80070424;  // from ERROR_SERVICE_DOES_NOT_EXIST
constexpr ScHandle kInvalidHandle = ~ScHandle{0};

std::string_view state_text(std::uint32_t state) {
  switch (state) {
    case 1:
      return "stopped";
    case 2:
      return "start_pending";
    case 3:
      return "stop_pending";
    case 4:
      return "running";
    default:
      return "unknown";
  }
}

// System messages end in CR LF (and some in a blank before it).
std::string_view without_trailing_blanks(std::string_view text) {
  // "Access is denied.\r\n" becomes "Access is denied.".
  while (!text.empty() &&
         std::string_view("\t\n\v\f\r ").find(text.back()) != std::string_view::npos)
    text.remove_suffix(1);
  return text;
}
}  // namespace

std::string os_error_text(std::string_view system_message, std::uint32_t code) {
  return shell::format("{} (os error {})", without_trailing_blanks(system_message), code);
}

std::uint32_t hresult_from_win32(std::uint32_t code) {
  // Zero and values with the top bit set pass unchanged. Other values keep their low 16 bits and
  // gain facility 7 and the failure bit: 5 becomes 0x80070005, and 1060 becomes 0x80070424.
  if (static_cast<std::int32_t>(code) <= 0) return code;
  return (code & 0xFFFF) | (7u << 16) | 0x80000000u;
}

std::string windows_error_text(ServiceManagerApi& api, std::uint32_t code) {
  const std::uint32_t hresult = hresult_from_win32(code);
  // This is room for "0x", eight digits and the terminator.
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", hresult);
  const std::string text = api.FormatMessageW(hresult).value_or("");
  const std::string_view message = without_trailing_blanks(text);
  if (message.empty()) return shell::format("({})", hex);
  return shell::format("{} ({})", message, hex);
}

std::expected<std::string, std::string> query_service_status(ServiceManagerApi& api) {
  const ScHandle manager = api.OpenSCManagerW();
  if (manager == 0 || manager == kInvalidHandle) {
    const auto code = api.GetLastError();
    return std::unexpected("OpenSCManager: " + windows_error_text(api, code));
  }
  const ScHandle service = api.OpenServiceW(manager, kServiceName);
  if (service == 0) {
    // The code is read before CloseServiceHandle, a later call that could change the thread's last
    // error.
    const auto code = api.GetLastError();
    api.CloseServiceHandle(manager);
    // A missing service is a status, not an error; the manager handle is still closed on this
    // path.
    if (hresult_from_win32(code) == kServiceDoesNotExist) return std::string("not_installed");
    return std::unexpected("OpenService: " + windows_error_text(api, code));
  }
  std::uint32_t state = 0;
  const bool queried = api.QueryServiceStatus(service, state);
  const std::uint32_t code = queried ? 0 : api.GetLastError();
  api.CloseServiceHandle(service);
  api.CloseServiceHandle(manager);
  if (!queried) return std::unexpected("QueryServiceStatus: " + windows_error_text(api, code));
  return std::string(state_text(state));
}

std::expected<void, std::string> run_elevated(ShellApi& api, const std::string& program,
                                              const std::string& parameters) {
  const std::intptr_t result = api.ShellExecuteW("runas", program, parameters);
  if (static_cast<std::uintptr_t>(result) > 32) return {};
  return std::unexpected(
      shell::format("ShellExecuteW failed (code: {})", static_cast<std::uintptr_t>(result)));
}

std::expected<void, std::string> run_sidecar_elevated(ShellApi& api, std::string_view argument) {
  auto exe = api.GetModuleFileNameW();
  if (!exe) return std::unexpected("current_exe: " + exe.error());
  using Char = NativePath::value_type;
  const NativePath& path = *exe;
  const Char sep = static_cast<Char>(api.path_separator());
  // With a backslash separator, the slash also splits; elsewhere only the system's separator does.
  const Char any_separator[] = {Char('\\'), Char('/'), Char(0)};
  const Char only_separator[] = {sep, Char(0)};
  // A drive-relative "C:" prefix is no directory either; only a separator makes one.
  const auto last = path.find_last_of(sep == Char('\\') ? any_separator : only_separator);
  if (last == NativePath::npos) return std::unexpected(std::string("no parent directory"));
  // Joined and checked on the system's own path: a name that no text can spell must not be
  // looked for under its lossy text.
  NativePath sidecar_path = path.substr(0, last);
  if (sidecar_path.empty() || sidecar_path.back() != sep) sidecar_path.push_back(sep);
  // The name is ASCII, so each byte widens to one native unit.
  for (const char c : kSidecarName) sidecar_path.push_back(static_cast<Char>(c));
  const std::string sidecar = api.path_text(sidecar_path);
  if (!api.GetFileAttributesExW(sidecar_path)) {
    return std::unexpected(shell::format("sidecar not found at {}", sidecar));
  }
  return run_elevated(api, sidecar, std::string(argument));
}

std::expected<void, std::string> stop_service(ShellApi& api) {
  std::string tool = api.GetSystemDirectoryW();
  // The tool path is the system directory, one separator, then "sc.exe".
  tool.push_back(api.path_separator());
  tool += kServiceTool;
  return run_elevated(api, tool, shell::format("stop {}", kServiceName));
}

std::expected<std::string, std::string> query_service_status() {
  return query_service_status(system_service_manager());
}
std::expected<void, std::string> run_sidecar_elevated(std::string_view argument) {
  return run_sidecar_elevated(system_shell(), argument);
}
std::expected<void, std::string> stop_service() {
  return stop_service(system_shell());
}

}  // namespace zorvane_ui::service_control
