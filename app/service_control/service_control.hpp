#pragma once
// Control of the local agent's system service "ZorvaneSvc": its state, and launching the sidecar
// or the system's service tool elevated. The logic is written once against two narrow interfaces
// named after the Windows calls; Windows makes the real calls, other systems use a stand-in
// (state files under the temporary directory, programs started with posix_spawn).
//
// The verbs and parameters are fixed values of this module; page input never reaches them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane_ui::service_control {

inline constexpr std::string_view kServiceName = "ZorvaneSvc";
inline constexpr std::string_view kSidecarName = "zorvane.exe";
inline constexpr std::string_view kServiceTool = "sc.exe";

// A path as the operating system holds it (UTF-16 units on Windows, bytes elsewhere); it may
// name a file that no text can name.
using NativePath = std::filesystem::path::string_type;

// Handles are opaque; 0 is NULL.
using ScHandle = std::uintptr_t;

// The service control manager, as far as a status query needs it.
class ServiceManagerApi {
 public:
  virtual ~ServiceManagerApi() = default;
  // (NULL, NULL, SC_MANAGER_CONNECT). 0 or all-ones on failure.
  virtual ScHandle OpenSCManagerW() = 0;
  // (manager, L"ZorvaneSvc", SERVICE_QUERY_STATUS). 0 on failure.
  virtual ScHandle OpenServiceW(ScHandle manager, std::string_view service_name) = 0;
  // False on failure; on success `current_state` holds dwCurrentState.
  virtual bool QueryServiceStatus(ScHandle service, std::uint32_t& current_state) = 0;
  virtual void CloseServiceHandle(ScHandle handle) = 0;
  // The calling thread's last error code.
  virtual std::uint32_t GetLastError() = 0;
  // The system's text for an HRESULT (UTF-8), or nothing when it has none.
  virtual std::optional<std::string> FormatMessageW(std::uint32_t hresult) = 0;
};

// Launching programs, and what the launch needs to find them.
class ShellApi {
 public:
  virtual ~ShellApi() = default;
  // The running executable's full path, or the operating system's description of the failure:
  // "<message> (os error <code>)".
  virtual std::expected<NativePath, std::string> GetModuleFileNameW() = 0;
  // The system directory that holds the service tool, without a trailing separator.
  virtual std::string GetSystemDirectoryW() = 0;
  // True when any file system entry exists at the path and can be queried.
  virtual bool GetFileAttributesExW(const NativePath& path) = 0;
  // The path as text (UTF-8, invalid units as U+FFFD).
  virtual std::string path_text(const NativePath& path) const = 0;
  // (NULL, verb, file, parameters, NULL, SW_HIDE): a value above 32 when the program started.
  virtual std::intptr_t ShellExecuteW(std::string_view verb, const std::string& file,
                                      const std::string& parameters) = 0;
  // The separator between a directory and a file name.
  virtual char path_separator() const = 0;
};

// The operating system's description of a failure: its message without the line break the
// system puts at its end, then " (os error <code>)".
std::string os_error_text(std::string_view system_message, std::uint32_t code);
#ifdef _WIN32
// The same with the system's own message for the code.
std::string os_error_text(std::uint32_t code);
#endif

// The system's own implementations (Windows calls, or the stand-in elsewhere).
ServiceManagerApi& system_service_manager();
ShellApi& system_shell();

// "not_installed", "stopped", "start_pending", "stop_pending", "running" or "unknown"; errors
// "OpenSCManager: {}", "OpenService: {}", "QueryServiceStatus: {}".
std::expected<std::string, std::string> query_service_status(ServiceManagerApi& api);
std::expected<std::string, std::string> query_service_status();

// Launches "zorvane.exe" beside the running executable, elevated, with `argument`.
std::expected<void, std::string> run_sidecar_elevated(ShellApi& api, std::string_view argument);
std::expected<void, std::string> run_sidecar_elevated(std::string_view argument);

// Launches `program` elevated with `parameters`; never waits for it.
std::expected<void, std::string> run_elevated(ShellApi& api, const std::string& program,
                                              const std::string& parameters);

// "sc.exe stop ZorvaneSvc", the tool taken from the system directory by its full path.
std::expected<void, std::string> stop_service(ShellApi& api);
std::expected<void, std::string> stop_service();

// HRESULT_FROM_WIN32.
std::uint32_t hresult_from_win32(std::uint32_t code);
// "<message> (0xHHHHHHHH)", or "(0xHHHHHHHH)" when the system has no text for it.
std::string windows_error_text(ServiceManagerApi& api, std::uint32_t code);

}  // namespace zorvane_ui::service_control
