#pragma once
// The stand-in used where there is no Windows service control manager. A service "exists" when a
// state file named after it lies in the services directory; the file holds the service's state
// number (1 stopped, 2 start pending, 3 stop pending, 4 running, ...). Programs are started with
// posix_spawn and an argument vector, never through a shell, and reaped in the background.

#include <filesystem>

#include "app/service_control/service_control.hpp"

namespace zorvane_ui::service_control {

class PosixServiceManager : public ServiceManagerApi {
 public:
  // The default directory is "zorvane-services" under the temporary directory.
  PosixServiceManager();
  explicit PosixServiceManager(std::filesystem::path services_dir);

  ScHandle OpenSCManagerW() override;
  ScHandle OpenServiceW(ScHandle manager, std::string_view service_name) override;
  bool QueryServiceStatus(ScHandle service, std::uint32_t& current_state) override;
  void CloseServiceHandle(ScHandle handle) override;
  std::uint32_t GetLastError() override;
  std::optional<std::string> FormatMessageW(std::uint32_t hresult) override;

  const std::filesystem::path& services_dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

class PosixShell : public ShellApi {
 public:
  std::expected<NativePath, std::string> GetModuleFileNameW() override;
  // The stand-in keeps the service tool beside the running executable.
  std::string GetSystemDirectoryW() override;
  bool GetFileAttributesExW(const NativePath& path) override;
  // The bytes unchanged: the stand-in launches with posix_spawn, which takes bytes.
  std::string path_text(const NativePath& path) const override { return path; }
  // The parameters are split at blanks into the argument vector.
  std::intptr_t ShellExecuteW(std::string_view verb, const std::string& file,
                              const std::string& parameters) override;
  char path_separator() const override { return '/'; }
};

}  // namespace zorvane_ui::service_control
